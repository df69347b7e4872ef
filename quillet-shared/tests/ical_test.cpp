/*
 * Checks the calendar conversion in both directions. note_to_ics renders a Note as VCALENDAR text
 * with CR LF line ends, which the tests compare whole or line by line. parse_report_events pulls
 * UID and SUMMARY pairs out of a CalDAV REPORT reply, and each rejected block is checked through
 * the warnings logged under the calendar target. Helpers supply a fixed reminder note and a fixed
 * stamp, split output into content lines and collect warnings. Recurring cases set the process
 * time zone with ScopedTz and pass the output to expand_rrule, so the occurrences a calendar would
 * compute are compared as local wall times.
 */
#include <quillet/ical.hpp>
#include <quillet/log.hpp>

#include <support/rrule_expansion.hpp>
#include <support/temp_env.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::Field;

// Log target under which parse_report_events reports rejected blocks; warnings() reads only
// records of this target.
constexpr std::string_view calendar_target = "quillet_shared::calendar";

// Builds a UTC instant from a civil date plus an offset into that day, midnight by default; for
// example, at(d, 13h + 50min) is 13:50:00 UTC on d.
Instant at(year_month_day date, nanoseconds time_of_day = {}) { return sys_days{date} + time_of_day; }

// The worked example's note: a daily reminder to water the plants.
Note plants_note() {
    Note note;
    note.id = "7c41d09e2fa3";
    note.body = "water the plants; fern, ivy";
    note.type = NoteType::reminder();
    // 07:00 UTC, so under Berlin winter time (UTC+1) the worked example's DTSTART reads 08:00, the
    // rule's BYHOUR.
    note.time = at(2026y / 12 / 15, 7h);
    // Kept with its "RRULE:" prefix, because the tests expect note_to_ics to copy this value
    // verbatim as the rule line.
    note.rrule = "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0";
    // Becomes the source of DTSTART once time is reset, as the tests below show.
    note.created = at(2026y / 12 / 14, 13h + 50min);
    return note;
}

// Fixed DTSTAMP; the expected output shows 13:56:09Z, so the 999 ms are dropped, not rounded up.
const Instant stamp = at(2026y / 12 / 14, 13h + 56min + 9s + 999ms);

// The content lines of an object, split at CR LF; the text must end in CR LF.
std::vector<std::string> ics_lines(const std::string& text) {
    // Text after the last CR LF is never pushed by the loop below, so a missing final terminator
    // is flagged here instead of silently losing a line.
    EXPECT_TRUE(text.ends_with("\r\n"));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each pass takes the text up to the next CR LF and resumes two bytes past it, so CR and LF
    // never appear inside a returned line.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Returns the calendar-target messages in log order, and fails the test if any was logged at a
// level other than warn.
std::vector<std::string> warnings(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const log::Record& record : capture.of(calendar_target)) {
        EXPECT_EQ(record.level, log::Level::warn);
        out.push_back(record.message);
    }
    return out;
}

// Full expected object: SUMMARY escapes ';' and ','; DTSTART and DTEND are equal local times
// without Z because a rule is present; DTSTAMP is UTC with Z; DESCRIPTION carries the note type.
TEST(NoteToIcs, WorkedExampleByteForByte) {
    testing::ScopedTz tz("Europe/Berlin");  // 07:00Z is 08:00 there, the rule's hour
    const Note note = plants_note();
    EXPECT_EQ(note_to_ics(note, event_uid(note), stamp),
              "BEGIN:VCALENDAR\r\n"
              "VERSION:2.0\r\n"
              "PRODID:-//quillet//EN\r\n"
              "BEGIN:VEVENT\r\n"
              "UID:7c41d09e2fa3@quillet\r\n"
              "SUMMARY:water the plants\\; fern\\, ivy\r\n"
              "DTSTART:20261215T080000\r\n"
              "DTEND:20261215T080000\r\n"
              "DTSTAMP:20261214T135609Z\r\n"
              "DESCRIPTION:type=reminder\r\n"
              "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0\r\n"
              "END:VEVENT\r\n"
              "END:VCALENDAR\r\n");
}

// With time reset the start comes from created: 13:50 UTC is 08:50 in New York winter time
// (UTC-5). The snooze does not move it, and a rule without the "RRULE:" prefix is still written
// unchanged after DESCRIPTION.
TEST(NoteToIcs, StartFallsBackToCreatedAndTheRuleIsWrittenAsGiven) {
    testing::ScopedTz tz("America/New_York");
    Note note = plants_note();
    note.time.reset();
    note.snoozed_until = at(2027y / 1 / 1);  // never moves the event
    note.rrule = "FREQ=MONTHLY;BYMONTHDAY=14";  // no rule the reminders follow
    const std::vector<std::string> lines = ics_lines(note_to_ics(note, "u", stamp));
    // Twelve content lines of a rule-less event plus the rule line.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[6], "DTSTART:20261214T085000");
    EXPECT_EQ(lines[7], "DTEND:20261214T085000");
    EXPECT_EQ(lines[10], "FREQ=MONTHLY;BYMONTHDAY=14");

    // An empty rule still counts as present, so an empty content line fills the rule slot.
    note.rrule = "";
    EXPECT_EQ(ics_lines(note_to_ics(note, "u", stamp))[10], "");
    // Without a rule the start stays the exact UTC instant.
    note.rrule.reset();
    // Once rrule is reset the rule line is gone and the start switches to UTC with Z, so
    // END:VEVENT moves up into the slot the rule held.
    const std::vector<std::string> without_rule = ics_lines(note_to_ics(note, "u", stamp));
    ASSERT_EQ(without_rule.size(), 12u);
    EXPECT_EQ(without_rule[6], "DTSTART:20261214T135000Z");
    EXPECT_EQ(without_rule[7], "DTEND:20261214T135000Z");
    EXPECT_EQ(without_rule[10], "END:VEVENT");
}

// Each case starts in the week of a daylight-saving change in its zone; DTSTART must keep the
// typed local hour, and expansion must give the same wall time on both sides of the change.
TEST(NoteToIcs, RecurringEventsKeepTheTypedLocalHourAcrossDaylightSaving) {
    struct Case {
        std::string zone;
        local_days day;
        minutes time_of_day;
        std::string rrule;
        std::string start;                     // the DTSTART line
        std::vector<std::string> occurrences;  // local wall times, a daylight-saving change among them
    };
    const Case cases[] = {
        {"Europe/Berlin", local_days{2026y / 3 / 27}, 9h, "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0",
         "DTSTART:20260327T090000",
         {"2026-03-27 09:00", "2026-03-28 09:00", "2026-03-29 09:00", "2026-03-30 09:00"}},
        {"Europe/Berlin", local_days{2026y / 10 / 19}, 8h, "RRULE:FREQ=WEEKLY;BYDAY=MO;BYHOUR=8;BYMINUTE=0;BYSECOND=0",
         "DTSTART:20261019T080000", {"2026-10-19 08:00", "2026-10-26 08:00", "2026-11-02 08:00"}},
        {"Europe/Berlin", local_days{2026y / 3 / 27}, 18h,
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=18;BYMINUTE=0;BYSECOND=0", "DTSTART:20260327T180000",
         {"2026-03-27 18:00", "2026-03-30 18:00", "2026-03-31 18:00"}},
        {"America/New_York", local_days{2026y / 10 / 30}, 9h, "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0",
         "DTSTART:20261030T090000",
         {"2026-10-30 09:00", "2026-10-31 09:00", "2026-11-01 09:00", "2026-11-02 09:00"}},
        {"America/New_York", local_days{2026y / 3 / 2}, 8h, "RRULE:FREQ=WEEKLY;BYDAY=MO;BYHOUR=8;BYMINUTE=0;BYSECOND=0",
         "DTSTART:20260302T080000", {"2026-03-02 08:00", "2026-03-09 08:00", "2026-03-16 08:00"}},
        {"America/New_York", local_days{2026y / 3 / 6}, 7h + 45min,
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=7;BYMINUTE=45;BYSECOND=0", "DTSTART:20260306T074500",
         {"2026-03-06 07:45", "2026-03-09 07:45", "2026-03-10 07:45"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.rrule);
        testing::ScopedTz tz(c.zone);
        Note note = plants_note();
        // local_to_utc converts the wall time in the zone ScopedTz just set, so the stored UTC
        // offset differs before and after the change while the local hour stays fixed.
        note.time = local_to_utc(LocalTime{c.day} + c.time_of_day);
        note.rrule = c.rrule;
        const std::string ics = note_to_ics(note, event_uid(note), stamp);
        const std::vector<std::string> lines = ics_lines(ics);
        EXPECT_EQ(lines[6], c.start);
        // DTEND repeats DTSTART's value, giving events zero duration.
        EXPECT_EQ(lines[7], "DTEND:" + c.start.substr(std::string_view("DTSTART:").size()));
        EXPECT_EQ(lines[8], "DTSTAMP:20261214T135609Z");
        EXPECT_EQ(lines[10], c.rrule);
        // expand_rrule reads the produced text back and returns as many occurrences as the case
        // lists, formatted as local wall times in c.zone.
        EXPECT_EQ(testing::expand_rrule(ics, c.zone, static_cast<int>(c.occurrences.size())), c.occurrences);
    }
}

// "every day water plants" has a rule and no time: a start at the creation minute would
// be one more occurrence to every calendar that counts DTSTART.
TEST(NoteToIcs, ARuleWithoutATimeStartsAtItsFirstOccurrenceFromCreation) {
    struct Case {
        std::string zone;
        LocalTime created;
        std::string rrule;
        std::string start;                     // the DTSTART value
        std::vector<std::string> occurrences;  // local wall times
    };
    // Creation times are offsets from this one day: 01:08:20 in Berlin is before the 08:00
    // occurrence, so DTSTART is that morning, while 09:30 is after it and moves DTSTART to the
    // next day.
    const local_days wednesday{2026y / 12 / 16};
    const Case cases[] = {
        {"Europe/Berlin", wednesday + 1h + 8min + 20s, "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0",
         "20261216T080000", {"2026-12-16 08:00", "2026-12-17 08:00", "2026-12-18 08:00"}},
        {"Europe/Berlin", wednesday + 9h + 30min, "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0",
         "20261217T080000", {"2026-12-17 08:00", "2026-12-18 08:00"}},
        // A rule without its hour and minute takes them from the default morning.
        {"Europe/Berlin", wednesday + 1h + 8min + 20s, "RRULE:FREQ=DAILY", "20261216T080000",
         {"2026-12-16 08:00", "2026-12-17 08:00"}},
        // Created on the occurrence itself: that one counts.
        {"Europe/Berlin", wednesday + 8h, "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0", "20261216T080000",
         {"2026-12-16 08:00", "2026-12-17 08:00"}},
        {"Europe/Berlin", wednesday + 8h + 1ns, "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0", "20261217T080000",
         {"2026-12-17 08:00", "2026-12-18 08:00"}},
        {"America/New_York", wednesday + 23h, "RRULE:FREQ=WEEKLY;BYDAY=MO;BYHOUR=7;BYMINUTE=30;BYSECOND=0",
         "20261221T073000", {"2026-12-21 07:30", "2026-12-28 07:30"}},
        {"America/New_York", local_days{2026y / 12 / 18} + 19h,
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=18;BYMINUTE=0;BYSECOND=0", "20261221T180000",
         {"2026-12-21 18:00", "2026-12-22 18:00"}},
        // The wall time the rule names, also on the night a daylight-saving gap skips it.
        {"Europe/Berlin", local_days{2026y / 3 / 29} + 10min, "RRULE:FREQ=DAILY;BYHOUR=2;BYMINUTE=30;BYSECOND=0",
         "20260329T023000", {"2026-03-29 02:30", "2026-03-30 02:30"}},
    };
    // The expected start is the first occurrence at or after created. An exact 08:00 creation
    // keeps that day, while one nanosecond later pushes it a day. Weekly rules move to the next
    // matching weekday, so a Friday 19:00 creation with a weekday 18:00 rule lands on Monday.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.rrule + " " + c.start);
        testing::ScopedTz tz(c.zone);
        Note note = plants_note();
        // Clearing time forces the start to be derived from created and the rule.
        note.time.reset();
        note.created = local_to_utc(c.created);
        note.rrule = c.rrule;
        const std::string ics = note_to_ics(note, event_uid(note), stamp);
        const std::vector<std::string> lines = ics_lines(ics);
        EXPECT_EQ(lines[6], "DTSTART:" + c.start);
        EXPECT_EQ(lines[7], "DTEND:" + c.start);
        EXPECT_EQ(lines[10], c.rrule);
        EXPECT_EQ(testing::expand_rrule(ics, c.zone, static_cast<int>(c.occurrences.size())), c.occurrences);
    }
}

// The tag name goes through the same text escaping as SUMMARY, so ',' and ';' each get a
// backslash.
TEST(NoteToIcs, TagTypeIsEscapedInTheDescription) {
    Note note = plants_note();
    note.type = NoteType::tag("groceries");
    EXPECT_EQ(ics_lines(note_to_ics(note, "u", stamp))[9], "DESCRIPTION:type=groceries");
    note.type = NoteType::tag("a,b;c");
    EXPECT_EQ(ics_lines(note_to_ics(note, "u", stamp))[9], "DESCRIPTION:type=a\\,b\\;c");
}

// A 72-byte UID plus ";x" gives a line over 75 bytes, yet the test expects it unfolded and with
// ';' left bare, unlike SUMMARY.
TEST(NoteToIcs, UidLineIsNeitherEscapedNorFolded) {
    const std::string long_uid(72, 'u');
    const std::vector<std::string> lines = ics_lines(note_to_ics(plants_note(), long_uid + ";x", stamp));
    EXPECT_EQ(lines[4], "UID:" + long_uid + ";x");
    EXPECT_GT(lines[4].size(), 75u);
}

// event_uid returns caldav_uid whenever it is set, even to an empty string, and otherwise the note
// id with "@quillet" appended; note_to_ics writes whatever uid it is handed.
TEST(EventUid, CaldavUidWinsEvenWhenEmpty) {
    Note note = plants_note();
    EXPECT_EQ(event_uid(note), "7c41d09e2fa3@quillet");
    note.caldav_uid = "plants-daily";
    EXPECT_EQ(event_uid(note), "plants-daily");
    EXPECT_EQ(ics_lines(note_to_ics(note, event_uid(note), stamp))[4], "UID:plants-daily");
    note.caldav_uid = "";
    EXPECT_EQ(event_uid(note), "");
    EXPECT_EQ(ics_lines(note_to_ics(note, event_uid(note), stamp))[4], "UID:");
}

// Backslash, ';' and ',' get a backslash. CR LF, a lone LF and a lone CR each become a backslash
// followed by n, so "\r\r\n" gives two of them. Tabs and double quotes pass through.
TEST(EscapeIcsText, Cases) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\b", "a\\\\b"},
        {"x;y,z", "x\\;y\\,z"},
        {"\\;", "\\\\\\;"},  // an added backslash is never doubled
        {"one\r\ntwo\nthree", "one\\ntwo\\nthree"},
        {"lone\rCR\r\r\n", "lone\\nCR\\n\\n"},  // a CR never reaches the line raw
        {"tab\there: \"quoted\"", "tab\there: \"quoted\""},
        {"", ""},
    };
    // The input is streamed after a failure so the failing case can be told apart.
    for (const auto& [input, expected] : cases) EXPECT_EQ(escape_ics_text(input), expected) << input;
}

// The first physical line holds up to 75 bytes, and each continuation starts with a space and
// holds 74 more. So 75+74+74+74+3 bytes fold into five pieces.
TEST(FoldIcsLine, CutsIntoPiecesOfAtMost75Bytes) {
    const std::string s75(75, 'a');
    EXPECT_EQ(fold_ics_line(s75), s75);
    EXPECT_EQ(fold_ics_line(s75 + "b"), s75 + "\r\n b");

    const std::string s300 = std::string(75, 'a') + std::string(74, 'b') + std::string(74, 'c') +
                             std::string(74, 'd') + "eee";
    EXPECT_EQ(fold_ics_line(s300), std::string(75, 'a') + "\r\n " + std::string(74, 'b') + "\r\n " +
                                       std::string(74, 'c') + "\r\n " + std::string(74, 'd') + "\r\n eee");
}

// When the 75-byte limit would cut a multibyte UTF-8 sequence, the break moves back to the
// sequence's first byte, making that piece shorter.
TEST(FoldIcsLine, NeverSplitsAUtf8Character) {
    // "é" (C3 A9) would take the 75th and 76th bytes.
    const std::string line = std::string(74, 'a') + "\xC3\xA9" + "z";
    EXPECT_EQ(fold_ics_line(line), std::string(74, 'a') + "\r\n \xC3\xA9z");

    // A later piece: the limit of 74 bytes after the space falls inside a 3-byte character.
    const std::string later = std::string(75, 'a') + std::string(73, 'b') + "\xE2\x82\xAC" + "c";
    // The space plus 73 b's leaves room for only one more byte, so the 3-byte character cannot fit
    // and starts the next piece.
    EXPECT_EQ(fold_ics_line(later), std::string(75, 'a') + "\r\n " + std::string(73, 'b') + "\r\n \xE2\x82\xAC" "c");

    // Through note_to_ics: each physical line holds at most 75 bytes.
    Note note = plants_note();
    // A 300-byte body forces SUMMARY to fold; ics_lines splits at every CR LF, so each
    // continuation is measured as its own physical line.
    note.body = std::string(300, 'x');
    for (const std::string& physical : ics_lines(note_to_ics(note, "u", stamp)))
        EXPECT_LE(physical.size(), 75u);
}

// The recorded reply holds several VCALENDAR blocks. Events come out in document order with
// SUMMARY kept as raw text, with escapes and XML entities left undecoded, and a missing UID or
// SUMMARY gives an empty string.
TEST(ParseReportEvents, ReadsEveryEventOfEveryBlockInReplyOrder) {
    log::Capture capture;
    const std::string reply = testing::read_file(QUILLET_TEST_DATA "/calendar/two_calendars.xml");
    ASSERT_FALSE(reply.empty());
    EXPECT_THAT(parse_report_events(reply),
                ElementsAre(CalDavEvent{"7c41d09e2fa3@quillet", "water the plants\\; fern\\, ivy"},
                            CalDavEvent{"first", "Tom &amp; Jerry"},
                            CalDavEvent{"", "a folded summary that goes on"},
                            CalDavEvent{"third", ""}));
    // A clean reply logs nothing under the calendar target.
    EXPECT_THAT(warnings(capture), ::testing::IsEmpty());
}

// No event survives. After each failure the reader restarts at the next line, and each of those
// lines fails to start a calendar, so there is one missing-header warning per line.
TEST(ParseReportEvents, EscapedCarriageReturnsAreRejectedLineByLine) {
    log::Capture capture;
    const std::string reply = testing::read_file(QUILLET_TEST_DATA "/calendar/escaped_carriage_returns.xml");
    ASSERT_FALSE(reply.empty());
    EXPECT_THAT(parse_report_events(reply), ::testing::IsEmpty());
    const std::vector<std::string> lines = warnings(capture);
    EXPECT_EQ(lines.size(), 9u);  // one per content line of the block
    EXPECT_THAT(lines, Each(std::string("CalDAV: failed to parse VCALENDAR block: missing header")));
}

TEST(ParseReportEvents, BlockBoundaries) {
    // A complete one-event block with no CR LF after END:VCALENDAR, appended to other replies to
    // show what still gets through.
    const std::string good = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:good\r\nEND:VEVENT\r\nEND:VCALENDAR";
    struct Case {
        std::string reply;
        std::vector<CalDavEvent> events;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"<multistatus/>", {}, {}},
        {"", {}, {}},
        // An unclosed block ends the scan; the blocks before it still count.
        {good + "<x/>BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:lost\r\nEND:VEVENT\r\n", {{"good", ""}}, {}},
        // A value holding the end marker cuts its block short there.
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:see END:VCALENDAR\r\nEND:VEVENT\r\nEND:VCALENDAR" + good,
         {{"good", ""}},
         {"incomplete object"}},
        // A calendar without events adds nothing and is no failure.
        {"BEGIN:VCALENDAR\r\nX-A:1\r\nEND:VCALENDAR", {}, {}},
    };
    // A fresh capture per case keeps warnings from one reply out of the next.
    for (const Case& c : cases) {
        log::Capture capture;
        EXPECT_EQ(parse_report_events(c.reply), c.events) << c.reply;
        std::vector<std::string> expected;
        for (const std::string& text : c.warnings)
            expected.push_back("CalDAV: failed to parse VCALENDAR block: " + text);
        EXPECT_EQ(warnings(capture), expected) << c.reply;
    }
}

TEST(ParseReportEvents, ReaderErrorTexts) {
    // Each block holds one bad line inside an event; after a failure the reader goes on
    // with the next line, which no longer starts a calendar.
    const auto block = [](std::string bad) {
        return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n" + bad + "\r\nEND:VEVENT\r\nEND:VCALENDAR";
    };
    // Message logged for each following line that is tried as a new block and does not start a
    // calendar.
    const std::string rest_rejected = "missing header";
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"BEGIN:VCALENDAR;X=1\r\nEND:VCALENDAR", {rest_rejected, rest_rejected}},
        {"BEGIN:VCALENDAR \r\nEND:VCALENDAR", {rest_rejected, rest_rejected}},
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR", {"incomplete object"}},
        {block("BEGIN:VEVENT"), {"invalid component", rest_rejected, rest_rejected}},
        {block(":value"), {"property error: Line 4: Missing property name.", rest_rejected, rest_rejected}},
        {block("SUMMARY;CN=\"open:x"), {"property error: Line 4: Missing a closing quote.", rest_rejected, rest_rejected}},
        {block("SUMMARY"), {"property error: Line 4: Missing a \":\" delimiter.", rest_rejected, rest_rejected}},
        {block("SUMMARY;LANGUAGE:x"), {"property error: Line 4: Missing a \"=\" delimiter.", rest_rejected, rest_rejected}},
        {block("SUMMARY;"), {"property error: Line 4: Missing content after \";\".", rest_rejected, rest_rejected}},
        {block("SUMMARY;LANGUAGE="), {"property error: Line 4: Missing content after \"=\".", rest_rejected, rest_rejected}},
        {block("SUMMARY;=en:x"), {"property error: Line 4: Missing a parameter key.", rest_rejected, rest_rejected}},
        // A folded line is numbered by its first physical line.
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY;CN=\"a\r\n b:c\r\n\tX\r\n:oops\r\nEND:VEVENT\r\nEND:VCALENDAR",
         {"property error: Line 3: Missing a closing quote.", "property error: Line 6: Missing property name.",
          rest_rejected, rest_rejected}},
    };
    for (const auto& [reply, expected] : cases) {
        log::Capture capture;
        EXPECT_THAT(parse_report_events(reply), ::testing::IsEmpty()) << reply;
        std::vector<std::string> lines;
        for (const std::string& text : expected) lines.push_back("CalDAV: failed to parse VCALENDAR block: " + text);
        EXPECT_EQ(warnings(capture), lines) << reply;
    }
}

// Bare LF line ends are accepted. A quoted parameter value may hold ':', ';' and ',' without
// ending the parameter, and the value is what follows the first unquoted colon. UIDs inside
// X-THING and VJOURNAL components are ignored.
TEST(ParseReportEvents, QuotedParametersAndOtherComponents) {
    const std::string reply =
        "BEGIN:VCALENDAR\nBEGIN:X-THING\nUID:not-an-event\nEND:X-THING\n"
        "BEGIN:VEVENT\nUID;X-A=\"a:b;c,d\",e:the-uid\nSUMMARY:one: two\nEND:VEVENT\n"
        "BEGIN:VJOURNAL\nUID:journal\nEND:VJOURNAL\nEND:VCALENDAR";
    EXPECT_THAT(parse_report_events(reply), ElementsAre(CalDavEvent{"the-uid", "one: two"}));
}

}  // namespace
}  // namespace quillet
