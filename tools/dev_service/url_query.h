#pragma once

#include <map>
#include <string>
#include <string_view>

namespace dev_service {

// Splits a request target into its path and its form-decoded query ("+" is a space, %XX a byte).
void split_target(std::string_view target, std::string& path,
                  std::map<std::string, std::string>& query);

}  // namespace dev_service
