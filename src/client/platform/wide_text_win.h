#pragma once

#include <string>
#include <string_view>

// The one place where text crosses between the core's UTF-8 and Windows' UTF-16.
namespace client::platform {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

// Bytes in the OEM code page, which a console program started without a console of ours
// writes into a pipe (its new console's output code page), to UTF-8.
std::string oem_to_utf8(std::string_view bytes);

// UTF-8 from a program, with invalid sequences made U+FFFD.
std::string utf8_to_utf8(std::string_view bytes);

// The system's text for a Win32 or Winsock error code, without the trailing line break.
std::string system_error_text(unsigned long code);

}  // namespace client::platform
