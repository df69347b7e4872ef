/*
 * Checks the conversions between wall-clock LocalTime and UTC Instant under named time zones, and
 * each case switches the process zone with a scoped guard. local_to_utc is tested against spring
 * gaps, doubled autumn hours, a skipped calendar day and both ends of the 64-bit nanosecond range.
 * utc_to_local is tested against both readings of a doubled hour and against a round trip.
 */
#include <quillet/local_time.hpp>

#include <support/temp_env.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace std::chrono;
using quillet::Instant;
using quillet::LocalTime;
using quillet::local_to_utc;
using quillet::utc_to_local;

// Both helpers add a time of day to a calendar day, defaulting to midnight; nothing is rounded,
// which the 123456789ns case depends on.
LocalTime wall(local_days day, nanoseconds time = {}) { return LocalTime{day} + time; }
Instant utc(sys_days day, nanoseconds time = {}) { return Instant{day} + time; }

struct Case {
    std::string zone;
    LocalTime wall;
    Instant expected;
    // Printed with the zone when a case fails, since that is the only way to tell the cases apart.
    const char* why;
};

TEST(LocalToUtc, ResolvesEachWallTimeToOneInstant) {
    // In Berlin's spring gap, 02:30 is expected at 01:30 UTC, which reads 03:30 at +02:00, and
    // 02:00 lands on the same instant as 03:00. In the doubled autumn hour, 02:30 is expected at
    // the earlier reading, 00:30 UTC at +02:00. In Apia the day after the skip, 12:00 at +14:00,
    // is 22:00 UTC on the 30th.
    const Case cases[] = {
        {"Europe/Berlin", wall(local_days{2026y / 7 / 1}, 8h), utc(2026y / 7 / 1, 6h), "summer, one offset"},
        {"Europe/Berlin", wall(local_days{2026y / 1 / 15}, 8h), utc(2026y / 1 / 15, 7h), "winter, one offset"},
        {"Europe/Berlin", wall(local_days{2026y / 3 / 29}, 2h + 30min), utc(2026y / 3 / 29, 1h + 30min),
         "in the gap: an hour later"},
        {"Europe/Berlin", wall(local_days{2026y / 3 / 29}, 2h), utc(2026y / 3 / 29, 1h), "the gap's first moment"},
        {"Europe/Berlin", wall(local_days{2026y / 3 / 29}, 3h), utc(2026y / 3 / 29, 1h), "just after the gap"},
        {"Europe/Berlin", wall(local_days{2026y / 10 / 25}, 2h + 30min), utc(2026y / 10 / 25, 30min),
         "the doubled hour: the earlier"},
        {"Europe/Berlin", wall(local_days{2026y / 10 / 25}, 3h), utc(2026y / 10 / 25, 2h), "after the doubled hour"},
        {"Europe/Berlin", wall(local_days{2026y / 7 / 1}, 8h + 123456789ns), utc(2026y / 7 / 1, 6h + 123456789ns),
         "the fraction stays"},
        {"Pacific/Apia", wall(local_days{2011y / 12 / 30}, 12h), utc(2011y / 12 / 30, 12h),
         "a skipped day: no retry fits, read as UTC"},
        {"Pacific/Apia", wall(local_days{2011y / 12 / 29}, 12h), utc(2011y / 12 / 29, 22h), "the day before, -10:00"},
        {"Pacific/Apia", wall(local_days{2011y / 12 / 31}, 12h), utc(2011y / 12 / 30, 22h), "the day after, +14:00"},
        {"America/New_York", wall(local_days{2026y / 3 / 8}, 2h + 15min), utc(2026y / 3 / 8, 7h + 15min),
         "a western gap"},
        {"America/New_York", wall(local_days{2026y / 11 / 1}, 1h + 30min), utc(2026y / 11 / 1, 5h + 30min),
         "a western doubled hour"},
        {"Australia/Lord_Howe", wall(local_days{2026y / 10 / 4}, 2h + 15min), utc(2026y / 10 / 3, 16h + 15min),
         "a half-hour gap: the first retry clears it"},
        {"UTC", wall(local_days{2026y / 3 / 29}, 2h + 30min), utc(2026y / 3 / 29, 2h + 30min), "UTC"},
        {"UTC", wall(local_days{1970y / 1 / 1}), utc(1970y / 1 / 1), "UTC, the epoch"},
    };
    for (const Case& c : cases) {
        // The guard lasts one iteration, so each case runs under its own zone.
        quillet::testing::ScopedTz tz(c.zone);
        EXPECT_EQ(local_to_utc(c.wall), c.expected) << c.zone << ": " << c.why;
    }
}

TEST(LocalToUtc, FallsBackToUtcWhereTheOffsetWouldLeaveTheRange) {
    // At the top of the range New York's offset would add hours when going to UTC, and at the
    // bottom Tokyo's would subtract them, so either would leave int64; the count is then expected
    // back unchanged.
    const LocalTime first{nanoseconds{std::numeric_limits<std::int64_t>::min()}};
    const LocalTime last{nanoseconds{std::numeric_limits<std::int64_t>::max()}};
    {
        quillet::testing::ScopedTz tz("America/New_York");  // west of UTC: the instant lies later
        EXPECT_EQ(local_to_utc(last).time_since_epoch(), last.time_since_epoch());
    }
    {
        quillet::testing::ScopedTz tz("Asia/Tokyo");  // east of UTC: the instant lies earlier
        EXPECT_EQ(local_to_utc(first).time_since_epoch(), first.time_since_epoch());
    }
}

TEST(UtcToLocal, AppliesTheOffsetInForce) {
    quillet::testing::ScopedTz tz("Europe/Berlin");
    EXPECT_EQ(utc_to_local(utc(2026y / 7 / 1, 6h)), wall(local_days{2026y / 7 / 1}, 8h));
    // Both 00:30 and 01:30 UTC show as 02:30 on that day, first at +02:00 and then at +01:00.
    EXPECT_EQ(utc_to_local(utc(2026y / 10 / 25, 30min)), wall(local_days{2026y / 10 / 25}, 2h + 30min));
    EXPECT_EQ(utc_to_local(utc(2026y / 10 / 25, 1h + 30min)), wall(local_days{2026y / 10 / 25}, 2h + 30min));
    EXPECT_EQ(local_to_utc(utc_to_local(utc(2026y / 1 / 2, 3h + 4ns))), utc(2026y / 1 / 2, 3h + 4ns));
}

}  // namespace
