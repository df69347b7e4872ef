/*
 * Expands a recurrence rule with Python's dateutil, as an independent reference to compare against
 * in tests. It runs the script synchronously in python3, passing the calendar text, a time zone
 * name and a count as arguments, and splits the printed lines into one "YYYY-MM-DD HH:MM" string
 * per occurrence.
 */
#include <support/rrule_expansion.hpp>

#include <glib.h>
#include <gtest/gtest.h>

#include <string_view>

namespace quillet::testing {

std::vector<std::string> expand_rrule(const std::string& ics, const std::string& zone, int count) {
    // The script unfolds continuation lines, keeps only DTSTART and RRULE, stops after count
    // occurrences, converts zoned times into the given zone and prints floating times unchanged.
    static constexpr const char* script = R"(
import sys
from dateutil.rrule import rrulestr
from zoneinfo import ZoneInfo
text = sys.argv[1].replace("\r\n ", "").replace("\r\n", "\n")
lines = [l for l in text.split("\n") if l.startswith(("DTSTART:", "RRULE:"))]
zone = ZoneInfo(sys.argv[2])
for i, o in enumerate(rrulestr("\n".join(lines), compatible=True)):
    if i == int(sys.argv[3]):
        break
    print((o if o.tzinfo is None else o.astimezone(zone)).strftime("%Y-%m-%d %H:%M"))
)";
    const std::string count_text = std::to_string(count);
    const char* argv[] = {"/usr/bin/python3", "-c", script, ics.c_str(), zone.c_str(), count_text.c_str(), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                  &err, &status, &error);
    // EXPECT rather than ASSERT: a failed run is reported but the function still returns, usually
    // with fewer or no occurrences.
    EXPECT_TRUE(ran) << (error ? error->message : "");
    if (error) g_error_free(error);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << (err ? err : "");
    std::vector<std::string> occurrences;
    // A trailing newline leaves nothing behind, so "a\nb\n" gives just "a" and "b".
    for (std::string_view rest = out ? out : ""; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        occurrences.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    g_free(out);
    g_free(err);
    return occurrences;
}

}  // namespace quillet::testing
