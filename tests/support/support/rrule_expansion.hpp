#pragma once
// The occurrences of an iCalendar object's DTSTART and RRULE as an independent
// RFC 5545 implementation (python3-dateutil) expands them. DTSTART counts as the first
// occurrence, as calendar programs show it, so a start out of step with its rule shows
// as an extra occurrence.

#include <string>
#include <vector>

namespace quillet::testing {

// The first `count` occurrences as "YYYY-MM-DD HH:MM" wall times in `zone`: a floating
// start is already wall time, a UTC one is converted.
std::vector<std::string> expand_rrule(const std::string& ics, const std::string& zone, int count);

}  // namespace quillet::testing
