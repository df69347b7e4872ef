/*
 * Checks the log filter built from a directive string, the text form of a log line, and the
 * capture of records, including messages that GLib sends in. parse_filter takes the directives and
 * a callback that receives one complaint per unreadable directive, and the Filter it returns
 * answers admits for a level and a target. format_line writes a UTC timestamp with microseconds, a
 * padded level, the target and the message, and adds escape codes only when colour is asked for.
 */
#include <quillet/log.hpp>

#include <gtest/gtest.h>

#include <glib.h>

#include <regex>

using quillet::log::Filter;
using quillet::log::Level;
using quillet::log::parse_filter;

namespace {

// Lets tests that ignore complaints pass nothing; when a vector is given, each complaint line is
// appended in the order it arrives.
Filter filter_of(std::string_view directives, std::vector<std::string>* complaints = nullptr) {
    return parse_filter(directives, [&](std::string line) {
        if (complaints) complaints->push_back(std::move(line));
    });
}

}  // namespace

TEST(LogFilter, DirectivesDecideByLongestTargetThenBareLevel) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool shown;
    };
    // By these cases a fixed quillet=info is always in force. Empty directives admit info from
    // quillet and quillet_shared::store, which shows the match is by target prefix, but admit
    // nothing from other targets. A bare error therefore still lets a quillet_shared::store
    // warning through. A longer target such as quillet_shared=warn outranks the fixed directive,
    // so info from quillet_shared::store is then dropped.
    const Case cases[] = {
        // Without the variable only the program's own targets show, at info.
        {"", Level::info, "quillet_shared::store", true},
        {"", Level::info, "quillet", true},
        {"", Level::debug, "quillet_shared::classifier", false},
        {"", Level::error, "gtk", false},
        // A bare level governs other targets only.
        {"warn", Level::info, "quillet", true},
        {"warn", Level::info, "quillet_shared::store", true},
        {"warn", Level::info, "Gtk", false},
        {"warn", Level::warn, "Gtk", true},
        {"error", Level::warn, "quillet_shared::store", true},
        // The fixed quillet=info replaces the variable's own quillet directive ...
        {"quillet=debug", Level::debug, "quillet_shared::classifier", false},
        {"quillet=off", Level::info, "quillet", true},
        // ... while longer targets stay in force.
        {"quillet_shared::classifier=debug", Level::debug, "quillet_shared::classifier", true},
        {"quillet_shared::classifier=debug", Level::debug, "quillet_shared::store", false},
        {"quillet_shared=warn", Level::info, "quillet_shared::store", false},
        {"quillet_shared=warn", Level::warn, "quillet_shared::store", true},
        {"Gtk=debug", Level::debug, "Gtk", true},
        {"info,Gtk=off", Level::error, "Gtk", false},
        // Level words in any case; later same-target directives win.
        {"Gtk=DEBUG", Level::debug, "Gtk", true},
        {"Gtk=debug,Gtk=error", Level::warn, "Gtk", false},
        {" Gtk = debug ,", Level::debug, "Gtk", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_of(c.directives).admits(c.level, c.target), c.shown)
            << "directives '" << c.directives << "' target " << c.target;
    }
}

TEST(LogFilter, UnreadableDirectivesAreSkippedWithALine) {
    std::vector<std::string> complaints;
    // The two unreadable directives are reported and skipped, and GLib=debug after them still
    // applies. Gtk is left with no directive and no bare level, so even its errors are refused.
    const Filter f = filter_of("Gtk=loud,=info,GLib=debug", &complaints);
    ASSERT_EQ(complaints.size(), 2u);
    EXPECT_TRUE(complaints[0].starts_with("ignoring `Gtk=loud`: ")) << complaints[0];
    EXPECT_TRUE(complaints[1].starts_with("ignoring `=info`: ")) << complaints[1];
    EXPECT_TRUE(f.admits(Level::debug, "GLib"));
    EXPECT_FALSE(f.admits(Level::error, "Gtk"));
}

TEST(LogLine, PlainAndColouredForms) {
    const std::string plain = quillet::log::format_line(Level::warn, "quillet_shared::store", "skipping", false);
    // Six fraction digits and a Z close the timestamp. WARN follows two spaces, one separator plus
    // padding to five characters, just as INFO is written " INFO".
    EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN quillet_shared::store: skipping)")))
        << plain;
    for (auto [level, text] : {std::pair{Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
                               {Level::error, "ERROR"}}) {
        EXPECT_NE(quillet::log::format_line(level, "t", "m", false).find(std::string(" ") + text + " t: m"),
                  std::string::npos);
    }
    const std::string coloured = quillet::log::format_line(Level::info, "quillet", "hello", true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_TRUE(coloured.ends_with(" hello"));
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST(LogLine, ControlCharactersInTheMessageAreWrittenOut) {
    using namespace std::literals;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"fire 3e8a\n2026-12-15T07:00:00.000000Z ERROR quillet: fake"sv,
         "fire 3e8a\\n2026-12-15T07:00:00.000000Z ERROR quillet: fake"sv},
        {"a\r\tb\0c"sv, "a\\r\\tb\\0c"sv},
        {"\x1b[31mred\x7f \xc2\x9b"sv, "\\u{1b}[31mred\\u{7f} \\u{9b}"sv},
        {"caf\xc3\xa9 \\ \"q\" \xc2\xa0 100%"sv, "caf\xc3\xa9 \\ \"q\" \xc2\xa0 100%"sv},  // ordinary text stays
    };
    for (auto [message, shown] : cases) {
        const std::string line = quillet::log::format_line(Level::info, "quillet", message, false);
        EXPECT_TRUE(line.ends_with(" INFO quillet: "s + std::string(shown))) << line;
    }
}

TEST(LogCapture, RecordsEveryLevelAndTarget) {
    quillet::log::Capture capture;
    quillet::log::debug("quillet_shared::classifier", "score {}", 0.5);
    quillet::log::warn("quillet", "careful");
    // Two records are expected, the debug one included, even though empty directives would not
    // admit debug from this target; the message comes from "{}" filled with 0.5.
    EXPECT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.of("quillet_shared::classifier").at(0).message, "score 0.5");
}

TEST(LogCapture, GLibMessagesAreRoutedWithTheirDomainAsTarget) {
    // install runs before the capture starts. g_log's printf arguments are expected to be
    // formatted already, the GLib domain is used as the target, and WARNING and DEBUG map to warn
    // and debug.
    quillet::log::install({});
    quillet::log::Capture capture;
    g_log("Gtk", G_LOG_LEVEL_WARNING, "theme %s missing", "x");
    g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "debug line");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (quillet::log::Record{Level::warn, "Gtk", "theme x missing"}));
    EXPECT_EQ(records[1], (quillet::log::Record{Level::debug, "GLib-GIO", "debug line"}));
}
