#include "reminder_app.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

using namespace std::chrono;
using quillet::Instant;

namespace {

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
    EXPECT_EQ(quillet::parse_clock_parts("x:45"), (V{45}));
    EXPECT_EQ(quillet::parse_clock_parts("+8::05:junk"), (V{8, 5}));
    EXPECT_EQ(quillet::parse_clock_parts("4294967296:1"), (V{1}));
    EXPECT_EQ(quillet::parse_clock_parts(""), V{});
}

TEST(ReminderWindow, SnoozeTargets) {
    quillet::testing::ScopedTz tz("Europe/Berlin");
    quillet::Config config;
    const Instant now = utc(2026, 12, 15, 10, 0, 30) + milliseconds(500);
    EXPECT_EQ(quillet::snooze_target("15m", config, now), utc(2026, 12, 15, 10, 15, 30) + milliseconds(500));
    EXPECT_EQ(quillet::snooze_target("1h", config, now), utc(2026, 12, 15, 11, 0, 30) + milliseconds(500));
    EXPECT_EQ(quillet::snooze_target("2h", config, now), std::nullopt);
    EXPECT_EQ(quillet::snooze_target("15M", config, now), std::nullopt);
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
    EXPECT_EQ(quillet::snooze_target("tomorrow_morning", config, utc(2026, 12, 15, 23, 30)), utc(2026, 12, 17, 7, 0));
}

TEST(ReminderWindow, ClockTextIsLocal) {
    quillet::testing::ScopedTz tz("Europe/Berlin");
    EXPECT_EQ(quillet::local_clock_text(utc(2026, 7, 1, 6, 5, 59)), "08:05");
    EXPECT_EQ(quillet::local_clock_text(utc(2026, 12, 15, 23, 30)), "00:30");
}
