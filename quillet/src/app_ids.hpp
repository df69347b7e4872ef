#pragma once
// The GTK application identifiers: one per kind of window, each single-instance per
// session bus.

namespace quillet {

inline constexpr const char* kCaptureAppId = "dev.sorrel.quillet";
inline constexpr const char* kReminderAppId = "dev.sorrel.quillet.reminder";

}  // namespace quillet
