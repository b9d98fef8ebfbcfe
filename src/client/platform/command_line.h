#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client::platform {

// One argument quoted so that the Microsoft C runtime's splitting of a command line gives it
// back unchanged (UTF-8 in, UTF-8 out; only ASCII characters are special).
std::string quote_windows_argument(std::string_view arg);

// The arguments after the program name, each quoted as above, joined with single spaces.
std::string join_windows_arguments(const std::vector<std::string>& args);

// The whole command line: the program name, which Windows splits by simpler rules (up to the
// closing quote, no escapes), quoted whole when it holds a blank, then the arguments.
std::string windows_command_line(const std::vector<std::string>& argv);

// The program of a command line as Windows reads it (a service's ImagePath, for instance): up
// to the closing quote when it starts with one, else up to the first blank.
std::string program_of_command_line(std::string_view line);

}  // namespace client::platform
