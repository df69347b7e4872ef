#include <quillet/local_time.hpp>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

namespace quillet {

namespace {

using namespace std::chrono;

// The zone's UTC offset in force at an instant, in seconds; none when the C library
// cannot place the instant.
std::optional<std::int64_t> offset_at(sys_seconds instant) {
    const std::time_t t = instant.time_since_epoch().count();
    std::tm broken{};
    if (localtime_r(&t, &broken) == nullptr) return std::nullopt;
    return broken.tm_gmtoff;
}

bool fits_shift(std::int64_t base, std::int64_t by) {
    return by >= 0 ? base <= std::numeric_limits<std::int64_t>::max() - by
                   : base >= std::numeric_limits<std::int64_t>::min() - by;
}

// Every instant whose local wall time is `wall`: the zone's offsets around the wall time
// are the candidates, and an offset counts when it is really in force at wall minus it.
std::vector<Instant> readings(LocalTime wall) {
    const auto wall_seconds = floor<seconds>(wall).time_since_epoch().count();
    constexpr std::int64_t day = 86'400;
    std::vector<std::int64_t> candidates;
    auto consider = [&](std::optional<std::int64_t> offset) {
        if (!offset) return;
        for (std::int64_t seen : candidates)
            if (seen == *offset) return;
        candidates.push_back(*offset);
    };
    for (std::int64_t shift : {-day, day}) {
        if (!fits_shift(wall_seconds, shift)) continue;
        const auto offset = offset_at(sys_seconds{seconds{wall_seconds + shift}});
        consider(offset);
        if (offset && fits_shift(wall_seconds, -*offset))
            consider(offset_at(sys_seconds{seconds{wall_seconds - *offset}}));
    }
    std::vector<Instant> found;
    for (std::int64_t offset : candidates) {
        if (!fits_shift(wall_seconds, -offset)) continue;
        if (offset_at(sys_seconds{seconds{wall_seconds - offset}}) != offset) continue;
        const auto wall_ns = wall.time_since_epoch().count();
        const std::int64_t offset_ns = offset * 1'000'000'000;
        if (!fits_shift(wall_ns, -offset_ns)) continue;
        found.push_back(Instant{nanoseconds{wall_ns - offset_ns}});
    }
    return found;
}

}  // namespace

Instant now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

Instant local_to_utc(LocalTime wall) {
    const std::vector<Instant> first = readings(wall);
    if (first.size() == 1) return first.front();
    if (!first.empty()) return *std::min_element(first.begin(), first.end());  // a doubled hour: the earlier
    // In a gap the clocks jumped forward; the first whole hour later that reads once wins.
    constexpr std::int64_t hour_ns = 3'600'000'000'000;
    for (std::int64_t hours = 1; hours <= 3; ++hours) {
        if (!fits_shift(wall.time_since_epoch().count(), hours * hour_ns)) break;
        const std::vector<Instant> later = readings(wall + nanoseconds{hours * hour_ns});
        if (later.size() == 1) return later.front();
    }
    return Instant{wall.time_since_epoch()};
}

LocalTime utc_to_local(Instant instant) {
    const auto offset = offset_at(floor<seconds>(instant)).value_or(0);
    const auto ns = instant.time_since_epoch().count();
    const std::int64_t offset_ns = offset * 1'000'000'000;
    if (!fits_shift(ns, offset_ns)) return LocalTime{instant.time_since_epoch()};
    return LocalTime{nanoseconds{ns + offset_ns}};
}

}  // namespace quillet
