/*
 * Turns a short free-text note into a ParsedNote: a cleaned body, an optional recurrence rule, an
 * optional instant, a note type and a confidence. parse_note strips any type prefix, then searches
 * the remaining working text with the patterns from parser_patterns, recurrences first and then
 * one-off time phrases in a fixed priority order. Each matched phrase is cut from a copy of the
 * text that becomes the body. Times are worked out in local wall-clock terms from the given
 * instant and converted back to UTC. A configurable morning time stands in when a phrase names no
 * hour.
 */
#include <quillet/parser.hpp>

#include <quillet/text.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <initializer_list>

namespace quillet {

namespace {

using std::chrono::days;
using std::chrono::local_days;

// Used when the configured morning time cannot be read.
constexpr std::uint32_t MORNING_FALLBACK = 8 * 3600;
// Returned by time_of_day_seconds for an hour or minute out of range.
constexpr std::uint32_t CLOCK_FALLBACK = 9 * 3600;
constexpr std::uint32_t AFTERNOON = 14 * 3600;
constexpr std::uint32_t EVENING = 18 * 3600;
constexpr std::uint32_t TONIGHT = 21 * 3600;

// A typed prefix fixes the type outright, so it outranks any inferred confidence.
constexpr float PREFIX_CONFIDENCE = 0.99f;
constexpr float TIMED_CONFIDENCE = 0.95f;

// The local calendar date and time of day at one instant.
struct LocalNow {
    local_days date;
    std::uint32_t seconds;  // whole seconds after local midnight
    unsigned weekday;       // Monday = 0
};

LocalNow local_now(Instant now) {
    const LocalTime wall = utc_to_local(now);
    const local_days date = std::chrono::floor<days>(wall);
    // floor keeps day and seconds right for instants before the epoch, where truncation would
    // round toward zero.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wall - date).count();
    // The ISO encoding runs Monday 1 to Sunday 7, so subtracting one makes Sunday 6.
    return LocalNow{date, static_cast<std::uint32_t>(seconds),
                    std::chrono::weekday(date).iso_encoding() - 1};
}

Instant at_local(local_days date, std::uint32_t seconds) {
    return local_to_utc(LocalTime(date) + std::chrono::seconds(seconds));
}

local_days today_or_tomorrow(const LocalNow& local, std::uint32_t seconds) {
    // Strictly earlier only: at exactly 21:00 a request for 21:00 goes to tomorrow.
    return local.seconds < seconds ? local.date : local.date + days(1);
}

// "07:30" gives 27000, and "7:30:15" gives 27000 as well since seconds are ignored; text without a
// colon, or with an hour of 24 or more, falls back to 8:00.
std::uint32_t default_time_of_day(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return MORNING_FALLBACK;
    const std::string_view rest = text.substr(colon + 1);
    const auto hour = text::parse_unsigned(text.substr(0, colon));
    const auto minute = text::parse_unsigned(rest.substr(0, rest.find(':')));
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return MORNING_FALLBACK;
    return *hour * 3600 + *minute * 60;
}

// A count of `in_amount`: digits of other scripts, or a value past the signed 64-bit
// range, read as 1.
std::int64_t read_count(std::string_view digits) {
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    return ec == std::errc() && ptr == end ? value : 1;
}

std::int64_t unit_seconds(std::string_view unit) {
    const std::string lower = text::lowercase(unit);
    if (lower == "second") return 1;
    if (lower == "minute") return 60;
    if (lower == "hour") return 3600;
    if (lower == "day") return 86400;
    if (lower == "week") return 604800;
    // Matching is exact after lower-casing; any other unit word reads as a minute.
    return 60;
}

// `now` plus `count` × `unit` seconds, or none when the offset or the instant does not
// fit: an absurd count must not wrap around into some other time.
std::optional<Instant> offset_from(Instant now, std::int64_t count, std::int64_t unit) {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    std::int64_t at = 0;
    // Example: 3 hours is 10800 seconds, so 10800000000000 is added to now's count, which this
    // treats as nanoseconds.
    if (__builtin_mul_overflow(count, unit, &seconds) ||
        __builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(now.time_since_epoch().count(), nanos, &at)) {
        return std::nullopt;
    }
    return Instant(std::chrono::nanoseconds(at));
}

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (contains(text, w)) return true;
    }
    return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (text.starts_with(w)) return true;
    }
    return false;
}

// `lower` is the lower-cased working text; the words carry their spaces on purpose,
// so "buy" alone is no errand.
NoteType infer_type(std::string_view lower, bool timed) {
    // A time or recurrence makes any note a reminder, whatever its words.
    if (timed) return NoteType::reminder();
    if (contains_any(lower, {"buy ", "pick up", "clean "})) return NoteType::todo();
    if (starts_with_any(lower, {"call ", "fix ", "send ", "email ", "check ", "finish ",
                                "write ", "setup ", "update ", "deploy ", "prepare ",
                                "schedule ", "organize ", "install ", "submit ", "create ",
                                "restore ", "archive ", "export ", "import ", "approve ",
                                "configure ", "refactor ", "review "})) {
        return NoteType::todo();
    }
    if (contains_any(lower, {"could ", "maybe "}) || lower.starts_with("should we ")) {
        return NoteType::idea();
    }
    // "what if ..." is only a question through its question mark.
    const bool asks = (starts_with_any(lower, {"why ", "how ", "what ", "when ", "where ",
                                               "who ", "will ", "is ", "are ", "did ",
                                               "does "}) &&
                       !lower.starts_with("what if ")) ||
                      lower.ends_with('?');
    if (asks) return NoteType::question();
    return NoteType::note();
}

float type_confidence(const NoteType& type) {
    switch (type.kind()) {
        case NoteType::Kind::Todo: return 0.88f;
        case NoteType::Kind::Reminder: return 0.95f;
        case NoteType::Kind::Idea: return 0.84f;
        case NoteType::Kind::Note: return 0.45f;
        case NoteType::Kind::Question: return 0.88f;
        case NoteType::Kind::Tag: return 0.6f;
    }
    return 0.6f;
}

// Removes the first occurrence of `phrase` (byte for byte) and trims the ends; a body
// that no longer holds the phrase is only trimmed.
void cut_phrase(std::string& body, std::string_view phrase) {
    const std::size_t at = body.find(phrase);
    if (at != std::string::npos) body.erase(at, phrase.size());
    body = std::string(text::trim(body));
}

std::string daily_rule(std::uint32_t seconds) {
    // 27000 seconds gives BYHOUR=7;BYMINUTE=30; leftover seconds are dropped.
    return fmt::format("RRULE:FREQ=DAILY;BYHOUR={};BYMINUTE={};BYSECOND=0", seconds / 3600,
                       seconds / 60 % 60);
}

std::string weekly_rule(std::string_view day, std::uint32_t seconds) {
    return fmt::format("RRULE:FREQ=WEEKLY;BYDAY={};BYHOUR={};BYMINUTE={};BYSECOND=0", day,
                       seconds / 3600, seconds / 60 % 60);
}

std::string working_days_rule(std::uint32_t seconds) {
    return weekly_rule("MO,TU,WE,TH,FR", seconds);
}

// Everything a rule may look at; searches run on the working text only.
struct Context {
    const ParserPatterns& patterns;
    // The prefix-stripped text as the patterns search it; the body is cut separately, so cuts
    // never shift later matches.
    const SearchText& working;
    std::uint32_t morning;
    Instant now;
    LocalNow local;
};

struct Reading {
    std::string body;
    std::optional<std::string> rrule;
    std::optional<Instant> time;
};

// The clock time of a phrase whose hour, minute and meridiem are groups `hour`,
// `hour` + 1 and `hour` + 2; the default time when the hour is absent.
std::uint32_t clock_or_default(const Match& m, std::size_t hour, std::uint32_t fallback) {
    const auto h = m.group(hour);
    // Example: groups "7", "30" and "pm" give 19:30, which is 70200 seconds.
    return h ? time_of_day_seconds(*h, m.group(hour + 1), m.group(hour + 2)) : fallback;
}

std::uint32_t working_days_clock(const Match& m, std::uint32_t morning) {
    // Group 1 holds an hour; failing that, group 4 may name a part of the day.
    if (m.group(1)) return clock_or_default(m, 1, morning);
    const auto part = m.group(4);
    if (!part) return morning;
    const std::string lower = text::lowercase(*part);
    if (lower == "evening") return EVENING;
    if (lower == "afternoon") return AFTERNOON;
    return morning;
}

void read_recurrence(const Context& c, Reading& r) {
    const ParserPatterns& p = c.patterns;
    std::optional<Match> m;
    // The first recurrence pattern to match wins, so only one recurrence is read.
    if ((m = p.every_day.find(c.working))) {
        r.rrule = daily_rule(clock_or_default(*m, 1, c.morning));
    } else if ((m = p.every_week.find(c.working))) {
        // An every-week phrase repeats on today's weekday.
        r.rrule = weekly_rule(BYDAY_CODES[c.local.weekday], clock_or_default(*m, 1, c.morning));
    } else if ((m = p.every_weekday.find(c.working))) {
        r.rrule = working_days_rule(working_days_clock(*m, c.morning));
    } else if ((m = p.every_named_day.find(c.working))) {
        const unsigned day = weekday_index(m->group(1).value());
        const std::uint32_t seconds = clock_or_default(*m, 2, c.morning);
        r.rrule = weekly_rule(BYDAY_CODES[day], seconds);
        // Only a named weekday also sets the first occurrence, which stops parse_note from reading
        // another time.
        r.time = next_weekday_at(day, seconds, c.now);
    } else {
        return;
    }
    // Reached only after a match, so m holds a value here.
    cut_phrase(r.body, m->text());
}

std::optional<Instant> at_time_rule(const Context& c, const Match& m) {
    const std::uint32_t seconds = time_of_day_seconds(m.group(1).value(), m.group(2), m.group(3));
    // At 20:00 local, "at 7pm" gives 19:00 tomorrow; at 18:00 it gives 19:00 today.
    return at_local(today_or_tomorrow(c.local, seconds), seconds);
}

std::optional<Instant> in_amount_rule(const Context& c, const Match& m) {
    return offset_from(c.now, read_count(m.group(1).value()), unit_seconds(m.group(2).value()));
}

std::optional<Instant> in_fuzzy_rule(const Context& c, const Match& m) {
    const std::string phrase = lowercase_match(m);
    std::int64_t seconds = 60;
    // Checked in this order: "half an hour" gives 1800 rather than 3600, "couple of hours" 7200,
    // "couple of minutes" 120, any phrase with few 10800, and anything else one minute.
    if (contains(phrase, "half")) {
        seconds = 1800;
    } else if (contains(phrase, "couple")) {
        seconds = contains(phrase, "hour") ? 7200 : 120;
    } else if (contains(phrase, "few")) {
        seconds = 10800;
    } else if (contains(phrase, "hour")) {
        seconds = 3600;
    }
    return offset_from(c.now, seconds, 1);
}

std::optional<Instant> tomorrow_rule(const Context& c, const Match& m) {
    const std::string phrase = lowercase_match(m);
    std::uint32_t seconds = c.morning;
    // Evening is checked before afternoon; with neither word, the configured morning time is used.
    if (contains(phrase, "evening")) {
        seconds = EVENING;
    } else if (contains(phrase, "afternoon")) {
        seconds = AFTERNOON;
    }
    return at_local(c.local.date + days(1), seconds);
}

std::optional<Instant> next_weekday_rule(const Context& c, const Match& m) {
    return next_weekday_at(weekday_index(m.group(1).value()), c.morning, c.now);
}

std::optional<Instant> tonight_rule(const Context& c, const Match&) {
    // 21:00 today, or tomorrow once 21:00 has come.
    return at_local(today_or_tomorrow(c.local, TONIGHT), TONIGHT);
}

struct TimeRule {
    Pattern ParserPatterns::*pattern;
    // None: the phrase gives no usable time, and the rule does not apply.
    std::optional<Instant> (*read)(const Context&, const Match&);
};

// Listed in priority order: the first rule whose pattern matches and whose reader returns a time
// wins.
constexpr TimeRule TIME_RULES[] = {
    {&ParserPatterns::at_time, &at_time_rule},
    {&ParserPatterns::in_amount, &in_amount_rule},
    {&ParserPatterns::in_fuzzy, &in_fuzzy_rule},
    {&ParserPatterns::tomorrow_phrase, &tomorrow_rule},
    {&ParserPatterns::next_weekday, &next_weekday_rule},
    {&ParserPatterns::tonight_phrase, &tonight_rule},
};

void read_time(const Context& c, Reading& r) {
    for (const TimeRule& rule : TIME_RULES) {
        const auto m = (c.patterns.*rule.pattern).find(c.working);
        if (!m) continue;
        const auto time = rule.read(c, *m);
        // A match that yields no time, such as an amount that overflows, lets the later rules try.
        if (!time) continue;
        r.time = time;
        cut_phrase(r.body, m->text());
        return;
    }
}

void remove_parts_of_day(const ParserPatterns& p, std::string& body) {
    // Searched on the current body, so the match offsets line up with the text being copied.
    const SearchText search(body);
    std::string kept;
    kept.reserve(body.size());
    std::size_t from = 0;
    for (const Match& m : p.part_of_day.find_all(search)) {
        // Copies the text before each match and skips the match itself.
        kept.append(body, from, m.start() - from);
        from = m.end();
    }
    kept.append(body, from);
    body = std::string(text::trim(kept));
}

}  // namespace

std::uint32_t time_of_day_seconds(std::string_view hour, std::optional<std::string_view> minute,
                                  std::optional<std::string_view> meridiem) {
    // An hour that does not parse reads as 9, and a minute that does not parse reads as 0.
    std::uint32_t h = text::parse_unsigned(hour).value_or(9);
    const std::uint32_t m = minute ? text::parse_unsigned(*minute).value_or(0) : 0;
    // Only a two-letter meridiem counts, in either case: "12am" becomes 0:00 and "3PM" 15:00,
    // while "12pm" and any hour above 11 stay as written.
    if (meridiem && meridiem->size() == 2) {
        const auto ascii_lower = [](char ch) {
            return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        };
        const char first = ascii_lower((*meridiem)[0]);
        const bool m_second = ascii_lower((*meridiem)[1]) == 'm';
        if (first == 'a' && m_second && h == 12) h = 0;
        if (first == 'p' && m_second && h <= 11) h += 12;
    }
    // Results out of range, such as hour 25, give 9:00 instead.
    if (h >= 24 || m >= 60) return CLOCK_FALLBACK;
    return h * 3600 + m * 60;
}

unsigned weekday_index(std::string_view name) {
    static constexpr std::array<std::string_view, 6> NAMES{"monday",   "tuesday", "wednesday",
                                                           "thursday", "friday",  "saturday"};
    const std::string lower = text::lowercase(name);
    for (unsigned i = 0; i < NAMES.size(); ++i) {
        if (lower == NAMES[i]) return i;
    }
    // Any other name, Sunday included, gives 6.
    return 6;
}

Instant next_weekday_at(unsigned day, std::uint32_t seconds, Instant now) {
    const LocalNow local = local_now(now);
    // Example: on Wednesday (2), Monday (0) is (0 + 7 - 2) % 7 = 5 days ahead; the % 7 on day
    // keeps larger indexes in range.
    unsigned ahead = (day % 7 + 7 - local.weekday) % 7;
    // The same weekday counts as today only while its time is still ahead.
    if (ahead == 0 && local.seconds >= seconds) ahead = 7;
    return at_local(local.date + days(ahead), seconds);
}

Instant next_weekday_at(unsigned day, std::uint32_t seconds) {
    return next_weekday_at(day, seconds, now_utc());
}

ParsedNote parse_note(std::string_view text, std::string_view default_morning, Instant now) {
    const ParserPatterns& patterns = parser_patterns();
    const auto prefix = split_prefix(text);
    // With a prefix, only the rest of the text is parsed, and the prefix decides the type.
    const std::string_view working = prefix ? prefix->rest : text;
    const SearchText search(working);
    const Context context{patterns, search, default_time_of_day(default_morning), now,
                          local_now(now)};

    Reading reading{std::string(working), std::nullopt, std::nullopt};
    read_recurrence(context, reading);
    // A named-day recurrence has already set the time; one-off phrases are looked for only when it
    // has not.
    if (!reading.time) read_time(context, reading);
    const bool timed = reading.time || reading.rrule;
    // Leftover part-of-day words are dropped only from timed notes.
    if (timed) remove_parts_of_day(patterns, reading.body);

    // Type inference sees the whole working text, not the cut body.
    NoteType type = prefix ? prefix->type : infer_type(text::lowercase(working), timed);
    const float confidence =
        prefix ? PREFIX_CONFIDENCE : (timed ? TIMED_CONFIDENCE : type_confidence(type));
    const std::string_view body = trim_body(reading.body);
    // A body emptied by cutting falls back to the whole working text.
    return ParsedNote{
        .body = body.empty() ? std::string(working) : std::string(body),
        .rrule = std::move(reading.rrule),
        .type = std::move(type),
        .time = reading.time,
        .confidence = confidence,
    };
}

ParsedNote parse_note(std::string_view text, std::string_view default_morning) {
    return parse_note(text, default_morning, now_utc());
}

}  // namespace quillet
