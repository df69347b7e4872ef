/*
 * Creates notes, writes them as one-line JSON objects and reads them back from either a JSON
 * object or a positional JSON array. Both read paths hand each value to read_field by its index in
 * field_names, the same order to_json writes, so the three must stay aligned. Timestamps are
 * written by append_instant as UTC RFC 3339 strings and read by DateTimeText, which accepts any
 * offset and converts to UTC. Identifiers come from the kernel's random source, and the process
 * exits if it fails. The kind tables serve NoteType both ways: names to kinds when reading, kinds
 * to names when writing.
 */
#include <quillet/json.hpp>
#include <quillet/log.hpp>
#include <quillet/note.hpp>
#include <quillet/text.hpp>

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quillet {

namespace {

using namespace std::chrono;

// kind_names, kinds and the makers in kind_named are parallel arrays: position i names, identifies
// and builds the same kind, so a new kind must go at the same index in all three.
constexpr std::array<std::string_view, 5> kind_names = {"todo", "reminder", "idea", "note", "question"};
constexpr std::array<NoteType::Kind, 5> kinds = {NoteType::Kind::Todo, NoteType::Kind::Reminder,
                                                 NoteType::Kind::Idea, NoteType::Kind::Note,
                                                 NoteType::Kind::Question};

// The kind with exactly this lower-case name.
std::optional<NoteType> kind_named(std::string_view name) {
    constexpr NoteType (*makers[])() = {NoteType::todo, NoteType::reminder, NoteType::idea,
                                        NoteType::note, NoteType::question};
    // The comparison is exact and case-sensitive; NoteType::parse lowercases before calling,
    // read_type does not.
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == name) return makers[i]();
    return std::nullopt;
}

// ---- identifiers ----

// A predictable identifier would collide across notes and timers, so without the
// random source there is no note at all.
[[noreturn]] void random_source_failed(int errnum) {
    const Error error = Error::os(errnum).context("cannot draw a note identifier from the system's random source");
    // The error is both logged under quillet_shared::note and printed to stderr, so it is seen
    // even when no logger is installed or the filter hides it.
    log::error("quillet_shared::note", "{}: {}", error.message(), error.chain().back());
    std::fprintf(stderr, "Error: %s\n", error.report().c_str());
    std::fflush(stderr);
    std::exit(1);
}

std::string random_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop resumes at `filled` until all 16
    // are set; EINTR from a signal is retried, and any other error ends the process.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            random_source_failed(errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string uuid;
    // Each byte becomes two lowercase hex digits, high nibble first: 0x4a gives "4a".
    for (unsigned char b : bytes) {
        uuid += hex[b >> 4];
        uuid += hex[b & 0xF];
    }
    uuid.resize(12);  // 48 random bits; the version digit lies beyond them
    return uuid;
}

// ---- instants ----

void append_digits(std::string& out, std::uint64_t value, int width) {
    // Writes exactly `width` decimal digits, filled from the last position backwards and
    // zero-padded on the left: value 7 with width 2 gives "07".
    char buffer[20];
    for (int i = width - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, static_cast<std::size_t>(width));
}

// Writes a quoted UTC timestamp using the shortest of three fraction widths that loses nothing:
// 500000000 ns gives .500, 123456000 ns gives .123456, 5 ns gives .000000005, and a whole second
// has no fraction at all.
void append_instant(std::string& out, Instant instant) {
    // floor rather than truncation, so instants before the epoch still yield a time of day from 0
    // to 86399 seconds and a non-negative fraction.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const auto in_day = instant - day;
    const auto secs = duration_cast<seconds>(in_day);
    const auto nanos = static_cast<std::uint64_t>((in_day - secs).count());
    const hh_mm_ss<seconds> clock{secs};
    out += '"';
    append_digits(out, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    append_digits(out, static_cast<std::uint64_t>(clock.hours().count()), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(clock.minutes().count()), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(clock.seconds().count()), 2);
    if (nanos != 0) {
        out += '.';
        if (nanos % 1'000'000 == 0) append_digits(out, nanos / 1'000'000, 3);
        else if (nanos % 1'000 == 0) append_digits(out, nanos / 1'000, 6);
        else append_digits(out, nanos, 9);
    }
    out += "Z\"";
}

// RFC 3339 date-time: YYYY-MM-DD, "T" (or "t" or a space), HH:MM:SS, an optional
// fraction, then "Z" or an offset ±HH:MM. The messages are those of a date parser.
class DateTimeText {
public:
    explicit DateTimeText(std::string_view text) : text_(text) {}

    // Parses the whole text or fails: fields are read in order with exact digit counts, the first
    // failing step leaves its reason in message_, and the result is seconds since the epoch with
    // the offset removed, e.g. 10:00:00+02:00 gives 08:00:00 UTC on the same day.
    Result<Instant> read() {
        int year, month, day, hour, minute, second;
        std::int64_t nanos = 0;
        if (!number(year, 4) || !literal("-") || !number(month, 2) || !literal("-") || !number(day, 2) ||
            !separator() || !number(hour, 2) || !literal(":") || !number(minute, 2) || !literal(":") ||
            !number(second, 2) || !fraction(nanos))
            return fail(message_);
        int offset_minutes = 0;
        if (!offset(offset_minutes)) return fail(message_);
        if (at_ < text_.size()) return fail("trailing input");
        const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
        // A leap second reads as the first moment of the next minute.
        if (!date.ok() || hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
        // Subtracting the offset converts the local reading to UTC; a negative offset such as
        // -05:00 adds 18000 seconds.
        const std::int64_t total_seconds = sys_days{date}.time_since_epoch().count() * 86'400 +
                                           hour * 3'600 + minute * 60 + second - offset_minutes * 60;
        // Instants hold nanoseconds in 64 bits: about the years 1677 to 2262.
        constexpr std::int64_t limit = INT64_MAX / 1'000'000'000 - 1;
        // The bound keeps total_seconds * 1000000000 plus a fraction under one second inside int64
        // on both sides.
        if (total_seconds > limit || total_seconds < -limit) return fail("input is out of range");
        return Instant{nanoseconds{total_seconds * 1'000'000'000 + nanos}};
    }

private:
    // Keeps the reason and returns false, so the reading steps can be chained with || and read()
    // reports the first failure.
    bool stop(const char* message) {
        message_ = message;
        return false;
    }
    bool digit_here() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

    // Reads exactly `width` digits with no sign, so a month of 3 must be written 03.
    bool number(int& value, int width) {
        value = 0;
        for (int i = 0; i < width; ++i) {
            if (at_ >= text_.size()) return stop("premature end of input");
            if (!digit_here()) return stop("input contains invalid characters");
            value = value * 10 + (text_[at_++] - '0');
        }
        return true;
    }
    bool literal(std::string_view what) {
        if (at_ >= text_.size()) return stop("premature end of input");
        if (text_.substr(at_, what.size()) != what) return stop("input contains invalid characters");
        at_ += what.size();
        return true;
    }
    bool separator() {
        if (at_ >= text_.size()) return stop("premature end of input");
        const char c = text_[at_];
        if (c != 'T' && c != 't' && c != ' ') return stop("input contains invalid characters");
        ++at_;
        return true;
    }
    // Optional: without a dot nothing is read. Each digit is weighted by scale, starting at
    // 100000000 ns for tenths: .25 gives 2*100000000 + 5*10000000 = 250000000 ns, and after nine
    // digits scale is 0.
    bool fraction(std::int64_t& nanos) {
        if (at_ >= text_.size() || text_[at_] != '.') return true;
        ++at_;
        if (at_ >= text_.size()) return stop("premature end of input");
        if (!digit_here()) return stop("input contains invalid characters");
        std::int64_t scale = 100'000'000;
        while (digit_here()) {  // digits past the ninth carry nothing an instant keeps
            nanos += (text_[at_++] - '0') * scale;
            scale /= 10;
        }
        return true;
    }
    // Z or z means UTC; otherwise a sign and HH:MM, capped at 23 and 59. When number or literal
    // fail here they have already set message_, so false is returned as it is.
    bool offset(int& minutes) {
        if (at_ >= text_.size()) return stop("premature end of input");
        const char c = text_[at_];
        if (c == 'Z' || c == 'z') {
            ++at_;
            return true;
        }
        if (c != '+' && c != '-') return stop("input contains invalid characters");
        ++at_;
        int hours, mins;
        if (!number(hours, 2) || !literal(":") || !number(mins, 2)) return false;
        if (hours > 23 || mins > 59) return stop("input is out of range");
        minutes = (c == '-' ? -1 : 1) * (hours * 60 + mins);
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    const char* message_ = "";
};

// ---- reading ----

constexpr std::string_view instant_expected = "an RFC 3339 date and time string";

// A non-string value fails with the reader's own message naming the expected form; a string that
// does not parse carries the DateTimeText reason through reader.error_after_last.
Result<Instant> read_instant(json::Reader& reader) {
    auto text = reader.string(instant_expected);
    if (!text) return fail(text.error());
    auto instant = DateTimeText(*text).read();
    if (!instant) return fail(reader.error_after_last(instant.error().message()));
    return instant;
}

Result<std::optional<Instant>> read_optional_instant(json::Reader& reader) {
    // JSON null gives an empty optional; any other value must be a valid timestamp string.
    if (reader.null()) return std::nullopt;
    auto instant = read_instant(reader);
    if (!instant) return fail(instant.error());
    return *instant;
}

Result<std::optional<std::string>> read_optional_string(json::Reader& reader) {
    if (reader.null()) return std::nullopt;
    auto text = reader.string();
    if (!text) return fail(text.error());
    return std::move(*text);
}

// Accepts only an array of strings; an empty array gives no tags, and the first non-string element
// fails the whole read.
Result<std::vector<std::string>> read_tags(json::Reader& reader) {
    if (auto begun = reader.begin_array("a sequence"); !begun) return fail(begun.error());
    std::vector<std::string> tags;
    while (true) {
        auto more = reader.next_element();
        if (!more) return fail(more.error());
        if (!*more) return tags;
        auto tag = reader.string();
        if (!tag) return fail(tag.error());
        tags.push_back(std::move(*tag));
    }
}

// A string is a kind or a tag; an object of one kind name with null is that kind.
Result<NoteType> read_type(json::Reader& reader) {
    if (reader.peek() == json::Kind::string) {
        auto text = reader.string();
        if (auto kind = kind_named(*text)) return *kind;
        return NoteType::tag(std::move(*text));
    }
    // Any other value is skipped whole and judged by the token kinds it consisted of; only an
    // object with one key whose value is null, as in {"idea":null}, passes.
    const std::size_t mark = reader.mark();
    if (auto skipped = reader.skip(); !skipped) return fail(skipped.error());
    using json::Kind;
    const std::vector<Kind> seen = reader.kinds_since(mark);
    if (seen == std::vector<Kind>{Kind::begin_object, Kind::key, Kind::null, Kind::end_object}) {
        // Token 1 after the mark is that key, and it must be a kind name, so {"shopping":null}
        // fails instead of becoming a tag.
        if (auto kind = kind_named(reader.text_at(mark, 1))) return *kind;
    }
    return fail(reader.error_after_last("data did not match any variant of untagged enum NoteType"));
}

// Moves a read value into its field only on success; on failure the field keeps its previous value
// and the error is passed up.
template <class T>
Status take(Result<T> value, T& into) {
    if (!value) return fail(value.error());
    into = std::move(*value);
    return {};
}

// Reads the value of field `index` (in the order of the record) into `note`.
Status read_field(json::Reader& reader, std::size_t index, Note& note) {
    // The cases follow the order of field_names and of to_json; both callers pass only indexes
    // below field_names.size().
    switch (index) {
        case 0: return take(reader.string(), note.id);
        case 1: return take(reader.string(), note.body);
        case 2: return take(read_type(reader), note.type);
        case 3: return take(read_optional_instant(reader), note.time);
        case 4: return take(read_optional_string(reader), note.rrule);
        case 5: return take(reader.boolean(), note.done);
        case 6: return take(read_optional_string(reader), note.workspace);
        case 7: return take(read_instant(reader), note.created);
        case 8: return take(read_optional_instant(reader), note.snoozed_until);
        case 9: return take(read_optional_instant(reader), note.completed);
        case 10: return take(read_tags(reader), note.tags);
        case 11: return take(read_optional_string(reader), note.caldav_uid);
    }
    return {};
}

constexpr std::array<std::string_view, 12> field_names = {
    "id", "body", "type", "time", "rrule", "done", "workspace", "created",
    "snoozed_until", "completed", "tags", "caldav_uid"};
// Fields that must be present in the object form.
constexpr std::array<bool, 12> required = {true, true, true, false, false, true,
                                           false, true, false, false, false, false};

// Keys may come in any order: unknown keys have their values skipped, a repeated known key fails,
// and after the closing brace every field marked in `required` must have appeared. Optional fields
// left out keep the defaults of a fresh Note.
Result<Note> read_object(json::Reader& reader) {
    Note note;
    std::array<bool, 12> seen{};
    while (true) {
        auto key = reader.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        std::size_t index = 0;
        while (index < field_names.size() && field_names[index] != **key) ++index;
        // An index equal to the size means the key matched no field name.
        if (index == field_names.size()) {
            if (auto skipped = reader.skip(); !skipped) return fail(skipped.error());
            continue;
        }
        if (seen[index]) return fail(reader.error_after_last(fmt::format("duplicate field `{}`", field_names[index])));
        seen[index] = true;
        if (auto read = read_field(reader, index, note); !read) return fail(read.error());
    }
    for (std::size_t i = 0; i < field_names.size(); ++i)
        if (required[i] && !seen[i]) return fail(reader.error_after_last(fmt::format("missing field `{}`", field_names[i])));
    return note;
}

// Values are taken by position in field_names order. The first eight, id through created, must be
// present and the last four may be left off: a 10-element array leaves tags and caldav_uid at
// their defaults, while a 5-element one fails with "invalid length 5".
Result<Note> read_array(json::Reader& reader) {
    Note note;
    constexpr std::size_t needed = 8;  // the last four may be left off
    for (std::size_t index = 0; index < field_names.size(); ++index) {
        auto more = reader.next_element();
        if (!more) return fail(more.error());
        if (!*more) {
            if (index < needed)
                return fail(reader.error_after_last(
                    fmt::format("invalid length {}, expected struct Note with 12 elements", index)));
            return note;
        }
        if (auto read = read_field(reader, index, note); !read) return fail(read.error());
    }
    // After twelve elements one more check confirms the array has ended; a thirteenth element
    // fails.
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (*more) return fail(reader.error_at_next("trailing characters"));
    return note;
}

}  // namespace

// ---- NoteType ----

NoteType NoteType::parse(std::string_view word) {
    std::string lower = text::lowercase(word);
    if (auto kind = kind_named(lower)) return *kind;
    return NoteType::tag(std::move(lower));
}

// Tags give their own text and other kinds their table name; this is the string to_json writes for
// type.
std::string_view NoteType::as_str() const {
    if (kind_ == Kind::Tag) return text_;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == kind_) return kind_names[i];
    // Reached only for a kind missing from the kinds table.
    return "note";
}

// Tags show their text quoted by text::debug_quoted inside Tag( ).
std::string NoteType::debug_name() const {
    switch (kind_) {
        case Kind::Todo: return "Todo";
        case Kind::Reminder: return "Reminder";
        case Kind::Idea: return "Idea";
        case Kind::Note: return "Note";
        case Kind::Question: return "Question";
        case Kind::Tag: return "Tag(" + text::debug_quoted(text_) + ")";
    }
    return "Note";
}

// ---- Note ----

Note Note::make(std::string body, NoteType type, std::optional<std::string> workspace) {
    // The overloads chain: this one supplies the current UTC time, the next a fresh random id, and
    // the last fills the fields, leaving every other field at its default.
    return make(std::move(body), std::move(type), std::move(workspace), now_utc());
}

Note Note::make(std::string body, NoteType type, std::optional<std::string> workspace, Instant now) {
    return make(random_id(), std::move(body), std::move(type), std::move(workspace), now);
}

Note Note::make(std::string id, std::string body, NoteType type, std::optional<std::string> workspace,
                Instant created) {
    Note note;
    note.id = std::move(id);
    note.body = std::move(body);
    note.type = std::move(type);
    note.workspace = std::move(workspace);
    note.created = created;
    return note;
}

// Gives the same 12-hex-digit form of identifier that make() uses for new notes.
std::string Note::fresh_id() { return random_id(); }

void Note::mark_done() { mark_done(now_utc()); }

// Sets done and the completion time together; a completion time from an earlier call is
// overwritten.
void Note::mark_done(Instant now) {
    done = true;
    completed = now;
}

// Keys are written in field_names order with every field present, nulls included, so the output
// also satisfies read_object's required fields. The reserve is only a size hint in which body and
// id dominate.
std::string Note::to_json() const {
    std::string out;
    out.reserve(200 + body.size() + id.size());
    auto optional_string = [&](const std::optional<std::string>& value) {
        if (value) json::append_string(out, *value);
        else out += "null";
    };
    auto optional_instant = [&](const std::optional<Instant>& value) {
        if (value) append_instant(out, *value);
        else out += "null";
    };
    out += "{\"id\":";
    json::append_string(out, id);
    out += ",\"body\":";
    json::append_string(out, body);
    out += ",\"type\":";
    // The type is written as a plain string; read_type turns it back into the kind of that name or
    // into a tag.
    json::append_string(out, type.as_str());
    out += ",\"time\":";
    optional_instant(time);
    out += ",\"rrule\":";
    optional_string(rrule);
    out += done ? ",\"done\":true" : ",\"done\":false";
    out += ",\"workspace\":";
    optional_string(workspace);
    out += ",\"created\":";
    append_instant(out, created);
    out += ",\"snoozed_until\":";
    optional_instant(snoozed_until);
    out += ",\"completed\":";
    optional_instant(completed);
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ',';
        json::append_string(out, tags[i]);
    }
    out += "],\"caldav_uid\":";
    optional_string(caldav_uid);
    out += '}';
    return out;
}

Result<Note> Note::from_json(std::string_view text) {
    // One reader per thread keeps its buffers from line to line of a long note file.
    thread_local json::Reader reader;
    reader.scan(text);
    constexpr std::string_view expected = "struct Note";
    Result<Note> note = fail(Error(""));
    // The first token chooses the form: an object is read by key, an array by position. peek has
    // already seen the opening token, so the begin call's result is not checked.
    if (reader.peek() == json::Kind::begin_object) {
        (void)reader.begin_object(expected);
        note = read_object(reader);
    } else if (reader.peek() == json::Kind::begin_array) {
        (void)reader.begin_array(expected);
        note = read_array(reader);
    } else {
        // Any other first token, such as a string or number, fails with the reader's type message
        // naming struct Note.
        return fail(reader.invalid_type(expected));
    }
    if (!note) return note;
    // finish runs only once the note has read cleanly, and its failure replaces the note with that
    // error.
    if (auto end = reader.finish(); !end) return fail(end.error());
    return note;
}

}  // namespace quillet
