/*
 * Checks Note's one-line JSON form, NoteType, and the factory and completion helpers. to_json is
 * expected to write keys in a fixed order, with null for each absent optional and instants in UTC.
 * from_json is expected to accept that form, an array form and looser spellings, and to fail with
 * a message naming the problem, its line and its column. NoteType's parse, as_str and debug_name
 * are tested apart from its JSON names. The last test runs Note::make in a child that cannot call
 * getrandom and expects it to exit with a message.
 */
#include <quillet/log.hpp>
#include <quillet/note.hpp>

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <set>
#include <string>

namespace {

using namespace std::chrono;
using quillet::Instant;
using quillet::Note;
using quillet::NoteType;

// A UTC instant from a day plus the time since midnight, defaulting to midnight.
Instant at(sys_days day, nanoseconds since_midnight = {}) { return Instant{day} + since_midnight; }

// The two lines the note file format is defined by.
const std::string captured_line =
    R"({"id":"3e8a51f0c6d2","body":"a tiny desk lamp","type":"idea","time":null,"rrule":null,"done":false,"workspace":"3","created":"2026-12-14T13:56:09.004150062Z","snoozed_until":null,"completed":null,"tags":[],"caldav_uid":null})";
// Every optional key is filled here, and the fractions show the written precision: .250 for 250ms
// and .120500 for 120500us, while captured_line's 4150062ns is written .004150062.
const std::string full_line =
    R"({"id":"7c41d09e2fa3","body":"water the plants","type":"reminder","time":"2026-12-15T07:00:00Z","rrule":"RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0","done":true,"workspace":"2","created":"2026-12-14T13:56:09.482913377Z","snoozed_until":"2026-12-15T07:15:00.250Z","completed":"2026-12-15T07:16:42.120500Z","tags":["home","garden"],"caldav_uid":"plants-daily"})";

// Holds exactly captured_line's values; the fields left unset keep Note's defaults, which that
// line shows as null, false and an empty tag list.
Note captured_note() {
    Note note;
    note.id = "3e8a51f0c6d2";
    note.body = "a tiny desk lamp";
    note.type = NoteType::idea();
    note.workspace = "3";
    note.created = at(2026y / 12 / 14, 13h + 56min + 9s + 4150062ns);
    return note;
}

Note full_note() {
    Note note;
    note.id = "7c41d09e2fa3";
    note.body = "water the plants";
    note.type = NoteType::reminder();
    note.time = at(2026y / 12 / 15, 7h);
    note.rrule = "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0";
    note.done = true;
    note.workspace = "2";
    note.created = at(2026y / 12 / 14, 13h + 56min + 9s + 482913377ns);
    note.snoozed_until = at(2026y / 12 / 15, 7h + 15min + 250ms);
    note.completed = at(2026y / 12 / 15, 7h + 16min + 42s + 120500us);
    note.tags = {"home", "garden"};
    note.caldav_uid = "plants-daily";
    return note;
}

// On rejection, fails the current test with the reader's message and returns a default Note, so
// the caller's comparisons still run.
Note read(const std::string& line) {
    auto note = Note::from_json(line);
    EXPECT_TRUE(note.has_value()) << line << "\n" << (note ? "" : note.error().message());
    return note.value_or(Note{});
}

// Writing is compared byte for byte, and reading is compared through Note's equality over all
// fields.
TEST(NoteJson, WritesTheDefiningLinesByteForByteAndReadsThemBack) {
    EXPECT_EQ(captured_note().to_json(), captured_line);
    EXPECT_EQ(full_note().to_json(), full_line);
    EXPECT_EQ(read(captured_line), captured_note());
    EXPECT_EQ(read(full_line), full_note());
}

TEST(NoteJson, WritesInstantsWithTheShortestExactFraction) {
    // Fractions are written in groups of three digits, as many as exactness needs: 500ms gives
    // .500, 1us gives .000001, 1ns needs nine digits, and 120500us keeps its zeros as .120500.
    const struct {
        nanoseconds past_second;
        std::string text;
    } cases[] = {
        {0ns, "2026-12-14T13:56:09Z"},
        {500ms, "2026-12-14T13:56:09.500Z"},
        {1us, "2026-12-14T13:56:09.000001Z"},
        {1ns, "2026-12-14T13:56:09.000000001Z"},
        {120500us, "2026-12-14T13:56:09.120500Z"},
        {999999999ns, "2026-12-14T13:56:09.999999999Z"},
    };
    for (const auto& c : cases) {
        Note note = captured_note();
        note.created = at(2026y / 12 / 14, 13h + 56min + 9s + c.past_second);
        const std::string line = note.to_json();
        EXPECT_NE(line.find("\"created\":\"" + c.text + "\""), std::string::npos) << line;
        EXPECT_EQ(read(line).created, note.created) << c.text;
    }
    Note early = captured_note();
    // The count since 1970 is negative here, yet .250 is written after 20:17:40, so the second is
    // the one at or below the instant.
    early.created = at(1969y / 7 / 20, 20h + 17min + 40s + 250ms);  // before the epoch
    EXPECT_NE(early.to_json().find("\"1969-07-20T20:17:40.250Z\""), std::string::npos);
    EXPECT_EQ(read(early.to_json()).created, early.created);
}

TEST(NoteJson, EscapesOnlyWhatJsonNeeds) {
    Note note = captured_note();
    note.body = "say \"hi\" \\ then\nnext\tcol\r\b\f\x01\x1f\x7f é / end";
    note.tags = {"a\"b", ""};
    const std::string line = note.to_json();
    EXPECT_NE(line.find(R"("body":"say \"hi\" \\ then\nnext\tcol\r\b\f\u0001\u001f)"
                        "\x7f é / end\""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("tags":["a\"b",""])"), std::string::npos) << line;
    EXPECT_EQ(read(line), note);
    Note nul = captured_note();
    // The body is built with an explicit length of three so that the embedded NUL is really in it.
    nul.body = std::string("a\0b", 3);
    EXPECT_NE(nul.to_json().find(R"("body":"a\u0000b")"), std::string::npos);
    EXPECT_EQ(read(nul.to_json()).body, nul.body);
}

TEST(NoteJson, ReadsEveryAcceptedForm) {
    // The five required keys are id, body, type, done and created. With only these, every optional
    // reads as absent and tags as empty, and the empty list is still written as [].
    const std::string head = R"("id":"a1","body":"b",)";
    const std::string tail = R"(,"done":false,"created":"2026-12-14T13:56:09Z")";
    // Only the five required keys: the rest absent, tags empty.
    Note minimal = read("{" + head + R"("type":"note")" + tail + "}");
    EXPECT_FALSE(minimal.time || minimal.rrule || minimal.workspace || minimal.snoozed_until ||
                 minimal.completed || minimal.caldav_uid);
    EXPECT_TRUE(minimal.tags.empty());
    EXPECT_NE(minimal.to_json().find(R"("tags":[])"), std::string::npos);

    const struct {
        std::string type_json;
        NoteType type;
    } types[] = {
        {R"("todo")", NoteType::todo()},
        {R"("Todo")", NoteType::tag("Todo")},  // the file's names are exact
        {R"("question")", NoteType::question()},
        {R"("groceries")", NoteType::tag("groceries")},
        {R"("")", NoteType::tag("")},
        {R"({"reminder":null})", NoteType::reminder()},
        {R"( { "idea" : null } )", NoteType::idea()},
    };
    for (const auto& t : types) {
        Note note = read("{" + head + R"("type":)" + t.type_json + tail + "}");
        EXPECT_EQ(note.type, t.type) << t.type_json;
        EXPECT_NE(note.to_json().find("\"type\":\"" + std::string(t.type.as_str()) + "\""), std::string::npos);
    }

    // Keys in any order, nulls for the optional ones, an unknown key skipped and dropped,
    // an offset converted to UTC.
    Note shuffled = read(R"({"created":"2026-12-14T13:56:09Z","extra":{"deep":[1,2.5,null,"x"]},"time":"2026-12-15T09:00:00+02:00",)"
                         R"("type":"todo","done":true,"rrule":null,"workspace":null,"id":"a1","body":"b","tags":["z","a"]})");
    // The +02:00 time comes back as 07:00 UTC. The unknown "extra" key and its nested values are
    // skipped and never written out.
    EXPECT_EQ(shuffled.time, at(2026y / 12 / 15, 7h));
    EXPECT_EQ(shuffled.tags, (std::vector<std::string>{"z", "a"}));
    EXPECT_EQ(shuffled.to_json().find("extra"), std::string::npos);
    EXPECT_NE(shuffled.to_json().find(R"("time":"2026-12-15T07:00:00Z")"), std::string::npos);

    // Lowercase t and z and a space for T are accepted, and fractions beyond nine digits are cut,
    // so .1234567891 gives 123456789ns. 23:59:60 reads as the next second, the first of 2027.
    // 00:30 at +01:00 falls on the previous day.
    const struct {
        std::string text;
        Instant instant;
    } instants[] = {
        {"2026-12-15T09:00:00+02:00", at(2026y / 12 / 15, 7h)},
        {"2026-12-15T01:30:00-05:30", at(2026y / 12 / 15, 7h)},
        {"2026-12-15t07:00:00z", at(2026y / 12 / 15, 7h)},
        {"2026-12-15 07:00:00Z", at(2026y / 12 / 15, 7h)},
        {"2026-12-15T07:00:00.5Z", at(2026y / 12 / 15, 7h + 500ms)},
        {"2026-12-15T07:00:00.1234567891Z", at(2026y / 12 / 15, 7h + 123456789ns)},
        {"2026-12-31T23:59:60Z", at(2027y / 1 / 1)},  // a leap second
        {"2026-12-15T00:30:00+01:00", at(2026y / 12 / 14, 23h + 30min)},
    };
    for (const auto& i : instants) {
        Note note = read("{" + head + R"("type":"note","time":")" + i.text + "\"" + tail + "}");
        EXPECT_EQ(note.time, i.instant) << i.text;
    }

    // The array form: eight values at least, the last four defaulted when left off.
    Note eight = read(R"(["a1","b","todo",null,null,false,"3","2026-12-14T13:56:09Z"])");
    EXPECT_EQ(eight.type, NoteType::todo());
    EXPECT_EQ(eight.workspace, "3");
    EXPECT_TRUE(eight.tags.empty());
    // Array positions follow full_line's key order, so twelve values in that order give full_note.
    Note twelve = read(R"(["7c41d09e2fa3","water the plants","reminder","2026-12-15T07:00:00Z",)"
                       R"("RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0",true,"2",)"
                       R"("2026-12-14T13:56:09.482913377Z","2026-12-15T07:15:00.250Z",)"
                       R"("2026-12-15T07:16:42.120500Z",["home","garden"],"plants-daily"])");
    EXPECT_EQ(twelve, full_note());
    // White space around the value is fine.
    EXPECT_EQ(read(" \t" + full_line + " \r\n"), full_note());
}

TEST(NoteJson, RejectsBadLinesWithTheReaderMessage) {
    // ok_head is 49 characters, so a created string opens at column 60, and the date cases report
    // the column of its closing quote. The date is checked when its string closes, before the
    // missing brace is noticed.
    const std::string ok_head = R"({"id":"a1","body":"b","type":"note","done":false,)";
    // For a missing key the column is the closing brace, so {} gives column 2. For a wrong kind it
    // is the value's last character, so the 1 in {"id":1} gives column 7.
    const struct {
        std::string line, message;
    } cases[] = {
        // missing and doubled keys
        {R"({"id":"a1","body":"b","type":"note","done":false})", "missing field `created` at line 1 column 49"},
        {R"({"body":"b"})", "missing field `id` at line 1 column 12"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {ok_head + R"("created":"2026-12-14T13:56:09Z","tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 98"},
        // wrong kinds
        {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
        {R"({"id":-2.5})", "invalid type: floating point `-2.5`, expected a string at line 1 column 10"},
        {R"({"id":"a","body":null})", "invalid type: null, expected a string at line 1 column 21"},
        {R"({"id":"a","body":["x"]})", "invalid type: sequence, expected a string at line 1 column 17"},
        {R"({"id":"a","body":"b","type":"note","done":"no"})", "invalid type: string \"no\", expected a boolean at line 1 column 46"},
        {ok_head + R"("created":"2026-12-14T13:56:09Z","tags":null})", "invalid type: null, expected a sequence at line 1 column 93"},
        {ok_head + R"("created":"2026-12-14T13:56:09Z","tags":["a",7]})", "invalid type: integer `7`, expected a string at line 1 column 95"},
        {ok_head + R"("created":12})", "invalid type: integer `12`, expected an RFC 3339 date and time string at line 1 column 61"},
        {ok_head + R"("created":"2026-12-14T13:56:09Z","workspace":3})", "invalid type: integer `3`, expected a string at line 1 column 95"},
        {R"("just a string")", "invalid type: string \"just a string\", expected struct Note at line 1 column 15"},
        {R"(42)", "invalid type: integer `42`, expected struct Note at line 1 column 2"},
        {R"(null)", "invalid type: null, expected struct Note at line 1 column 4"},
        // the type's forms
        {R"({"id":"a","body":"b","type":5})", "data did not match any variant of untagged enum NoteType at line 1 column 29"},
        {R"({"id":"a","body":"b","type":{"todo":1}})", "data did not match any variant of untagged enum NoteType at line 1 column 38"},
        {R"({"id":"a","body":"b","type":{"Todo":null}})", "data did not match any variant of untagged enum NoteType at line 1 column 41"},
        {R"({"id":"a","body":"b","type":{"todo":null,"idea":null}})", "data did not match any variant of untagged enum NoteType at line 1 column 53"},
        {R"({"id":"a","body":"b","type":null})", "data did not match any variant of untagged enum NoteType at line 1 column 32"},
        // the array form
        {R"(["a","b","todo"])", "invalid length 3, expected struct Note with 12 elements at line 1 column 16"},
        {R"([])", "invalid length 0, expected struct Note with 12 elements at line 1 column 2"},
        {R"(["a","b","todo",null,null,false,null,"2026-12-14T13:56:09Z",null,null,[],null,"x"])", "trailing characters at line 1 column 79"},
        // date-time texts
        {ok_head + R"("created":"2026-12-14")", "premature end of input at line 1 column 71"},
        {ok_head + R"("created":"yesterday"})", "input contains invalid characters at line 1 column 70"},
        {ok_head + R"("created":"2026-12-14T13:56:09Z and more"})", "trailing input at line 1 column 90"},
        {ok_head + R"("created":"2026-12-14T13:56:09"})", "premature end of input at line 1 column 80"},
        {ok_head + R"("created":"2026-13-14T13:56:09Z"})", "input is out of range at line 1 column 81"},
        {ok_head + R"("created":"2026-02-30T13:56:09Z"})", "input is out of range at line 1 column 81"},
        // malformed JSON
        {"", "EOF while parsing a value at line 1 column 0"},
        {"not json", "expected ident at line 1 column 2"},
        {"hello", "expected value at line 1 column 1"},
        {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
        {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
        {R"({"id")", "EOF while parsing an object at line 1 column 5"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({"id":"a" "body":"b"})", "expected `,` or `}` at line 1 column 11"},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({id:"a"})", "key must be a string at line 1 column 2"},
        {R"({"id":})", "expected value at line 1 column 7"},
        {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
        {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
        {R"({"id":tru})", "expected ident at line 1 column 10"},
        {R"({"id":-})", "invalid number at line 1 column 8"},
        {R"({"id":1.)", "EOF while parsing a value at line 1 column 8"},
        {R"({"id":nul)", "EOF while parsing a value at line 1 column 9"},
        {R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
        {R"({"id":"\u12x4"})", "invalid escape at line 1 column 12"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {R"({"x":1e999})", "number out of range at line 1 column 10"},
        {full_line + " x", "trailing characters at line 1 column 364"},
        {full_line + "}", "trailing characters at line 1 column 363"},
        {"\xEF\xBB\xBF" + full_line, "expected value at line 1 column 1"},
        // a syntax error after the first wrong kind does not hide it, nor the other way round
        {R"({"id":1,)", "invalid type: integer `1`, expected a string at line 1 column 7"},
        {R"({"id":"a","body":"b","type":"note","done":false,"extra":[1,}})", "expected value at line 1 column 60"},
    };
    // A short array is measured against twelve elements, though eight are accepted, and a
    // thirteenth value counts as trailing characters. The full_line columns imply that the line is
    // 362 bytes, and a leading byte-order mark is not skipped.
    for (const auto& c : cases) {
        auto note = Note::from_json(c.line);
        ASSERT_FALSE(note.has_value()) << c.line;
        // Only the first problem is reported: a wrong kind before a syntax error wins, and bad
        // syntax inside an unknown key's value still fails, though that key would be dropped.
        EXPECT_EQ(note.error().message(), c.message) << c.line;
    }
}

TEST(NoteType, ParsesTypedWordsCaseInsensitivelyWithoutTrimming) {
    const struct {
        std::string word;
        NoteType type;
    } cases[] = {
        {"Todo", NoteType::todo()},         {"IDEA", NoteType::idea()},
        {"reminder", NoteType::reminder()}, {"Question", NoteType::question()},
        {"NOTE", NoteType::note()},         {" todo", NoteType::tag(" todo")},
        {"", NoteType::tag("")},            {"Groceries", NoteType::tag("groceries")},
        {"ÜBUNG", NoteType::tag("übung")},
    };
    for (const auto& c : cases) EXPECT_EQ(NoteType::parse(c.word), c.type) << c.word;
    EXPECT_NE(NoteType::tag("todo"), NoteType::todo());
    EXPECT_NE(NoteType::tag("a"), NoteType::tag("A"));
}

TEST(NoteType, NamesAndDebugTexts) {
    const struct {
        NoteType type;
        std::string name, debug;
    } cases[] = {
        {NoteType::todo(), "todo", "Todo"},
        {NoteType::reminder(), "reminder", "Reminder"},
        {NoteType::idea(), "idea", "Idea"},
        {NoteType::note(), "note", "Note"},
        {NoteType::question(), "question", "Question"},
        {NoteType::tag("groceries"), "groceries", R"(Tag("groceries"))"},
        {NoteType::tag("say \"x\" \\ y"), "say \"x\" \\ y", R"(Tag("say \"x\" \\ y"))"},
        {NoteType::tag(std::string("a\nb\rc\td\0e", 9)), std::string("a\nb\rc\td\0e", 9), R"(Tag("a\nb\rc\td\0e"))"},
        {NoteType::tag("\x07\u200B\u00A0\u2028"), "\x07\u200B\u00A0\u2028", R"(Tag("\u{7}\u{200b}\u{a0}\u{2028}"))"},
        {NoteType::tag("é ünï 日本 😀"), "é ünï 日本 😀", R"(Tag("é ünï 日本 😀"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.as_str(), c.name);
        EXPECT_EQ(c.type.debug_name(), c.debug);
    }
}

// Each id is expected to be 12 lowercase hex digits and distinct across 200 calls. The given body,
// type, workspace and time are kept, and every other field stays at its default, so the note is
// open and untagged.
TEST(NoteMake, GivesFreshOpenNotesWithRandomIdentifiers) {
    const Instant now = at(2026y / 12 / 14, 13h);
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        Note note = Note::make("buy milk", NoteType::todo(), "3", now);
        ASSERT_EQ(note.id.size(), 12u);
        EXPECT_EQ(note.id.find_first_not_of("0123456789abcdef"), std::string::npos) << note.id;
        ids.insert(note.id);
        if (i == 0) {
            Note expected;
            expected.id = note.id;
            expected.body = "buy milk";
            expected.type = NoteType::todo();
            expected.workspace = "3";
            expected.created = now;
            EXPECT_EQ(note, expected);
        }
    }
    EXPECT_EQ(ids.size(), 200u);
    const Instant before = quillet::now_utc();
    // With the time left out, and the workspace empty, the creation instant is read from the clock
    // during the call, so it lies between the readings taken before and after.
    Note live = Note::make("x", NoteType::note(), std::nullopt);
    EXPECT_GE(live.created, before);
    EXPECT_LE(live.created, quillet::now_utc());
}

TEST(NoteMake, MarkDoneKeepsTheDueTimeAndOverwritesCompletion) {
    Note note = full_note();
    note.done = false;
    note.completed.reset();
    Note copy = note;
    // mark_done sets done and puts the given instant in completed, leaving the due time; a second
    // call replaces completed rather than keeping the first.
    note.mark_done(at(2026y / 12 / 15, 8h));
    EXPECT_TRUE(note.done);
    EXPECT_EQ(note.completed, at(2026y / 12 / 15, 8h));
    EXPECT_EQ(note.time, copy.time);
    note.mark_done(at(2026y / 12 / 15, 9h));
    EXPECT_EQ(note.completed, at(2026y / 12 / 15, 9h));
    // Copies are deep: the first note's change left the copy alone.
    EXPECT_FALSE(copy.done);
    copy.tags.push_back("x");
    EXPECT_NE(copy.tags, note.tags);
}

// The kernel refuses getrandom as it does when the random source is unavailable.
void block_getrandom() {
    // Loads the system-call number. For getrandom the call fails with ENOSYS, and every other call
    // is allowed. The jump's 0 and 1 mean fall through on a match and skip one statement
    // otherwise.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // no_new_privs must be set before an unprivileged process may install a seccomp filter. If
    // either step fails the child exits with 99, which cannot match the expected code 1.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(99);
}

TEST(NoteMakeDeathTest, EndsTheProcessWhenTheRandomSourceFails) {
    // The threadsafe style runs the statement in a freshly executed child, so the filter installed
    // there never touches the test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 1 and the quoted stderr text are expected. Reaching the printf and _exit(0) would
    // mean make produced an id without the random source, and code 0 fails the check. The
    // parentheses are escaped because the text is a regular expression, and error 38 is ENOSYS on
    // Linux.
    EXPECT_EXIT(
        {
            block_getrandom();
            Note note = Note::make("x", NoteType::note(), std::nullopt);
            std::printf("made %s\n", note.id.c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(1),
        "Error: cannot draw a note identifier from the system's random source\n\nCaused by:\n"
        "    Function not implemented \\(os error 38\\)");
}

}  // namespace
