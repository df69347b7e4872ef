// The reminder command up to the point where it would open its window.
#include "harness.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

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

TEST(Fire, AMissedReminderShowsNothingAndIsNotMovedOn) {
    FireDesk desk;
    const auto two_hours_ago = std::chrono::system_clock::now() - std::chrono::minutes(121);
    const std::string text = note_line("bbbbbbbbbbbb", utc_text(two_hours_ago), "RRULE:FREQ=DAILY") + "\n";
    desk.write_notes(text);
    const auto result = desk.fire("bbbbbbbbbbbb");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("INFO quillet_shared::scheduler: reminder bbbbbbbbbbbb missed (121m ago), skipping"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(read_file(desk.notes), text);
    EXPECT_FALSE(fs::exists(desk.bin.path() / "systemd-run.args"));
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

TEST(Fire, AFailedTimerForTheNextOccurrenceEndsWithAnError) {
    FireDesk desk;
    const auto now = std::chrono::system_clock::now();
    desk.write_notes(note_line("cccccccccccc", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") + "\n");
    const auto result = desk.fire("cccccccccccc", /*timer_status=*/1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: systemd-run failed for reminder cccccccccccc\n");
    // The store already holds the next occurrence.
    const std::string stored = read_file(desk.notes);
    EXPECT_EQ(stored.find(utc_text(now)), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"snoozed_until\":null"), std::string::npos);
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
    EXPECT_NE(result.out.find("WARN quillet_shared::store: skipping malformed note at line 1: not valid UTF-8"),
              std::string::npos) << result.out;
    EXPECT_NE(result.out.find("scheduled reminder cccccccccccc at "), std::string::npos) << result.out;
    const std::string stored = read_file(desk.notes);
    EXPECT_TRUE(stored.starts_with(edited + "\n")) << stored;
    EXPECT_EQ(stored.find(utc_text(now)), std::string::npos) << stored;  // moved on
}
