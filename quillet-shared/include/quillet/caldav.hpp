#pragma once
// The CalDAV client: one calendar collection, HTTP Basic authentication, one request
// per operation. A client is built for one operation and dropped; it keeps nothing.

#include <quillet/config.hpp>
#include <quillet/error.hpp>
#include <quillet/ical.hpp>
#include <quillet/note.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Bounds of each request of a client; none: no limit.
struct CalDavTimeouts {
    std::optional<std::chrono::milliseconds> connect;
    std::optional<std::chrono::milliseconds> total;  // the whole exchange, connect included
};

class CalDavClient {
public:
    // Reads `url`, `username` and `password`; `enabled` is the caller's business.
    // Warns once per client when the settings file that holds a password can be read
    // by other users. A request that runs out of its time-out is one without an answer.
    static CalDavClient make(CalendarConfig config, CalDavTimeouts timeouts = {});

    // PROPFIND on the collection; success for any 2xx.
    Status test_connection() const;
    // calendar-query REPORT on the collection: every event, in reply order.
    Result<std::vector<CalDavEvent>> list_events() const;
    // PUT of the note's iCalendar object; the event UID that was used. A UID or rule
    // holding a control character is refused before anything is sent: on its line it
    // would end the property and start others.
    Result<std::string> push_note(const Note& note) const;

    const CalendarConfig& config() const { return config_; }

private:
    CalDavClient(CalendarConfig config, CalDavTimeouts timeouts)
        : config_(std::move(config)), timeouts_(timeouts) {}
    CalendarConfig config_;
    CalDavTimeouts timeouts_;
};

// The resource of one event: `collection` without trailing "/", then "/", the UID as
// one path segment, ".ics".
std::string event_url(std::string_view collection, std::string_view uid);

// The request bodies, exposed for tests.
std::string_view propfind_body();
std::string_view report_body();

}  // namespace quillet
