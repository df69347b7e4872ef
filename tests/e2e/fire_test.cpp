// The reminder command up to the point where it would open its window.
#include "harness.hpp"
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

    FireDesk() {
        const std::string script = bin.write("systemd-run",
                                             "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.args\"\n"
                                             "exit ${FAKE_SYSTEMD_RUN_STATUS:-0}\n");
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(notes.parent_path());
    }
    void write_notes(const std::string& text) { std::ofstream(notes) << text; }
    quillet::e2e::RunResult fire(const std::string& id, int timer_status = 0) {
        return run({"fire", id}, {.env = {{"PATH", bin.str() + ":/usr/bin:/bin"},
                                          {"QUILLET_BIN", "/bin/true"},
                                          {"FAKE_SYSTEMD_RUN_STATUS", std::to_string(timer_status)},
                                          {"WAYLAND_DISPLAY", "/nonexistent/wayland"},
                                          {"DISPLAY", std::nullopt}}});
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
