/*
 * Checks the note parser from its parts up: the shared compiled patterns and how they match
 * Unicode text, the prefix, trimming and clock helpers, and finally parse_note. parse_note turns a
 * note into a body, a type, a confidence, an optional time and an optional recurrence rule.
 * Pattern cases run through expect_match, which names the pattern by a pointer to member of the
 * one ParserPatterns object; whole-note cases run through check. Each check pins a time zone with
 * ScopedTz and a fixed now built by utc, so every expected time is a fixed UTC instant; only the
 * last test reads the real clock.
 */
#include <quillet/parser.hpp>

#include <support/temp_env.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillet::Instant;
using quillet::NoteType;
using quillet::ParserPatterns;
using quillet::parser_patterns;
using quillet::Pattern;
using quillet::testing::ScopedTz;

// "YYYY-MM-DD HH:MM:SS" with an optional ".mmm", read as UTC.
Instant utc(const char* text) {
    // sscanf stops at the first field it cannot read, so a text without a fraction gives n = 6 and
    // ms stays 0. The fraction is read as a plain integer, so .250 is 250 ms but .25 would be 25
    // ms.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    const int n = std::sscanf(text, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
    EXPECT_GE(n, 6) << text;
    const std::chrono::sys_days day{std::chrono::year(y) / mo / d};
    return Instant(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// ---------------------------------------------------------------------------
// Patterns

struct PatternCase {
    // A pointer to member picks which pattern of the shared ParserPatterns object a case runs
    // against, so one table can cover many patterns.
    Pattern ParserPatterns::*pattern;
    const char* text;
    const char* expected;  // nullptr: no match
};

void expect_match(const PatternCase& c) {
    SCOPED_TRACE(c.text);
    const auto m = (parser_patterns().*c.pattern).find(c.text);
    if (c.expected == nullptr) {
        // The streamed text is evaluated only when the expectation fails, which is when m holds a
        // value, so the dereference is reached only with a match.
        EXPECT_FALSE(m.has_value()) << m->text();
    } else {
        // ASSERT returns before the dereference below when nothing matched.
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->text(), c.expected);
    }
}

TEST(ParserPatterns, MatchesOnlyAtWordBoundariesAndReportsTheLeftmostMatch) {
    // The cases pin the shape of each pattern. A word boundary is needed before at, so cat 5 and
    // treat 5 fail, and white space must follow it. The hour takes at most two digits with no
    // boundary after them, so at 123 gives at 12. every_week needs a boundary after week while
    // every_day does not, so every days still matches every day.
    const PatternCase cases[] = {
        {&ParserPatterns::at_time, "at 5", "at 5"},
        {&ParserPatterns::at_time, "AT 5PM", "AT 5PM"},
        {&ParserPatterns::at_time, "at 5:30 pm", "at 5:30 pm"},
        {&ParserPatterns::at_time, "meet at 17:05 sharp", "at 17:05 "},  // greedy \\s*
        {&ParserPatterns::at_time, "cat 5", nullptr},
        {&ParserPatterns::at_time, "treat 5", nullptr},
        {&ParserPatterns::at_time, "at 123", "at 12"},
        {&ParserPatterns::at_time, "at5", nullptr},
        {&ParserPatterns::every_week, "every weekday", nullptr},
        {&ParserPatterns::every_week, "every weeks", nullptr},
        {&ParserPatterns::every_week, "Every  Week at 7:15am ok", "Every  Week at 7:15am"},
        {&ParserPatterns::every_day, "every weekday", nullptr},
        {&ParserPatterns::every_day, "every days", "every day"},
        {&ParserPatterns::every_day, "every daylight", "every day"},
        {&ParserPatterns::tonight_phrase, "tonightly", nullptr},
        {&ParserPatterns::tonight_phrase, "not tonight!", "tonight"},
        {&ParserPatterns::part_of_day, "this  night", "this  night"},
        {&ParserPatterns::part_of_day, "Morning", "Morning"},
        {&ParserPatterns::part_of_day, "mornings", nullptr},
        {&ParserPatterns::in_fuzzy, "in a couple of hours", "in a couple of hours"},
        {&ParserPatterns::in_fuzzy, "in an minute", "in an minute"},
        {&ParserPatterns::in_amount, "in 3 Hours", "in 3 Hours"},
        {&ParserPatterns::next_weekday, "NEXT friday at 3", "NEXT friday"},
    };
    for (const auto& c : cases) expect_match(c);
}

// Where the engine's own reading of "\s", "\b" and "(?i)" is not the one the
// patterns need: White_Space, a plain word/non-word transition, simple case folding.
TEST(ParserPatterns, UseUnicodeWhiteSpaceWordBoundariesAndCaseFolding) {
    // Each case places one code point where a space or a word edge is tested, so a wrong class for
    // it shows up as a match or a miss. The Kelvin sign and long s fold to k and s, and digits of
    // other scripts count as digits for the patterns.
    const PatternCase cases[] = {
        {&ParserPatterns::at_time, "at\u000B5", "at\u000B5"},     // line tabulation
        {&ParserPatterns::at_time, "at\u00855", "at\u00855"},     // next line
        {&ParserPatterns::at_time, "at\u30005", "at\u30005"},     // ideographic space
        {&ParserPatterns::at_time, "at\u200B5", nullptr},         // zero width space: not white space
        {&ParserPatterns::at_time, "x\u00ADat 5", "at 5"},        // soft hyphen is no word character
        {&ParserPatterns::at_time, "x\u2060at 5", "at 5"},        // nor is the word joiner
        {&ParserPatterns::at_time, " \u0301at 5", nullptr},       // a mark is one
        {&ParserPatterns::at_time, "x\u200Dat 5", nullptr},       // so is the zero width joiner
        {&ParserPatterns::every_week, "every week\u00AD", "every week"},
        {&ParserPatterns::every_week, "every week\u0301", nullptr},
        {&ParserPatterns::every_week, "every wee\u212A", "every wee\u212A"},  // Kelvin sign
        {&ParserPatterns::in_amount, "in 5 \u017Fecond", "in 5 \u017Fecond"},  // long s
        {&ParserPatterns::at_time, "at \u0669", "at \u0669"},    // Arabic-Indic nine
        {&ParserPatterns::in_amount, "in \u0663\u0660 minutes", "in \u0663\u0660 minutes"},
        {&ParserPatterns::at_time, "\u00E9at 5", nullptr},        // é is a letter
        {&ParserPatterns::at_time, "\U0001F600at 5", "at 5"},    // an emoji is not
    };
    for (const auto& c : cases) expect_match(c);
}

TEST(ParserPatterns, MapGroupsBackToUtf8BytePositions) {
    const std::string text = "caf\u00E9 \u660E\u5929 \U0001F382 at 5:30 PM \u2615";
    const auto m = parser_patterns().at_time.find(text);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text(), "at 5:30 PM");
    // start is a byte offset into the UTF-8 text, not a count of code points: c a f (3), the
    // accented letter (2), a space, two CJK characters (6), a space, the emoji (4) and a space put
    // at 5 at byte 18.
    EXPECT_EQ(m->start(), text.find("at 5"));
    EXPECT_EQ(m->group(1), "5");
    EXPECT_EQ(m->group(2), "30");
    EXPECT_EQ(m->group(3), "PM");
    // Asking for a group past the pattern's last one gives nullopt rather than failing.
    EXPECT_EQ(m->group(4), std::nullopt);  // no such group

    // Ill-formed bytes search as one replacement character each and keep the offsets.
    const std::string broken = "\xC3 \xF0\x9F at 7 \xFF";
    const auto b = parser_patterns().at_time.find(broken);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->text(), "at 7 ");
    // Bytes 0 to 4 are C3, a space, F0 9F and a space, so at begins at byte 5. The match takes the
    // space after 7 and stops at FF.
    EXPECT_EQ(b->start(), 5u);
}

TEST(ParserPatterns, ReportGroupsThatTookNoPartAsAbsent) {
    const auto& p = parser_patterns();
    // A group that took no part gives nullopt, not an empty string. In every_weekday, group 1
    // holds the hour and group 4 the part of day, and each form leaves the other empty.
    const auto evening = p.every_weekday.find("every weekday evening");
    ASSERT_TRUE(evening.has_value());
    EXPECT_EQ(evening->group(1), std::nullopt);
    EXPECT_EQ(evening->group(4), "evening");

    const auto clock = p.every_weekday.find("every weekday at 9");
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->group(1), "9");
    EXPECT_EQ(clock->group(2), std::nullopt);
    EXPECT_EQ(clock->group(3), std::nullopt);
    EXPECT_EQ(clock->group(4), std::nullopt);

    // find_all works on a SearchText and returns every match left to right, with the original
    // casing kept.
    const auto all = p.part_of_day.find_all(quillet::SearchText("Morning, tonight and THIS evening"));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text(), "Morning");
    EXPECT_EQ(all[1].text(), "tonight");
    EXPECT_EQ(all[2].text(), "THIS evening");
}

TEST(ParserPatterns, AreCompiledOnceAndSharedAcrossThreads) {
    std::vector<const ParserPatterns*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Eight threads ask for the patterns at once, and every one must see the same address, so
        // a single compiled instance is built and shared.
        threads.emplace_back([&seen, i] { seen[i] = &parser_patterns(); });
    }
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, &parser_patterns());
}

// ---------------------------------------------------------------------------
// Prefixes and small text functions

TEST(DetectPrefix, ReadsOnlyTheStartOfTheTrimmedLowerCasedText) {
    struct Case {
        const char* text;
        std::optional<NoteType> expected;
    };
    // Leading white space, including Unicode spaces and line breaks, is skipped and case is
    // ignored. The prefix must still be one of the known words followed directly by a colon at the
    // very start, so notes:, td : or a prefix after other text do not count.
    const Case cases[] = {
        {"td: buy milk", NoteType::todo()},
        {"  TD:buy milk", NoteType::todo()},
        {"Q:", NoteType::question()},
        {"note:", NoteType::note()},
        {"Rem: x", NoteType::reminder()},
        {"IDEA:", NoteType::idea()},
        {"\u3000\u00A0\t\nidea:x", NoteType::idea()},
        {"notes: x", std::nullopt},
        {"td :x", std::nullopt},
        {"x td: y", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"\u200Btd: x", std::nullopt},      // zero width space is not white space
        {"\u0130dea: x", std::nullopt},     // İ lower-cases to i and a combining dot
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quillet::detect_prefix(c.text), c.expected);
    }
}

TEST(TrimBody, RemovesWhiteSpaceAndCommasAtBothEndsOnly) {
    // White space of any script and commas go from both ends while inner ones stay, and a byte
    // that is not valid UTF-8 is left in place.
    const std::pair<const char*, const char*> cases[] = {
        {" , hello, world ,\n", "hello, world"},
        {",,,", ""},
        {"", ""},
        {"\u3000,\u00E9,\u2003", "\u00E9"},
        {"a , b", "a , b"},
        {"\xFF,", "\xFF"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(quillet::trim_body(text), expected);
    }
}

TEST(LowercaseMatch, LowerCasesTheMatchedTextOnly) {
    const auto m = parser_patterns().tomorrow_phrase.find("see you Tomorrow Evening, OK");
    ASSERT_TRUE(m.has_value());
    // Only the matched span comes back, lower-cased, without the text around it.
    EXPECT_EQ(quillet::lowercase_match(*m), "tomorrow evening");
}

// ---------------------------------------------------------------------------
// Clock helpers

TEST(TimeOfDaySeconds, ReadsHourMinuteAndMeridiemWithFallbacks) {
    struct Case {
        const char* hour;
        std::optional<std::string_view> minute;
        std::optional<std::string_view> meridiem;
        std::uint32_t expected;
    };
    // am turns 12 into 0 and pm adds 12 only below 12, so 13 PM stays 13 and 5:30 Pm gives 17*3600
    // + 30*60 = 63000. An hour or minute out of range, or an hour that is not ASCII digits,
    // replaces the whole result with 09:00. An unreadable minute only counts as 0.
    const Case cases[] = {
        {"5", std::nullopt, std::nullopt, 5 * 3600},
        {"17", "05", std::nullopt, 17 * 3600 + 300},
        {"12", std::nullopt, "am", 0},
        {"12", std::nullopt, "pm", 12 * 3600},
        {"13", std::nullopt, "PM", 13 * 3600},
        {"5", "30", "Pm", 17 * 3600 + 1800},
        {"11", std::nullopt, "AM", 11 * 3600},
        {"25", std::nullopt, std::nullopt, 9 * 3600},
        {"7", "75", std::nullopt, 9 * 3600},
        {"0", std::nullopt, std::nullopt, 0},
        {"\u0663", std::nullopt, std::nullopt, 9 * 3600},   // Arabic-Indic three: unreadable
        {"7", "\u0663\u0660", std::nullopt, 7 * 3600},
        {"5", std::nullopt, "p", 5 * 3600},                 // not two bytes: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hour);
        EXPECT_EQ(quillet::time_of_day_seconds(c.hour, c.minute, c.meridiem), c.expected);
    }
}

TEST(WeekdayIndex, FallsBackToSunday) {
    // Days are numbered from Monday as 0 to Sunday as 6, case does not matter, and any other word
    // also gives 6.
    EXPECT_EQ(quillet::weekday_index("Monday"), 0u);
    EXPECT_EQ(quillet::weekday_index("WEDNESDAY"), 2u);
    EXPECT_EQ(quillet::weekday_index("saturday"), 5u);
    EXPECT_EQ(quillet::weekday_index("sunday"), 6u);
    EXPECT_EQ(quillet::weekday_index("funday"), 6u);
}

TEST(NextWeekdayAt, IsTodayOnlyWhileTheTimeIsAhead) {
    ScopedTz tz("Europe/Berlin");
    // Berlin is UTC+1 in December, so 08:00 local is 07:00 UTC. Today counts only while the target
    // is strictly ahead: at 07:59:59 local the same Monday is chosen, and at exactly 08:00 the
    // next Monday. Tuesday 00:00 local is Monday 23:00 UTC.
    const Instant monday_early = utc("2026-12-21 06:59:59");  // 07:59:59 local
    EXPECT_EQ(quillet::next_weekday_at(0, 8 * 3600, monday_early), utc("2026-12-21 07:00:00"));
    EXPECT_EQ(quillet::next_weekday_at(0, 8 * 3600, utc("2026-12-21 07:00:00")),
              utc("2026-12-28 07:00:00"));
    EXPECT_EQ(quillet::next_weekday_at(6, 8 * 3600, monday_early), utc("2026-12-27 07:00:00"));
    EXPECT_EQ(quillet::next_weekday_at(1, 0, monday_early), utc("2026-12-21 23:00:00"));
}

// ---------------------------------------------------------------------------
// parse_note

struct ParseCase {
    // The fields after confidence have defaults, so most cases give only text, body, type and
    // confidence and set the later ones by position or by designated initializer.
    const char* text;
    const char* body;
    NoteType type;
    float confidence;
    const char* time = nullptr;   // UTC; nullptr: none
    const char* rrule = nullptr;  // nullptr: none
    const char* now = "2026-12-17 09:30:00.250";  // Thursday 10:30 in Berlin
    const char* zone = "Europe/Berlin";
    const char* morning = "08:00";
};

// Every expected value is compared, including an absent time or rule, so a case that expects none
// fails if the parser finds one; confidence is compared exactly.
void check(const ParseCase& c) {
    SCOPED_TRACE(testing::Message() << "'" << c.text << "' at " << c.now << " " << c.zone);
    // The zone stays set for the whole parse, since local times such as tomorrow or the default
    // morning depend on it.
    ScopedTz tz(c.zone);
    const quillet::ParsedNote got = quillet::parse_note(c.text, c.morning, utc(c.now));
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.type, c.type) << got.type.debug_name();
    EXPECT_EQ(got.confidence, c.confidence);
    if (c.time == nullptr) {
        EXPECT_EQ(got.time, std::nullopt);
    } else {
        EXPECT_EQ(got.time, utc(c.time));
    }
    if (c.rrule == nullptr) {
        EXPECT_EQ(got.rrule, std::nullopt);
    } else {
        EXPECT_EQ(got.rrule, c.rrule);
    }
}

const NoteType TODO = NoteType::todo();
const NoteType REMINDER = NoteType::reminder();
const NoteType IDEA = NoteType::idea();
const NoteType NOTE = NoteType::note();
const NoteType QUESTION = NoteType::question();

TEST(ParseNote, PrefixesSetTheTypeAndConfidence) {
    // A prefix gives confidence 0.99, and its type wins over what the text suggests: note: every
    // day stays a NOTE although it yields a daily rule. rem: still reads tomorrow as 08:00 local,
    // which is 07:00 UTC.
    const ParseCase cases[] = {
        {"td: buy milk", "buy milk", TODO, 0.99f},
        {"REM:  call bob tomorrow", "call bob", REMINDER, 0.99f, "2026-12-18 07:00:00"},
        {"  idea:  a tiny desk lamp  ", "a tiny desk lamp", IDEA, 0.99f},
        {"q: why is the sky blue", "why is the sky blue", QUESTION, 0.99f},
        {"q:", "", QUESTION, 0.99f},
        {"note: every day", "every day", NOTE, 0.99f, nullptr,
         "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseNote, InfersTheTypeFromTheWorkingText) {
    const ParseCase cases[] = {
        {"call bob tomorrow", "call bob", REMINDER, 0.95f, "2026-12-18 07:00:00"},
        {"call bob", "call bob", TODO, 0.88f},
        {"buy", "buy", NOTE, 0.45f},
        {"we need to pick up the kids", "we need to pick up the kids", TODO, 0.88f},
        {"Review the PR", "Review the PR", TODO, 0.88f},
        {" fix the sink", "fix the sink", NOTE, 0.45f},  // the working text keeps its space
        {"dinner plans? ", "dinner plans?", NOTE, 0.45f},
        {"what if we moved it", "what if we moved it", NOTE, 0.45f},
        {"what if we moved it?", "what if we moved it?", QUESTION, 0.88f},
        {"how does this work", "how does this work", QUESTION, 0.88f},
        {"maybe paint the wall", "maybe paint the wall", IDEA, 0.84f},
        {"should we hire?", "should we hire?", IDEA, 0.84f},
        {"morning pages", "morning pages", NOTE, 0.45f},  // untimed: part of day stays
        {", , ,", ", , ,", NOTE, 0.45f},
        {"", "", NOTE, 0.45f},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseNote, ReadsRecurrences) {
    const ParseCase cases[] = {
        // The clock-time rule still reads "at 9am"; 09:00 has passed, so tomorrow.
        {"every day at 9am take pills", "take pills", REMINDER, 0.95f, "2026-12-18 08:00:00",
         "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0"},
        {"every day", "every day", REMINDER, 0.95f, nullptr,
         "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0"},
        {"every monday standup", "standup", REMINDER, 0.95f, "2026-12-21 07:00:00",
         "RRULE:FREQ=WEEKLY;BYDAY=MO;BYHOUR=8;BYMINUTE=0;BYSECOND=0"},
        {"every weekday evening gym", "gym", REMINDER, 0.95f, nullptr,
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=18;BYMINUTE=0;BYSECOND=0"},
        {"every weekday afternoon", "every weekday afternoon", REMINDER, 0.95f, nullptr,
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=14;BYMINUTE=0;BYSECOND=0"},
        {"every weekday morning", "every weekday morning", REMINDER, 0.95f, nullptr,
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=7;BYMINUTE=45;BYSECOND=0",
         "2026-12-17 09:30:00.250", "Europe/Berlin", "7:45"},
        // The clock rule does not look at the recurrence: Friday after 09:00 gives Saturday.
        {"every weekday at 9", "every weekday at 9", REMINDER, 0.95f, "2026-12-19 08:00:00",
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=9;BYMINUTE=0;BYSECOND=0",
         "2026-12-18 09:00:00"},
        {"every week", "every week", REMINDER, 0.95f, nullptr,
         "RRULE:FREQ=WEEKLY;BYDAY=TH;BYHOUR=8;BYMINUTE=0;BYSECOND=0"},
        {"bins out every week at 6:30pm", "bins out", REMINDER, 0.95f, "2026-12-17 17:30:00",
         "RRULE:FREQ=WEEKLY;BYDAY=TH;BYHOUR=18;BYMINUTE=30;BYSECOND=0"},
        // every_day comes before every_named_day.
        {"every friday and every day", "every friday and", REMINDER, 0.95f, nullptr,
         "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0"},
        {"water plants every day, morning", "water plants", REMINDER, 0.95f, nullptr,
         "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0"},
        {"every thursday at 10:30", "every thursday at 10:30", REMINDER, 0.95f,
         "2026-12-24 09:30:00", "RRULE:FREQ=WEEKLY;BYDAY=TH;BYHOUR=10;BYMINUTE=30;BYSECOND=0"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseNote, ReadsTimesInRuleOrder) {
    // The times follow from Berlin at UTC+1 and a now of Thursday 10:30:00.250 local. tomorrow at
    // 5pm lands today because 17:00 is still ahead, and offsets keep the 250 ms of now. Fuzzy
    // amounts read half an hour as 30 minutes, a couple as 2 and a few as 3. In ping ops in 10
    // minutes, then tomorrow, only the amount phrase sets the time and is cut. 12am is midnight,
    // so the next one is 23:00 UTC the same date.
    const ParseCase cases[] = {
        {"next monday", "next monday", REMINDER, 0.95f, "2026-12-21 07:00:00", nullptr,
         "2026-12-21 06:59:59"},
        {"next monday", "next monday", REMINDER, 0.95f, "2026-12-28 07:00:00", nullptr,
         "2026-12-21 07:00:00"},
        {"tomorrow at 5pm", "tomorrow", REMINDER, 0.95f, "2026-12-17 16:00:00"},
        {"tomorrow at 5pm", "tomorrow", REMINDER, 0.95f, "2026-12-18 16:00:00", nullptr,
         "2026-12-17 17:00:00"},
        {"next friday at 3", "next friday", REMINDER, 0.95f, "2026-12-18 02:00:00"},
        {"tomorrow afternoon", "tomorrow afternoon", REMINDER, 0.95f, "2026-12-18 13:00:00"},
        {"tomorrow evening", "tomorrow evening", REMINDER, 0.95f, "2026-12-18 17:00:00"},
        {"tomorrow morning", "tomorrow morning", REMINDER, 0.95f, "2026-12-18 07:00:00"},
        {"tonight", "tonight", REMINDER, 0.95f, "2026-12-18 20:00:00", nullptr,
         "2026-12-17 21:00:00"},
        {"tonight", "tonight", REMINDER, 0.95f, "2026-12-17 20:00:00", nullptr,
         "2026-12-17 19:59:59"},
        {"call mom this evening please", "call mom  please", REMINDER, 0.95f,
         "2026-12-17 20:00:00"},
        {"in 90 minutes", "in 90 minutes", REMINDER, 0.95f, "2026-12-17 11:00:00.250"},
        {"in 2 weeks", "in 2 weeks", REMINDER, 0.95f, "2026-12-31 09:30:00.250"},
        {"in half an hour", "in half an hour", REMINDER, 0.95f, "2026-12-17 10:00:00.250"},
        {"in a couple of hours", "in a couple of hours", REMINDER, 0.95f, "2026-12-17 11:30:00.250"},
        {"in a couple of minutes", "in a couple of minutes", REMINDER, 0.95f,
         "2026-12-17 09:32:00.250"},
        {"in a few hours", "in a few hours", REMINDER, 0.95f, "2026-12-17 12:30:00.250"},
        {"in an hour", "in an hour", REMINDER, 0.95f, "2026-12-17 10:30:00.250"},
        {"in a minute", "in a minute", REMINDER, 0.95f, "2026-12-17 09:31:00.250"},
        {"in 0 seconds", "in 0 seconds", REMINDER, 0.95f, "2026-12-17 09:30:00.250"},
        {"ping ops in 10 minutes, then tomorrow", "ping ops , then tomorrow", REMINDER, 0.95f,
         "2026-12-17 09:40:00.250"},
        {"at 12am", "at 12am", REMINDER, 0.95f, "2026-12-17 23:00:00"},
        {"at 12pm", "at 12pm", REMINDER, 0.95f, "2026-12-17 11:00:00"},
        {"at 13pm", "at 13pm", REMINDER, 0.95f, "2026-12-17 12:00:00"},
        {"at 25", "at 25", REMINDER, 0.95f, "2026-12-18 08:00:00"},
        {"at 7:75", "at 7:75", REMINDER, 0.95f, "2026-12-17 08:00:00", nullptr,
         "2026-12-17 06:00:00"},  // 09:00, not the default time, and still ahead
        {"at 0", "at 0", REMINDER, 0.95f, "2026-12-17 23:00:00"},
        {"tomorrow", "tomorrow", REMINDER, 0.95f, "2026-12-18 23:00:00", nullptr,
         "2026-12-17 20:00:00", "Asia/Tokyo"},  // already the 18th in Tokyo
        {"tomorrow", "tomorrow", REMINDER, 0.95f, "2026-12-18 08:00:00", nullptr,
         "2026-12-17 09:30:00.250", "UTC"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseNote, ReadsTheDefaultMorning) {
    const std::pair<const char*, const char*> cases[] = {
        {"7:30", "2026-12-18 06:30:00"},    {"07:30:15", "2026-12-18 06:30:00"},
        {"+7:+30", "2026-12-18 06:30:00"},  {"23:59", "2026-12-18 22:59:00"},
        {"7", "2026-12-18 07:00:00"},       {"25:00", "2026-12-18 07:00:00"},
        {"7:", "2026-12-18 07:00:00"},      {"seven:30", "2026-12-18 07:00:00"},
        {"7:60", "2026-12-18 07:00:00"},    {"-1:00", "2026-12-18 07:00:00"},
        {"\u0667:30", "2026-12-18 07:00:00"}, {"", "2026-12-18 07:00:00"},
    };
    for (const auto& [morning, time] : cases) {
        check({.text = "tomorrow", .body = "tomorrow", .type = REMINDER, .confidence = 0.95f,
               .time = time, .morning = morning});
    }
}

TEST(ParseNote, SettlesClockTimesThatDaylightSavingSkipsOrDoubles) {
    // at 2:30 asked at 01:15 local on 29 March gives 03:30 CEST, which is 01:30 UTC. in 1 day from
    // 12:00 CET on 28 March gives 13:00 CEST, the same UTC hour a day later.
    const ParseCase cases[] = {
        // 02:30 on 29 March does not exist in Berlin: 03:30 CEST.
        {"at 2:30", "at 2:30", REMINDER, 0.95f, "2026-03-29 01:30:00", nullptr,
         "2026-03-29 00:15:00"},
        {"tomorrow", "tomorrow", REMINDER, 0.95f, "2026-03-29 01:30:00", nullptr,
         "2026-03-28 11:00:00", "Europe/Berlin", "2:30"},
        {"every sunday at 2:30", "every sunday at 2:30", REMINDER, 0.95f, "2026-03-29 01:30:00",
         "RRULE:FREQ=WEEKLY;BYDAY=SU;BYHOUR=2;BYMINUTE=30;BYSECOND=0", "2026-03-28 11:00:00"},
        // 02:30 on 25 October happens twice: the earlier one.
        {"at 2:30", "at 2:30", REMINDER, 0.95f, "2026-10-25 00:30:00", nullptr,
         "2026-10-24 23:00:00"},
        // Offsets count seconds, not calendar days: a day across the change is 24 hours.
        {"in 1 day", "in 1 day", REMINDER, 0.95f, "2026-03-29 11:00:00", nullptr,
         "2026-03-28 11:00:00"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseNote, CutsPhrasesOutOfNonAsciiBodies) {
    // Cutting a phrase leaves the spaces on both sides, as in the double space before the cup, and
    // only the ends are trimmed; a lone invalid byte before the phrase survives as the body.
    const ParseCase cases[] = {
        {"appeler \u00C9lo\u00EFse at 5pm \u2615", "appeler \u00C9lo\u00EFse  \u2615", REMINDER,
         0.95f, "2026-12-17 16:00:00"},
        {"\u660E\u5929\u5F00\u4F1A tomorrow evening", "\u660E\u5929\u5F00\u4F1A", REMINDER, 0.95f,
         "2026-12-18 17:00:00"},
        {"\U0001F382\U0001F389 every friday at 7pm cake", "\U0001F382\U0001F389  cake", REMINDER,
         0.95f, "2026-12-18 18:00:00",
         "RRULE:FREQ=WEEKLY;BYDAY=FR;BYHOUR=19;BYMINUTE=0;BYSECOND=0"},
        {"r\u00E9union TONIGHT, caf\u00E9", "r\u00E9union , caf\u00E9", REMINDER, 0.95f,
         "2026-12-17 20:00:00"},
        {"\xC3 at 5pm", "\xC3", REMINDER, 0.95f, "2026-12-17 16:00:00"},
    };
    for (const auto& c : cases) check(c);
}

// Digits of other scripts match the patterns but do not read as numbers.
TEST(ParseNote, FallsBackOnNumbersInOtherScripts) {
    const ParseCase cases[] = {
        {"at \u0663", "at \u0663", REMINDER, 0.95f, "2026-12-17 08:00:00", nullptr,
         "2026-12-17 06:00:00"},  // hour 9
        {"in \u0663 hours", "in \u0663 hours", REMINDER, 0.95f, "2026-12-17 10:30:00.250"},
        {"every day at \u0967\u0966", "every day at \u0967\u0966", REMINDER, 0.95f,
         "2026-12-18 08:00:00", "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0"},
    };
    for (const auto& c : cases) check(c);
}

// A count past the signed 64-bit range reads as 1; one that fits but puts the time out
// of range gives no time from that phrase, and the later rules still get their turn.
TEST(ParseNote, NeverWrapsAroundOnHugeCounts) {
    const ParseCase cases[] = {
        {"in 99999999999999999999 days", "in 99999999999999999999 days", REMINDER, 0.95f,
         "2026-12-18 09:30:00.250"},
        {"in 9223372036854775807 seconds", "in 9223372036854775807 seconds", NOTE, 0.45f},
        {"in 15000 weeks", "in 15000 weeks", NOTE, 0.45f},  // fits as an offset, not as a time
        {"in 15000 weeks or tomorrow", "in 15000 weeks or", REMINDER, 0.95f,
         "2026-12-18 07:00:00"},
        {"in 5000 weeks", "in 5000 weeks", REMINDER, 0.95f, "2122-10-15 09:30:00.250"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseNote, PublicFormReadsTheClock) {
    ScopedTz tz("UTC");
    // The two-argument form reads the clock itself, so its result is bounded by readings taken
    // before and after the call, each plus one hour.
    const Instant before = quillet::now_utc();
    const auto got = quillet::parse_note("stretch in 1 hour", "08:00");
    const Instant after = quillet::now_utc();
    ASSERT_TRUE(got.time.has_value());
    EXPECT_GE(*got.time, before + std::chrono::hours(1));
    EXPECT_LE(*got.time, after + std::chrono::hours(1));
    EXPECT_EQ(got.body, "stretch");
}

}  // namespace
