#pragma once

#include <optional>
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

// The code page console programs write: the system's, as the registry records it
// (`registry_oemcp`, the OEMCP value under Control\Nls\CodePage), when it names a code page
// this system has; else what GetOEMCP reports, which the program's manifest may have turned
// into UTF-8 (65001) while the console programs it starts still write the system's.
unsigned pick_oem_code_page(const std::optional<std::wstring>& registry_oemcp, unsigned reported);

// pick_oem_code_page for this system, read once.
unsigned system_oem_code_page();

// UTF-8 from a program, with invalid sequences made U+FFFD.
std::string utf8_to_utf8(std::string_view bytes);

// The system's text for a Win32 or Winsock error code, without the trailing line break.
std::string system_error_text(unsigned long code);

}  // namespace client::platform
