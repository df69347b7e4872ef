// The reminder command up to the point where it would open its window.
#include "harness.hpp"
#include "support/http_server.hpp"
#include "support/small_disk.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace fs = std::filesystem;
using quillet::e2e::note_line;
using quillet::e2e::run;
using quillet::e2e::utc_text;
using quillet::testing::read_file;

namespace {


struct FireDesk {
    quillet::testing::TempHome home;
    quillet::testing::TempDir bin;
    fs::path notes = home.data() / "quillet" / "notes.jsonl";

    FireDesk() { fs::create_directories(notes.parent_path()); }
    void write_notes(const std::string& text) { std::ofstream(notes) << text; }
    // Run as the timer would, inside the unit `running_in`, with no display.
    quillet::e2e::RunResult fire(const std::string& id, int timer_status = 0,
                                 const std::optional<std::string>& running_in = std::nullopt,
                                 quillet::e2e::Env extra = {}) {
        quillet::e2e::Env env = quillet::e2e::fake_systemd_run(bin.str(), running_in);
        env.insert(env.end(), {{"QUILLET_BIN", "/bin/true"},
                               {"FAKE_SYSTEMD_RUN_EXIT", std::to_string(timer_status)},
                               {"WAYLAND_DISPLAY", "/nonexistent/wayland"},
                               {"DISPLAY", std::nullopt}});
        env.insert(env.end(), extra.begin(), extra.end());
        return run({"fire", id}, {.env = env});
    }
};

}  // namespace

TEST(Fire, AnUnknownIdentifierIsLoggedAndEndsWell) {
    FireDesk desk;
    desk.write_notes(note_line("aaaaaaaaaaaa", "2026-01-01T00:00:00Z", std::nullopt) + "\n");
    const auto result = desk.fire("AAAAAAAAAAAA");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("ERROR quillet: note AAAAAAAAAAAA not found"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

// A laptop asleep over a series' occurrence runs the elapsed timer at resume: the late
// occurrence is not shown, but the series goes on from the next one, with its timer and
// its snooze cleared (a stale snooze would make the next occurrence count as missed too).
// A one-off reminder has no next occurrence and stays as it was.
TEST(Fire, AMissedOccurrenceShowsNothingAndMovesTheSeriesOn) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto due = floor<minutes>(now - hours(2));  // 120 to 121 minutes late
    const auto due_day = floor<days>(due);
    const hh_mm_ss clock{due - due_day};
    const std::string at = fmt::format("BYHOUR={};BYMINUTE={};BYSECOND=0", clock.hours().count(), clock.minutes().count());
    constexpr std::string_view day_codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    const std::string due_code(day_codes[weekday(due_day).c_encoding()]);
    auto snoozed = [](std::string line, system_clock::time_point until) {
        return line.replace(line.find("\"snoozed_until\":null"), 20, "\"snoozed_until\":\"" + utc_text(until) + "\"");
    };
    const struct {
        const char* name;
        std::string line;
        std::optional<system_clock::time_point> moved_to;  // none: the file stays as it is
        bool requested;
    } rows[] = {
        {"daily", note_line("aaaaaaaaaaaa", utc_text(due), "RRULE:FREQ=DAILY;" + at), due + days(1), true},
        {"weekly", note_line("aaaaaaaaaaaa", utc_text(due), "RRULE:FREQ=WEEKLY;BYDAY=" + due_code + ";" + at),
         due + days(7), true},
        // The series moved on when the occurrence fired; its snooze is what came late,
        // and the next occurrence's timer is already waiting.
        {"snoozed", snoozed(note_line("aaaaaaaaaaaa", utc_text(due + days(1)), "RRULE:FREQ=DAILY;" + at), now - hours(2)),
         due + days(1), false},
        {"one-off", note_line("aaaaaaaaaaaa", utc_text(due), std::nullopt), std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FireDesk desk;
        desk.write_notes(row.line + "\n");
        const auto result = desk.fire("aaaaaaaaaaaa", 0, std::nullopt, {{"TZ", "UTC"}});
        // No window: without a display a window would end the command with an error.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("INFO quillet_shared::scheduler: reminder aaaaaaaaaaaa missed (12"), std::string::npos)
            << result.out;
        const std::string stored = read_file(desk.notes);
        const std::string requests = read_file(desk.bin.path() / "systemd-run.args");
        if (!row.moved_to) {
            EXPECT_EQ(stored, row.line + "\n");
        } else {
            EXPECT_NE(stored.find("\"time\":\"" + utc_text(*row.moved_to) + "\""), std::string::npos) << stored;
            EXPECT_NE(stored.find("\"snoozed_until\":null"), std::string::npos) << stored;
        }
        if (row.requested) {
            std::string stamp = utc_text(*row.moved_to);  // 2026-12-15T07:00:00Z
            stamp = fmt::format("OnCalendar={} {} UTC", stamp.substr(0, 10), stamp.substr(11, 8));
            EXPECT_NE(requests.find("\n" + stamp + "\n"), std::string::npos) << requests;
            EXPECT_NE(result.out.find("scheduled reminder aaaaaaaaaaaa at "), std::string::npos) << result.out;
        } else {
            EXPECT_EQ(requests, "");
        }
    }
}

// A timer that fires before its note is due (one left over from before the series moved
// on, or from before a snooze to later) finds nothing to show and changes nothing: a
// series is not moved back to today, and no timer is asked for.
TEST(Fire, AnEarlyFireShowsAndChangesNothing) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ahead = floor<minutes>(now + hours(2));
    const hh_mm_ss clock{ahead - floor<days>(ahead)};
    const std::string daily =
        fmt::format("RRULE:FREQ=DAILY;BYHOUR={};BYMINUTE={};BYSECOND=0", clock.hours().count(), clock.minutes().count());
    std::string snoozed = note_line("aaaaaaaaaaaa", utc_text(now - minutes(30)), std::nullopt);
    snoozed.replace(snoozed.find("\"snoozed_until\":null"), 20, "\"snoozed_until\":\"" + utc_text(ahead) + "\"");
    const struct {
        const char* name;
        std::string line;
        system_clock::time_point due;
    } rows[] = {
        {"a series due tomorrow", note_line("aaaaaaaaaaaa", utc_text(ahead + days(1)), daily), ahead + days(1)},
        {"a one-off snoozed to later", snoozed, ahead},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FireDesk desk;
        desk.write_notes(row.line + "\n");
        const auto result = desk.fire("aaaaaaaaaaaa", 0, std::nullopt, {{"TZ", "UTC"}});
        // No window: without a display a window would end the command with an error.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        std::string stamp = utc_text(row.due);
        stamp = fmt::format("{} {} UTC", stamp.substr(0, 10), stamp.substr(11, 8));
        EXPECT_NE(result.out.find("INFO quillet_shared::scheduler: reminder aaaaaaaaaaaa is not due until " + stamp +
                                  "; nothing to show"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(read_file(desk.notes), row.line + "\n");
        EXPECT_FALSE(fs::exists(desk.bin.path() / "systemd-run.args"));
    }
}

// Two timers of a series elapsed while the machine slept, a snooze's and the series'
// own, and both run at resume: the first moves the series on, the second then finds it
// not due and leaves it so.
TEST(Fire, TheSecondOfTwoElapsedTimersFindsTheSeriesMovedOn) {
    using namespace std::chrono;
    FireDesk desk;
    const auto due = floor<minutes>(system_clock::now() - hours(2));
    const hh_mm_ss clock{due - floor<days>(due)};
    std::string line = note_line(
        "aaaaaaaaaaaa", utc_text(due),
        fmt::format("RRULE:FREQ=DAILY;BYHOUR={};BYMINUTE={};BYSECOND=0", clock.hours().count(), clock.minutes().count()));
    line.replace(line.find("\"snoozed_until\":null"), 20, "\"snoozed_until\":\"" + utc_text(due + minutes(15)) + "\"");
    desk.write_notes(line + "\n");
    const auto first = desk.fire("aaaaaaaaaaaa", 0, std::nullopt, {{"TZ", "UTC"}});
    EXPECT_EQ(first.status, 0);
    const std::string moved = read_file(desk.notes);
    EXPECT_NE(moved.find("\"time\":\"" + utc_text(due + days(1)) + "\""), std::string::npos) << moved;
    const std::string requested = read_file(desk.bin.path() / "systemd-run.args");
    EXPECT_NE(requested, "");

    const auto second = desk.fire("aaaaaaaaaaaa", 0, std::nullopt, {{"TZ", "UTC"}});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_NE(second.out.find("reminder aaaaaaaaaaaa is not due until "), std::string::npos) << second.out;
    EXPECT_EQ(read_file(desk.notes), moved);
    EXPECT_EQ(read_file(desk.bin.path() / "systemd-run.args"), requested);
}

// The fired timer's unit stays loaded while `fire` runs in its service, and systemd
// refuses a new unit of a loaded name: the re-arm needs a name of its own. Without a
// display the command then ends with the error, after the upload of the moved-on note.
TEST(Fire, ADailyNoteReArmsFromInsideItsOwnTimerAndFailsOnlyForTheDisplay) {
    FireDesk desk;
    quillet::testing::HttpServer caldav;
    caldav.set_handler([](const quillet::testing::HttpExchange&) {
        return quillet::testing::HttpReply::with(201).after(std::chrono::milliseconds(1500));
    });
    fs::create_directories(desk.home.config() / "quillet");
    std::ofstream(desk.home.config() / "quillet" / "quillet.toml")
        << fmt::format("[calendar]\nenabled = true\nurl = \"{}/cal/\"\n", caldav.url());
    const auto now = std::chrono::system_clock::now();
    const auto due = std::chrono::floor<std::chrono::seconds>(now);
    desk.write_notes(note_line("cccccccccccc", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") + "\n");
    // Both the old single name and the one for this occurrence stand for the fired timer.
    for (const std::string& unit : {std::string("quillet-reminder-cccccccccccc"),
                                   fmt::format("quillet-reminder-cccccccccccc-{}", due.time_since_epoch().count())}) {
        SCOPED_TRACE(unit);
        const auto result = desk.fire("cccccccccccc", 0, unit);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error: cannot open display\n");
        EXPECT_NE(result.out.find("scheduled reminder cccccccccccc at "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("CalDAV: pushed note cccccccccccc"), std::string::npos) << result.out;
        desk.write_notes(note_line("cccccccccccc", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") + "\n");
        fs::remove(desk.bin.path() / "systemd-run.loaded");
    }
    const std::string requests = read_file(desk.bin.path() / "systemd-run.args");
    EXPECT_NE(requests.find("\nquillet-reminder-cccccccccccc-"), std::string::npos) << requests;
}

// A snooze of a series fires after the series has moved on: the next occurrence is the
// stored time, and its timer is already waiting under its name.
TEST(Fire, ASnoozedOccurrenceOfASeriesLeavesTheWaitingTimerAlone) {
    using namespace std::chrono;
    FireDesk desk;
    const auto now = system_clock::now();
    const auto today = floor<days>(now);
    const auto next = now < today + hours(8) ? today + hours(8) : today + days(1) + hours(8);
    std::string line = note_line("ffffffffffff", utc_text(next), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0");
    line.replace(line.find("\"snoozed_until\":null"), 20, "\"snoozed_until\":\"" + utc_text(now) + "\"");
    desk.write_notes(line + "\n");
    desk.bin.write("systemd-run.loaded", fmt::format("quillet-reminder-ffffffffffff-{}\n",
                                                     floor<seconds>(next).time_since_epoch().count()));

    const auto result = desk.fire("ffffffffffff", 0, "quillet-reminder-ffffffffffff-snoozed", {{"TZ", "UTC"}});

    EXPECT_EQ(result.err, "Error: cannot open display\n");
    EXPECT_FALSE(fs::exists(desk.bin.path() / "systemd-run.args"));
    const std::string stored = read_file(desk.notes);
    EXPECT_NE(stored.find("\"time\":\"" + utc_text(next) + "\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"snoozed_until\":null"), std::string::npos) << stored;
}

// A hand-edited identifier that systemd would not take in a unit name still gets its
// timer, and when the timer cannot be made, the error names it on one line.
TEST(Fire, AnOddIdentifierGetsItsTimerAndCannotForgeAnErrorLine) {
    FireDesk desk;
    const std::string id = "x\nERROR forged line";
    const auto now = std::chrono::system_clock::now();
    desk.write_notes(note_line(id, utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") + "\n");
    const auto armed = desk.fire(id);
    EXPECT_EQ(armed.err, "Error: cannot open display\n");  // the window, after the timer
    EXPECT_NE(read_file(desk.bin.path() / "systemd-run.args").find("\nquillet-reminder-x\\x0aERROR\\x20forged\\x20line-"),
              std::string::npos);

    FireDesk other;
    other.write_notes(note_line(id, utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") + "\n");
    const auto failed = other.fire(id, /*timer_status=*/1);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Error: systemd-run failed for reminder x\\nERROR forged line\n");
}

// A timer that cannot be made even when asked again leaves the series on the occurrence
// that fired: a stored time moved on without its timer would never fire. The reminder
// itself is still shown (here as far as the missing display).
TEST(Fire, AFailedTimerForTheNextOccurrenceEndsWithAnError) {
    FireDesk desk;
    const auto now = std::chrono::system_clock::now();
    const std::string line = note_line("cccccccccccc", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0");
    desk.write_notes(line + "\n");
    const auto result = desk.fire("cccccccccccc", /*timer_status=*/1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: systemd-run failed for reminder cccccccccccc\n");
    EXPECT_NE(result.out.find("ERROR quillet: reminder cccccccccccc not moved on to its next occurrence: systemd-run "
                              "failed for reminder cccccccccccc"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("ERROR quillet: cannot open display"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(desk.notes), line + "\n");
}

// A user manager that times out once: the request is made again, and the series moves
// on with its timer.
TEST(Fire, ATimerRequestThatFailsOnceIsMadeAgain) {
    FireDesk desk;
    const auto now = std::chrono::system_clock::now();
    desk.write_notes(note_line("cccccccccccc", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") + "\n");
    const std::string failures = desk.bin.write("failures", "1\n");
    const auto result = desk.fire("cccccccccccc", 0, std::nullopt, {{"FAKE_SYSTEMD_RUN_FAILURES", failures}});
    EXPECT_EQ(result.err, "Failed to start transient timer unit: Connection timed out\nError: cannot open display\n");
    EXPECT_NE(result.out.find("scheduled reminder cccccccccccc at "), std::string::npos) << result.out;
    EXPECT_EQ(read_file(desk.notes).find(utc_text(now)), std::string::npos);  // moved on
}

// A full disk cannot take the series' move: its timer is asked for all the same, no
// notes.tmp is left, and the fire at that next occurrence, which finds the stored time
// a day old, shows it rather than taking it for a missed one, and moves the series on.
TEST(Fire, ASeriesWhoseMoveCannotBeStoredKeepsItsTimerAndFiresAgain) {
    using namespace std::chrono;
    FireDesk desk;
    const auto now = floor<seconds>(system_clock::now());
    const auto occurrence = floor<minutes>(now);
    const hh_mm_ss clock{occurrence - floor<days>(occurrence)};
    const std::string rule =
        fmt::format("RRULE:FREQ=DAILY;BYHOUR={};BYMINUTE={};BYSECOND=0", clock.hours().count(), clock.minutes().count());
    const std::string line = note_line("dddddddddddd", utc_text(occurrence), rule);
    std::string error;
    quillet::testing::SmallDisk disk(desk.notes.parent_path(), 64 << 10, error);
    ASSERT_EQ(error, "") << "cannot mount a small disk";
    desk.write_notes(line + "\n");
    disk.fill();

    const auto full = desk.fire("dddddddddddd", 0, std::nullopt, {{"TZ", "UTC"}});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Error: No space left on device (os error 28)\n");
    const std::string requests = read_file(desk.bin.path() / "systemd-run.args");
    const std::string next = utc_text(occurrence + days(1));
    EXPECT_NE(requests.find(fmt::format("\nOnCalendar={} {} UTC\n", next.substr(0, 10), next.substr(11, 8))),
              std::string::npos)
        << requests;
    EXPECT_NE(full.out.find("ERROR quillet: cannot open display"), std::string::npos) << full.out;  // still shown
    EXPECT_EQ(read_file(desk.notes), line + "\n");
    EXPECT_FALSE(fs::exists(desk.notes.parent_path() / "notes.tmp"));

    // A day later that timer fires, from inside its own unit; the stored time is the
    // occurrence before.
    disk.free_up();
    fs::remove(desk.bin.path() / "systemd-run.loaded");
    const std::string stale = note_line("dddddddddddd", utc_text(occurrence - days(1)), rule);
    desk.write_notes(stale + "\n");
    const auto later = desk.fire("dddddddddddd", 0,
                                 fmt::format("quillet-reminder-dddddddddddd-{}", occurrence.time_since_epoch().count()),
                                 {{"TZ", "UTC"}});
    EXPECT_EQ(later.err, "Error: cannot open display\n") << later.out;  // shown, not missed
    EXPECT_EQ(later.out.find("missed"), std::string::npos) << later.out;
    EXPECT_NE(read_file(desk.notes).find("\"time\":\"" + next + "\""), std::string::npos) << read_file(desk.notes);
}

// An editor's byte-order mark before the first note hides it from no command.
TEST(Fire, AByteOrderMarkBeforeTheNoteHidesItFromNoCommand) {
    FireDesk desk;
    const auto now = std::chrono::system_clock::now();
    desk.write_notes("\xEF\xBB\xBF" + note_line("cccccccccccc", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") +
                     "\n" + note_line("eeeeeeeeeeee", utc_text(now), std::nullopt) + "\n");
    const auto status = run({"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("notes: 2"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("malformed"), std::string::npos) << status.out;
    const auto fired = desk.fire("cccccccccccc");
    EXPECT_EQ(fired.err, "Error: cannot open display\n");
    EXPECT_NE(fired.out.find("scheduled reminder cccccccccccc at "), std::string::npos) << fired.out;
    const std::string stored = read_file(desk.notes);
    EXPECT_TRUE(stored.starts_with("\xEF\xBB\xBF{\"id\":\"cccccccccccc\"")) << stored;
}

// A hand-edited line in another encoding costs only that line: the series beside it
// fires, moves on and finds the line where it was.
TEST(Fire, ALineThatIsNotUtf8StopsNoOtherReminder) {
    FireDesk desk;
    const auto now = std::chrono::system_clock::now();
    const std::string edited = "caf\xE9 au lait";
    desk.write_notes(edited + "\n" + note_line("cccccccccccc", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") + "\n");
    const auto result = desk.fire("cccccccccccc");
    // As far as its window, which needs a display that is not there.
    EXPECT_EQ(result.err, "Error: cannot open display\n");
    // Once, though the command reads the file and then rewrites it.
    const auto warnings = std::ranges::count_if(quillet::e2e::lines(result.out), [](const std::string& line) {
        return line.ends_with("WARN quillet_shared::store: skipping malformed note at line 1: not valid UTF-8");
    });
    EXPECT_EQ(warnings, 1) << result.out;
    EXPECT_NE(result.out.find("scheduled reminder cccccccccccc at "), std::string::npos) << result.out;
    const std::string stored = read_file(desk.notes);
    EXPECT_TRUE(stored.starts_with(edited + "\n")) << stored;
    EXPECT_EQ(stored.find(utc_text(now)), std::string::npos) << stored;  // moved on
}
