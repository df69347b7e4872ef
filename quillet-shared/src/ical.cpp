#include <quillet/ical.hpp>

#include <quillet/config.hpp>
#include <quillet/error.hpp>
#include <quillet/log.hpp>
#include <quillet/recurrence.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace quillet {
namespace {

constexpr std::string_view log_target = "quillet_shared::calendar";

// "%Y%m%dT%H%M%S" of a time point since the epoch of its clock; the part below one
// second is dropped.
std::string date_time_text(std::chrono::nanoseconds since_epoch) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(sys_time<nanoseconds>{since_epoch});
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// A UTC instant: "%Y%m%dT%H%M%SZ".
std::string calendar_time(Instant instant) { return date_time_text(instant.time_since_epoch()) + "Z"; }

std::string wall_time_text(LocalTime wall) { return date_time_text(wall.time_since_epoch()); }

// The event's start and end. A recurrence rule is expanded in the zone of its start,
// and the rule's BYHOUR and BYMINUTE are the user's wall clock, so a recurring event
// starts at the local wall time with no zone (floating time): in UTC every occurrence
// would move by the zone's offset, and by an hour more across each daylight-saving
// change. The start is itself an occurrence to a calendar, so a rule without a time
// starts at its first occurrence at or after the note's creation, not at the creation
// minute; a rule that the reminders cannot follow still starts at the creation instant.
std::string event_start(const Note& note) {
    if (!note.rrule) return calendar_time(note.time.value_or(note.created));
    if (note.time) return wall_time_text(utc_to_local(*note.time));
    // The upload knows no settings: a rule without BYHOUR or BYMINUTE takes the
    // default morning's default. One nanosecond back, so that "after" includes the
    // instant of creation itself.
    const std::optional<LocalTime> first = next_occurrence_wall_time(
        note, RemindersConfig{}.default_morning, note.created - std::chrono::nanoseconds(1));
    return wall_time_text(first.value_or(utc_to_local(note.created)));
}

bool is_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// ---- The reader: RFC 5545 content lines and components, names and values unchanged.

struct Property {
    std::string name;
    std::string value;
    bool has_parameters = false;
};

struct Component {
    std::string name;
    std::vector<Property> properties;
    std::vector<Component> children;
};

struct ContentLine {
    std::string text;  // unfolded
    std::size_t number;  // of its first physical line in the block, from 1
};

// Physical lines end in LF, with an optional CR before it; a line that begins with a
// space or a tab continues the one before it, without that first character.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    std::optional<ContentLine> next() {
        std::optional<std::string_view> first;
        while (!first) {
            if (rest_.empty()) return std::nullopt;
            const std::string_view line = take_physical();
            if (!line.empty()) first = line;
        }
        ContentLine content{std::string(*first), number_};
        while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t'))
            content.text.append(take_physical().substr(1));
        return content;
    }

private:
    std::string_view take_physical() {
        ++number_;
        const std::size_t end = rest_.find('\n');
        std::string_view line = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

    std::string_view rest_;
    std::size_t number_ = 0;
};

// Splits one content line into name, parameters and value at the first colon outside
// quoted parameter values.
Result<Property> parse_property(std::string_view line, std::size_t number) {
    constexpr auto npos = std::string_view::npos;
    const auto error = [number](std::string_view what) {
        return fail(fmt::format("Line {}: {}", number, what));
    };
    std::size_t at = line.find_first_of(";:");
    Property property{std::string(line.substr(0, at)), {}, false};
    if (property.name.empty()) return error("Missing property name.");
    if (at == npos) return error(R"(Missing a ":" delimiter.)");
    while (line[at] == ';') {
        property.has_parameters = true;
        if (++at == line.size()) return error(R"(Missing content after ";".)");
        const std::size_t key_end = line.find_first_of("=;:", at);
        if (key_end == at) return error("Missing a parameter key.");
        if (key_end == npos || line[key_end] != '=') return error(R"(Missing a "=" delimiter.)");
        at = key_end + 1;
        if (at == line.size()) return error(R"(Missing content after "=".)");
        for (;;) {
            if (line[at] == '"') {
                const std::size_t close = line.find('"', at + 1);
                if (close == npos) return error("Missing a closing quote.");
                at = close + 1;
            } else {
                at = line.find_first_of(",;:", at);
            }
            if (at == npos || at == line.size() || std::string_view(",;:").find(line[at]) == npos)
                return error(R"(Missing a ":" delimiter.)");
            if (line[at] != ',') break;
            if (++at == line.size()) return error(R"(Missing content after ",".)");
        }
    }
    property.value = std::string(line.substr(at + 1));
    return property;
}

// Which components may stand directly inside which, as RFC 5545 lays them out; other
// (IANA and X-) components may stand in a calendar and hold properties only.
bool may_contain(std::string_view parent, std::string_view child) {
    constexpr std::string_view known[] = {"VCALENDAR", "VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY",
                                          "VTIMEZONE", "VALARM", "STANDARD", "DAYLIGHT"};
    const bool child_known = std::find(std::begin(known), std::end(known), child) != std::end(known);
    if (child.empty()) return false;
    if (parent == "VCALENDAR")
        return !child_known || child == "VEVENT" || child == "VTODO" || child == "VJOURNAL" ||
               child == "VFREEBUSY" || child == "VTIMEZONE";
    if (parent == "VEVENT" || parent == "VTODO") return child == "VALARM";
    if (parent == "VTIMEZONE") return child == "STANDARD" || child == "DAYLIGHT";
    return false;
}

class CalendarReader {
public:
    explicit CalendarReader(std::string_view block) : lines_(block) {}

    // The next calendar of the block; none when no lines are left. After a failure the
    // next call goes on with the line after the one that failed.
    std::optional<Result<Component>> next() {
        std::optional<ContentLine> line = lines_.next();
        if (!line) return std::nullopt;
        Result<Property> header = read(*line);
        if (!header) return fail(std::move(header.error()));
        if (header->name != "BEGIN" || header->has_parameters || header->value != "VCALENDAR")
            return fail("missing header");
        std::vector<Component> open;
        open.push_back(Component{"VCALENDAR", {}, {}});
        while ((line = lines_.next())) {
            Result<Property> property = read(*line);
            if (!property) return fail(std::move(property.error()));
            if (property->name == "BEGIN") {
                if (!may_contain(open.back().name, property->value)) return fail("invalid component");
                open.push_back(Component{std::move(property->value), {}, {}});
            } else if (property->name == "END") {
                if (property->value != open.back().name) return fail("incomplete object");
                Component closed = std::move(open.back());
                open.pop_back();
                if (open.empty()) return closed;
                open.back().children.push_back(std::move(closed));
            } else {
                open.back().properties.push_back(std::move(*property));
            }
        }
        return fail("incomplete object");
    }

private:
    static Result<Property> read(const ContentLine& line) {
        Result<Property> property = parse_property(line.text, line.number);
        if (!property) return fail(fmt::format("property error: {}", property.error().message()));
        return property;
    }

    LineReader lines_;
};

std::string first_value(const Component& component, std::string_view name) {
    for (const Property& property : component.properties)
        if (property.name == name) return property.value;
    return {};
}

void read_block(std::string_view block, std::vector<CalDavEvent>& events) {
    CalendarReader reader(block);
    while (std::optional<Result<Component>> calendar = reader.next()) {
        if (!*calendar) {
            log::warn(log_target, "CalDAV: failed to parse VCALENDAR block: {}", calendar->error().message());
            continue;
        }
        for (const Component& child : (*calendar)->children)
            if (child.name == "VEVENT")
                events.push_back(CalDavEvent{first_value(child, "UID"), first_value(child, "SUMMARY")});
    }
}

}  // namespace

std::string event_uid(const Note& note) {
    return note.caldav_uid ? *note.caldav_uid : note.id + "@quillet";
}

std::string note_to_ics(const Note& note, std::string_view uid) { return note_to_ics(note, uid, now_utc()); }

std::string note_to_ics(const Note& note, std::string_view uid, Instant now) {
    const std::string start = event_start(note);
    std::vector<std::string> lines = {
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//quillet//EN",
        "BEGIN:VEVENT",
        fmt::format("UID:{}", uid),
        fold_ics_line("SUMMARY:" + escape_ics_text(note.body)),
        "DTSTART:" + start,
        "DTEND:" + start,
        "DTSTAMP:" + calendar_time(now),
        fold_ics_line("DESCRIPTION:" + escape_ics_text(fmt::format("type={}", note.type.as_str()))),
    };
    if (note.rrule) lines.push_back(*note.rrule);
    lines.push_back("END:VEVENT");
    lines.push_back("END:VCALENDAR");
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

std::string escape_ics_text(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        switch (const char c = text[at]) {
        case '\\': escaped += "\\\\"; break;
        case ';': escaped += "\\;"; break;
        case ',': escaped += "\\,"; break;
        // A raw CR would end the content line; CR LF, a lone CR and LF are each one
        // line break.
        case '\r':
            if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
            escaped += "\\n";
            break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string fold_ics_line(std::string_view line) {
    constexpr std::size_t first_limit = 75;
    constexpr std::size_t later_limit = 74;  // after the leading space
    if (line.size() <= first_limit) return std::string(line);
    std::string folded;
    folded.reserve(line.size() + 3 * (line.size() / first_limit));
    std::size_t limit = first_limit;
    while (!line.empty()) {
        std::size_t take = std::min(limit, line.size());
        // Never split a character: a piece that would end before a continuation byte
        // ends before the character's first byte instead.
        while (take < line.size() && take > 0 && is_continuation_byte(static_cast<unsigned char>(line[take])))
            --take;
        if (take == 0) take = std::min(limit, line.size());  // no character start in reach
        if (!folded.empty()) folded += "\r\n ";
        folded.append(line.substr(0, take));
        line.remove_prefix(take);
        limit = later_limit;
    }
    return folded;
}

std::vector<CalDavEvent> parse_report_events(std::string_view reply) {
    constexpr std::string_view begin_marker = "BEGIN:VCALENDAR";
    constexpr std::string_view end_marker = "END:VCALENDAR";
    std::vector<CalDavEvent> events;
    std::size_t position = 0;
    for (;;) {
        const std::size_t begin = reply.find(begin_marker, position);
        if (begin == std::string_view::npos) break;
        const std::size_t end = reply.find(end_marker, begin);
        if (end == std::string_view::npos) break;
        position = end + end_marker.size();
        read_block(reply.substr(begin, position - begin), events);
    }
    return events;
}

}  // namespace quillet
