/*
 * Tests the reminder window's helpers: snooze option labels, note type emoji, clock-part parsing,
 * snooze targets, local clock text, and how much of a note body is shown. The time tests pin
 * Europe/Berlin with ScopedTz for their scope, so local dates and clocks are fixed whatever the
 * machine's zone. Every expected instant is built in UTC by utc().
 */
#include "reminder_app.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

#include <fmt/format.h>

using namespace std::chrono;
using quillet::Instant;

namespace {

// Builds a UTC instant from calendar fields plus clock offsets, so utc(2026, 12, 15, 10, 0, 30) is
// 10:00:30 UTC on that day; the seconds default to zero.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

}  // namespace

TEST(ReminderWindow, LabelsAndEmoji) {
    EXPECT_EQ(quillet::snooze_option_label("15m"), "15 minutes");
    EXPECT_EQ(quillet::snooze_option_label("1h"), "1 hour");
    EXPECT_EQ(quillet::snooze_option_label("tomorrow_morning"), "Tomorrow morning");
    EXPECT_EQ(quillet::snooze_option_label("2h"), "2h");
    EXPECT_EQ(quillet::snooze_option_label(""), "");
    EXPECT_EQ(quillet::type_emoji("todo"), "\u2705");
    EXPECT_EQ(quillet::type_emoji("reminder"), "\U0001F514");
    EXPECT_EQ(quillet::type_emoji("idea"), "\U0001F4A1");
    EXPECT_EQ(quillet::type_emoji("question"), "\u2753");
    for (const char* other : {"note", "Todo", "groceries", ""}) EXPECT_EQ(quillet::type_emoji(other), "\U0001F4DD");
}

TEST(ReminderWindow, ClockParts) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(quillet::parse_clock_parts("7:30"), (V{7, 30}));
    EXPECT_EQ(quillet::parse_clock_parts("7"), (V{7}));
    // A part that is not a number is dropped rather than failing the whole text, so "x:45" keeps
    // only the minutes.
    EXPECT_EQ(quillet::parse_clock_parts("x:45"), (V{45}));
    EXPECT_EQ(quillet::parse_clock_parts("+8::05:junk"), (V{8, 5}));
    // 4294967296 does not fit in 32 unsigned bits, so that part is dropped and only 1 is left.
    EXPECT_EQ(quillet::parse_clock_parts("4294967296:1"), (V{1}));
    EXPECT_EQ(quillet::parse_clock_parts(""), V{});
}

TEST(ReminderWindow, SnoozeTargets) {
    quillet::testing::ScopedTz tz("Europe/Berlin");
    quillet::Config config;
    // The 30 s and 500 ms check that relative snoozes keep sub-minute precision instead of
    // rounding to the minute.
    const Instant now = utc(2026, 12, 15, 10, 0, 30) + milliseconds(500);
    EXPECT_EQ(quillet::snooze_target("15m", config, now), utc(2026, 12, 15, 10, 15, 30) + milliseconds(500));
    EXPECT_EQ(quillet::snooze_target("1h", config, now), utc(2026, 12, 15, 11, 0, 30) + milliseconds(500));
    EXPECT_EQ(quillet::snooze_target("2h", config, now), std::nullopt);
    // Only the exact keys are known: an unknown length or another case gives no target.
    EXPECT_EQ(quillet::snooze_target("15M", config, now), std::nullopt);
    // "x:45" parses to {45} yet gives no target, and minute 60 is rejected; an empty default gives
    // 08:00 local, which is 07:00 UTC.
    const std::pair<const char*, std::optional<Instant>> mornings[] = {
        {"7:30", utc(2026, 12, 16, 6, 30)},  // Berlin is UTC+1 in December
        {"7", utc(2026, 12, 16, 6, 0)},
        {"x:45", std::nullopt},
        {"8:60", std::nullopt},
        {"", utc(2026, 12, 16, 7, 0)},
    };
    for (const auto& [morning, expected] : mornings) {
        config.reminders.default_morning = morning;
        EXPECT_EQ(quillet::snooze_target("tomorrow_morning", config, now), expected) << morning;
    }
    // Late in the evening local time is already the next day in the zone, not in UTC.
    config.reminders.default_morning = "08:00";
    // 23:30 UTC is 00:30 on 16 December in Berlin, so tomorrow is the 17th, and 08:00 there is
    // 07:00 UTC.
    EXPECT_EQ(quillet::snooze_target("tomorrow_morning", config, utc(2026, 12, 15, 23, 30)), utc(2026, 12, 17, 7, 0));
}

TEST(ReminderWindow, ClockTextIsLocal) {
    quillet::testing::ScopedTz tz("Europe/Berlin");
    // In July Berlin is UTC+2, so 06:05:59 UTC shows 08:05; the seconds are cut, not rounded.
    EXPECT_EQ(quillet::local_clock_text(utc(2026, 7, 1, 6, 5, 59)), "08:05");
    EXPECT_EQ(quillet::local_clock_text(utc(2026, 12, 15, 23, 30)), "00:30");
}

// The window's lines are counted over the whole body, not per paragraph, and no cluster
// is long enough to widen it: a body reworded into a list, one of bare line feeds, an
// emoji sequence or a letter under a pile of marks.
TEST(ReminderWindow, TheShownBodyIsAFewLinesOfBreakableText) {
    // Puts `between` only between copies, so repeated("a", 8, "\n") holds seven line feeds.
    auto repeated = [](std::string_view part, std::size_t count, std::string_view between = "") {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += std::string(i ? between : "") + std::string(part);
        return out;
    };
    std::string list;
    for (int i = 0; i < 30; ++i) list += fmt::format("{}- item {}", i ? "\n" : "", i);
    std::string list_shown;
    for (int i = 0; i < 8; ++i) list_shown += fmt::format("{}- item {}", i ? "\u2028" : "", i);
    const std::string thumb = "\U0001F44D", zwj = "\u200D", acute = "\u0301";
    // The longest emoji sequence: a kiss of two people with their skin tones.
    const std::string kiss = "\U0001F469\U0001F3FB\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FC";
    const struct {
        const char* name;
        std::string body, shown;
    } cases[] = {
        {"one line", "water the plants", "water the plants"},
        {"a list", list, list_shown + "\u2026"},
        {"line feeds", repeated("a\n", 30'000), repeated("a", 8, "\u2028") + "\u2026"},
        {"eight lines and a last line feed", repeated("a", 8, "\n") + "\n", repeated("a", 8, "\u2028")},
        {"other line ends", "a\r\nb\rc\u2029d\u2028e\u0085f\vg\fh", "a\u2028b\u2028c\u2028d\u2028e\u2028f\u2028g\u2028h"},
        {"blank lines count", "\n\n\n\n\n\n\n\nx", repeated("", 8, "\u2028") + "\u2026"},
        {"an emoji sequence", repeated(thumb, 400, zwj), repeated(thumb + zwj, 5) + "\u2026"},
        {"a letter under marks", "Z" + repeated(acute, 1700), "Z" + repeated(acute, 9) + "\u2026"},
        {"clusters that fit", "e\u0301 \U0001F1E9\U0001F1EA " + kiss, "e\u0301 \U0001F1E9\U0001F1EA " + kiss},
        {"one long paragraph", repeated("x", 60'000), repeated("x", 1000) + "\u2026"},
    };
    // The case name goes with any failure, so a mismatch shows which body was being shortened.
    for (const auto& c : cases) EXPECT_EQ(quillet::shown_body(c.body), c.shown) << c.name;
}
