#pragma once
// The reminder a timer fires: the missed check, the move of a recurring note to its
// next occurrence, and the window with Dismiss, Snooze and Done.

#include <quillet/config.hpp>
#include <quillet/error.hpp>
#include <quillet/local_time.hpp>
#include <quillet/note.hpp>

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

std::string snooze_option_label(std::string_view key);
std::string_view type_emoji(std::string_view type_name);

// When a snooze option moves the reminder to; none for a key it does not know or a
// default-morning time out of range.
std::optional<Instant> snooze_target(std::string_view key, const Config& config);
std::optional<Instant> snooze_target(std::string_view key, const Config& config, Instant now);

// The pieces between ':' that read as unsigned numbers, in order.
std::vector<std::uint32_t> parse_clock_parts(std::string_view text);

// What the window shows of a body: its first lines (at most a window's worth in all,
// however they wrap) as one paragraph, every cluster too long to break cut, and "…"
// where anything was left out. The note itself is never changed by it.
std::string shown_body(std::string_view body);

// The reminder window for `note` (as found when the timer fired), presented at once.
void build_reminder_window(GtkApplication* app, const std::shared_ptr<const Note>& note,
                           const std::shared_ptr<const Config>& config);

// The reminder application for `note`: its window here, or in the reminder process
// already running, which then shows it beside its own. "cannot open display" without
// a display; a failed registration on the session bus is an error too.
Status run_reminder_app(const std::shared_ptr<const Note>& note, const std::shared_ptr<const Config>& config);

// "HH:MM" of an instant in local time.
std::string local_clock_text(Instant instant);

}  // namespace quillet
