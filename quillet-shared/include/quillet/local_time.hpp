#pragma once
// Wall-clock time in the process's zone (TZ, else the system's) and UTC instants.
// The only module that talks to the C library's time-zone support.

#include <chrono>

namespace quillet {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// The current instant from the system clock, at full resolution.
Instant now_utc();

// The UTC instant a local wall time means: one offset as it is, a doubled hour the
// earlier instant, a gap the first of up to three whole-hour retries that has exactly
// one offset, and failing those the wall time read as UTC.
Instant local_to_utc(LocalTime wall);

// The local wall time of an instant (the zone's offset in force at that instant).
LocalTime utc_to_local(Instant instant);

}  // namespace quillet
