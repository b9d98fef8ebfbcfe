#pragma once

#include <filesystem>

namespace client::guard {

// Where crash records go: crashes/ in the data folder. A record is written as
// unreported-<seconds>-<pid>.txt (a minidump beside it as .dmp) and becomes crash-<…> once a
// start has told the user; diagnostics collect both kinds.
std::filesystem::path crash_folder();

inline constexpr const char* CRASH_NOTICE = "上次运行意外退出，已恢复系统代理设置";

// Marks every record left since the last start as told; true when there was one. A record that
// cannot be renamed is removed, so the user hears of it once. Never throws.
bool take_unreported_crashes(const std::filesystem::path& folder) noexcept;

}  // namespace client::guard
