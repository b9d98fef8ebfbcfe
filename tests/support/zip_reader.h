#pragma once

#include <map>
#include <string>
#include <string_view>

namespace test_support {

// Entry name -> content of a zip archive, read the way an unzip reads one: from the central
// directory, each entry inflated and its CRC checked. Throws std::runtime_error on any fault.
std::map<std::string, std::string> read_zip(std::string_view archive);

}  // namespace test_support
