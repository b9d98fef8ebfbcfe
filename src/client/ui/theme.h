/*
 * Constants for the look of the window. Colours are kept as strings because they serve both QColor
 * and style sheets.
 */
#pragma once

// Colours, title and window size shared by every screen.
namespace client::ui {

inline constexpr const char* COLOR_PRIMARY = "#2f7cf6";
inline constexpr const char* COLOR_HERO_DARK = "#1a2744";
inline constexpr const char* COLOR_HERO_CONNECTED = "#2f7cf6";
inline constexpr const char* COLOR_BG = "#ffffff";
inline constexpr const char* COLOR_TEXT = "#1f2937";
inline constexpr const char* COLOR_TEXT_MUTED = "#9ca3af";
inline constexpr const char* COLOR_GREEN = "#22c55e";
inline constexpr const char* APP_TITLE = "PeloraVPN";
inline constexpr int APP_WIDTH = 400;
// The register form's gaps are tuned to this height: 632 px remain below the header.
inline constexpr int APP_HEIGHT = 680;

}  // namespace client::ui
