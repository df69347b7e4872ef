/*
 * Exercises the pull-style JSON Reader, through a hand-written decoder and through direct calls,
 * and the string writer append_string. A decoder calls scan on the whole text, then begin_object,
 * then loops on next_key until no key comes. It reads each value with a typed call or skip and
 * ends with finish, returning the first error at once. Error messages are compared in full,
 * including line and column, and one Reader is reused across texts, each scan starting over.
 */
#include <quillet/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quillet::Result;
using quillet::json::Kind;
using quillet::json::Reader;

// A small decoder of the kind the compositor's and the language model's answers get:
// {"id": integer, "name": string, "ratio": number, "pinned": bool}, other keys skipped.
struct Workspace {
    std::int64_t id = 0;
    std::string name;
    double ratio = 0;
    bool pinned = false;
};

// Keys may come in any order, and a missing key keeps its default. next_key yields an error, an
// empty optional at the closing brace, or the key, whose value must be consumed before the next
// call, which is why unknown keys go through skip.
Result<Workspace> decode(Reader& reader, std::string_view text) {
    reader.scan(text);
    Workspace out;
    // The name passed here appears in the type error when the text is not an object, as in
    // "expected struct Workspace".
    if (auto begun = reader.begin_object("struct Workspace"); !begun) return std::unexpected(begun.error());
    while (true) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // Holds the failure of this value's read, so one check after the branches can return it.
        quillet::Status read;
        if (**key == "id") {
            auto v = reader.integer();
            if (v) out.id = *v;
            else read = std::unexpected(v.error());
        } else if (**key == "name") {
            auto v = reader.string();
            if (v) out.name = *v;
            else read = std::unexpected(v.error());
        } else if (**key == "ratio") {
            auto v = reader.number();
            if (v) out.ratio = *v;
            else read = std::unexpected(v.error());
        } else if (**key == "pinned") {
            auto v = reader.boolean();
            if (v) out.pinned = *v;
            else read = std::unexpected(v.error());
        } else {
            read = reader.skip();
        }
        if (!read) return std::unexpected(read.error());
    }
    // finish rejects anything but whitespace after the object, reporting "trailing characters".
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return out;
}

// Skipped values may nest objects and arrays, escapes decode including a surrogate pair, and an
// integer is accepted where a number is read (2 becomes 2.0).
TEST(JsonReader, DecodesTypedValuesAndSkipsTheRest) {
    Reader reader;
    auto ws = decode(reader, "{\n  \"id\": -3,\n  \"monitor\": {\"name\": \"DP-1\", \"sizes\": [[1, 2.5], [], {}]},\n"
                             "  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"ratio\": 2,\n  \"pinned\": true\n}\n");
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    EXPECT_EQ(ws->id, -3);
    EXPECT_EQ(ws->name, "café 😀");
    EXPECT_EQ(ws->ratio, 2.0);
    EXPECT_TRUE(ws->pinned);
    // The same reader serves the next text from scratch.
    auto again = decode(reader, R"({"ratio":0.25,"id":9223372036854775807})");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->ratio, 0.25);
    EXPECT_EQ(again->id, INT64_MAX);
    EXPECT_EQ(again->name, "");
}

// Lines count from 1, and the column is the number of characters consumed on that line: in `
// "id": "x"` the closing quote is the 11th. A failure before anything is read on a line reports
// column 0.
TEST(JsonReader, CountsLinesAndColumnsInMultiLineTexts) {
    const struct {
        std::string text, message;
    } cases[] = {
        {"{\n  \"id\": \"x\"\n}", "invalid type: string \"x\", expected i64 at line 2 column 11"},
        {"{\n  \"id\": 9223372036854775808\n}", "invalid value: integer `9223372036854775808`, expected i64 at line 2 column 27"},
        {"{\n  \"ratio\": true\n}", "invalid type: boolean `true`, expected f64 at line 2 column 15"},
        {"{\n  \"pinned\": 1.5\n}", "invalid type: floating point `1.5`, expected a boolean at line 2 column 15"},
        {"{\n  \"name\": {}\n}", "invalid type: map, expected a string at line 2 column 10"},
        {"{\"id\": 1}\n\n  x", "trailing characters at line 3 column 3"},
        {"{\"id\": 1,\n\"other\": [1,\n2,,]}", "expected value at line 3 column 3"},
        {"{\"id\": 1,\n", "EOF while parsing a value at line 2 column 0"},
        {"[1]", "invalid type: sequence, expected struct Workspace at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
    };
    Reader reader;
    for (const auto& c : cases) {
        auto ws = decode(reader, c.text);
        ASSERT_FALSE(ws.has_value()) << c.text;
        EXPECT_EQ(ws.error().message(), c.message) << c.text;
    }
}

// Each text is only scanned, skipped and finished; an empty message means it is accepted. The
// 4,000,000-bracket text fails at the same column as 129 brackets, showing the scan stops at the
// cap.
TEST(JsonReader, ChecksStringsAndNumbersStrictly) {
    const struct {
        std::string text, message;
    } cases[] = {
        {R"(["\ud83d\ude00", "\u00e9", "\/"])", ""},
        {R"(["\ud83d"])", "lone leading surrogate in hex escape at line 1 column 9"},
        {R"(["\ud83d\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"(["\ud83d\n"])", "unexpected end of hex escape at line 1 column 10"},
        {R"(["\ude00"])", "invalid unicode code point at line 1 column 8"},
        {"[\"caf\xC3\"]", "invalid unicode code point at line 1 column 6"},
        {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"tab\there\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
        {R"([01])", "invalid number at line 1 column 3"},
        {R"([1.])", "invalid number at line 1 column 4"},
        {R"([1e+])", "invalid number at line 1 column 5"},
        {R"([-])", "invalid number at line 1 column 3"},
        {R"([1.5e3, -0, 18446744073709551616, -9223372036854775808, 1E2])", ""},
        {R"([truex])", "expected `,` or `]` at line 1 column 6"},
        {R"([fals])", "expected ident at line 1 column 6"},
        {"[1] // note", "trailing characters at line 1 column 5"},
        {"[1,\n// note\n]", "expected value at line 2 column 1"},
        // Nesting is capped, so a long line of brackets is refused at once.
        {std::string(128, '[') + std::string(128, ']'), ""},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
        {std::string(4'000'000, '['), "recursion limit exceeded at line 1 column 129"},
    };
    Reader reader;
    for (const auto& c : cases) {
        reader.scan(c.text);
        const quillet::Status skipped = reader.skip();
        // finish runs only after skip succeeds, so the first error is the one reported.
        const quillet::Status done = skipped ? reader.finish() : skipped;
        EXPECT_EQ(done ? std::string() : done.error().message(), c.message) << c.text;
    }
    // number() reads every value as a double, while peek tells integers from floats: -0, exponent
    // forms and values beyond the int64 range are floating, while the int64 minimum stays integer.
    reader.scan(R"([1.5e3, -0, 18446744073709551616, -9223372036854775808, 1E2])");
    ASSERT_TRUE(reader.begin_array("a list"));
    const struct {
        Kind kind;
        double value;
    } numbers[] = {{Kind::floating, 1500}, {Kind::floating, -0.0}, {Kind::floating, 18446744073709551616.0},
                   {Kind::integer, -9223372036854775808.0}, {Kind::floating, 100}};
    for (const auto& n : numbers) {
        ASSERT_TRUE(reader.next_element().value());
        EXPECT_EQ(reader.peek(), n.kind);
        EXPECT_EQ(reader.number().value(), n.value);
    }
}

// mark records a position in the reader's token record. After skipping a value, kinds_since lists
// that value's token kinds, and text_at(mark, 1) returns the text of the token one past the mark,
// here the key.
TEST(JsonReader, MarksLetADecoderLookAtAWholeValue) {
    Reader reader;
    reader.scan(R"([{"k":null}, "s"])");
    ASSERT_TRUE(reader.begin_array("a list"));
    ASSERT_TRUE(reader.next_element().value());
    const std::size_t mark = reader.mark();
    ASSERT_TRUE(reader.skip());
    EXPECT_EQ(reader.kinds_since(mark), (std::vector<Kind>{Kind::begin_object, Kind::key, Kind::null, Kind::end_object}));
    EXPECT_EQ(reader.text_at(mark, 1), "k");
    EXPECT_TRUE(reader.next_element().value());
    EXPECT_EQ(reader.string().value(), "s");
    // next_element yields false at the closing bracket, after which finish succeeds.
    EXPECT_FALSE(reader.next_element().value());
    EXPECT_TRUE(reader.finish());
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlsOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain / text é 😀", R"("plain / text é 😀")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\x0b\x1b", R"("\u000b\u001b")"},
    };
    for (const auto& c : cases) {
        // append_string adds to existing contents, which the leading x checks.
        std::string out = "x";
        quillet::json::append_string(out, c.in);
        EXPECT_EQ(out, "x" + c.out);
        Reader reader;
        reader.scan(c.out);
        EXPECT_EQ(reader.string().value(), c.in);  // and it reads back
    }
}

}  // namespace
