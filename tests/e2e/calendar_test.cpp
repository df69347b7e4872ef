// The calendar commands through the built program, with a temporary HOME, against a
// real Radicale and, for replies Radicale never gives, a scripted local server.
#include "harness.hpp"

#include <support/http_server.hpp>
#include <support/radicale.hpp>
#include <support/temp_env.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace quillet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Values for the [calendar] table that write_settings puts in the settings file.
struct Calendar {
    bool enabled = true;
    std::string url;
    std::string username;
    std::string password;
};

class CalendarCommands : public ::testing::Test {
protected:
    // The settings file with a [calendar] table, readable by its owner only unless told.
    void write_settings(const Calendar& calendar, mode_t mode = 0600) {
        const std::string path = home.config() / "quillet" / "quillet.toml";
        // fmt prints the bool as true or false, which TOML reads as a boolean; the other values go
        // inside double quotes as given.
        settings_path = home_dir.write(path, fmt::format("[calendar]\nenabled = {}\nurl = \"{}\"\nusername = \"{}\"\npassword = \"{}\"\n",
                                                         calendar.enabled, calendar.url, calendar.username,
                                                         calendar.password));
        // The mode is set after writing, so 0644 gives a file that others can read, as
        // PasswordInASettingsFileOthersCanRead needs.
        ASSERT_EQ(::chmod(settings_path.c_str(), mode), 0);
    }

    void write_notes(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        // Replaces the whole notes file; each line is one JSON note, and the file ends with a
        // newline.
        home_dir.write(home.data() / "quillet" / "notes.jsonl", text);
    }

    // The calendar commands report CalDAV failures on stdout and still exit 0, so every run must
    // finish in time with nothing on stderr.
    e2e::RunResult run(std::vector<std::string> args) {
        e2e::RunResult result = e2e::run(args);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0) << result.out;
        return result;
    }

    // time, rrule and caldav_uid are inserted as raw JSON, so each is either null or a quoted
    // string. body goes inside quotes unescaped, so a JSON escape such as \t in it reaches the
    // program as a tab.
    static std::string note_line(std::string id, std::string body, std::string time, std::string rrule = "null",
                                 bool done = false, std::string caldav_uid = "null") {
        return fmt::format(
            R"({{"id":"{}","body":"{}","type":"reminder","time":{},"rrule":{},"done":{},"workspace":null,)"
            R"("created":"2026-12-14T13:56:09Z","snoozed_until":null,"completed":null,"tags":[],"caldav_uid":{}}})",
            id, body, time, rrule, done, caldav_uid);
    }

    testing::TempHome home;
    // Writes the settings file, the notes and files in Radicale's calendar folder, each at its
    // full path.
    testing::TempDir home_dir;  // writes absolute paths as given
    std::string settings_path;
};

TEST_F(CalendarCommands, DisabledCalendarContactsNothing) {
    testing::HttpServer server;
    // The calendar is off but has a live server URL. No request may reach the server, and list-uid
    // answers from local notes, of which there are none.
    write_settings({false, server.url() + "/cal/", "alice", "pw"});
    EXPECT_THAT(e2e::lines(run({"calendar", "test"}).out),
                ElementsAre("Calendar integration is disabled. Set [calendar] enabled = true in quillet.toml."));
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out),
                ElementsAre("No notes with scheduled times or recurrence rules."));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CalendarCommands, ConnectionTestAgainstRadicale) {
    testing::RadicaleServer radicale;
    // A collection under the user that does not exist, which Radicale answers with 404.
    const std::string missing = radicale.base_url() + "/" + radicale.user() + "/missing/";
    const std::pair<Calendar, std::string> cases[] = {
        {{true, radicale.calendar_url(), radicale.user(), radicale.password()}, "CalDAV connection OK"},
        {{true, radicale.calendar_url(), radicale.user(), "wrong"},
         "CalDAV connection failed: CalDAV server returned 401 Unauthorized"},
        {{true, missing, radicale.user(), radicale.password()},
         "CalDAV connection failed: CalDAV server returned 404 Not Found"},
        {{true, "", "", ""}, "CalDAV connection failed: CalDAV PROPFIND request failed"},
        {{true, "http://127.0.0.1:" + std::to_string(testing::RadicaleServer::free_port()) + "/", "a", "b"},
         "CalDAV connection failed: CalDAV PROPFIND request failed"},
    };
    // Settings are rewritten for each case in turn. An empty URL, and a free port with nothing
    // listening, both fail before any HTTP status arrives.
    for (const auto& [calendar, line] : cases) {
        write_settings(calendar);
        EXPECT_THAT(e2e::lines(run({"calendar", "test"}).out), ElementsAre(line)) << calendar.url;
    }
}

TEST_F(CalendarCommands, PasswordInASettingsFileOthersCanRead) {
    testing::RadicaleServer radicale;
    // 0644 lets others read the file. The first line names the chmod 600 command without showing
    // the password, and the connection test still runs.
    write_settings({true, radicale.calendar_url(), radicale.user(), radicale.password()}, 0644);
    const std::vector<std::string> out = e2e::lines(run({"calendar", "test"}).out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_THAT(out[0], HasSubstr(fmt::format("chmod 600 {}", settings_path)));
    EXPECT_THAT(out[0], ::testing::Not(HasSubstr(radicale.password())));
    EXPECT_EQ(out[1], "CalDAV connection OK");
}

TEST_F(CalendarCommands, UidOfOneNote) {
    // The calendar is disabled, so list-uid with an id answers from local notes only.
    write_settings({false, "", "", ""});
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid", "3e8a51f0c6d2"}).out),
                ElementsAre("note '3e8a51f0c6d2' not found"));  // no note file at all

    write_notes({note_line("3e8a51f0c6d2", "call mum", "null"),
                 note_line("7c41d09e2fa3", "water the plants", R"("2026-12-15T07:00:00Z")", "null", false,
                           R"("plants-daily")")});
    // A note without caldav_uid gets its id followed by @quillet; one with caldav_uid gets that
    // value unchanged. Id matching is case-sensitive.
    const std::pair<std::string, std::string> cases[] = {
        {"3e8a51f0c6d2", "3e8a51f0c6d2@quillet"},
        {"7c41d09e2fa3", "plants-daily"},
        {"3E8A51F0C6D2", "note '3E8A51F0C6D2' not found"},
    };
    for (const auto& [id, line] : cases)
        EXPECT_THAT(e2e::lines(run({"calendar", "list-uid", id}).out), ElementsAre(line)) << id;
}

TEST_F(CalendarCommands, LocalListingOfScheduledNotes) {
    write_settings({false, "", "", ""});
    // Only notes with a time or a non-null rrule are listed, done ones included, and an empty
    // rrule counts as set; the note with neither is left out. Each line is the uid, a tab and the
    // body.
    write_notes({
        note_line("aaaaaaaaaaa1", "no time, no rule", "null"),
        note_line("aaaaaaaaaaa2", "timed and done", R"("2026-12-15T07:00:00Z")", "null", true),
        note_line("aaaaaaaaaaa3", "rule only", "null", R"("RRULE:FREQ=DAILY")"),
        note_line("aaaaaaaaaaa4", "empty rule\\twith a tab", "null", R"("")", false, R"("own-uid")"),
    });
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out),
                ElementsAre("aaaaaaaaaaa2@quillet\ttimed and done", "aaaaaaaaaaa3@quillet\trule only",
                            "own-uid\tempty rule\twith a tab"));
}

TEST_F(CalendarCommands, ServerListing) {
    testing::RadicaleServer radicale;
    write_settings({true, radicale.calendar_url(), radicale.user(), radicale.password()});
    write_notes({note_line("aaaaaaaaaaa2", "local notes are not listed", R"("2026-12-15T07:00:00Z")")});
    // With the calendar enabled, list-uid lists only the server's events, so the local note is not
    // shown and the empty calendar gives this line.
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out), ElementsAre("No events found on CalDAV server."));

    // Writes an event file straight into Radicale's storage, so it appears on the server without
    // an upload; every event gets the same start and stamp.
    const auto put = [&](const std::string& name, const std::string& event) {
        home_dir.write(radicale.calendar_folder() / name,
                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tests//EN\r\nBEGIN:VEVENT\r\n" + event +
                           "DTSTART:20261215T070000Z\r\nDTSTAMP:20261214T135609Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    };
    put("one.ics", "UID:7c41d09e2fa3@quillet\r\nSUMMARY:Tom & Jerry\\, again\r\n");
    put("two.ics", "UID:no-summary\r\n");
    const std::vector<std::string> out = e2e::lines(run({"calendar", "list-uid"}).out);
    // Radicale's order is not fixed. The summary comes out with & as &amp; and the iCalendar \,
    // escape left in place, and an event without a summary gives an empty field after the tab.
    EXPECT_THAT(out, ::testing::UnorderedElementsAre("7c41d09e2fa3@quillet\tTom &amp; Jerry\\, again", "no-summary\t"));

    // A wrong password makes the REPORT itself fail with 401.
    write_settings({true, radicale.calendar_url(), radicale.user(), "wrong"});
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out),
                ElementsAre("CalDAV list failed: CalDAV REPORT returned 401 Unauthorized"));
}

TEST_F(CalendarCommands, RecurringEventsWithAFloatingStartAreListed) {
    testing::RadicaleServer radicale;
    write_settings({true, radicale.calendar_url(), radicale.user(), radicale.password()});
    // The object as an upload of a daily note at 09:00 writes it.
    home_dir.write(radicale.calendar_folder() / "5d0c2b7e91aa@quillet.ics",
                   "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillet//EN\r\nBEGIN:VEVENT\r\n"
                   "UID:5d0c2b7e91aa@quillet\r\nSUMMARY:take pills\r\nDTSTART:20261217T090000\r\n"
                   "DTEND:20261217T090000\r\nDTSTAMP:20261214T135609Z\r\nDESCRIPTION:type=reminder\r\n"
                   "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // A DTSTART without a trailing Z has no time zone; the recurring event must still be listed.
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out), ElementsAre("5d0c2b7e91aa@quillet\ttake pills"));
}

// A URL parser drops the blanks around a URL; the upload builds its URL from the text,
// so a blank there once sent the PUT below a collection named " ".
TEST_F(CalendarCommands, ABlankAroundTheUrlKeepsTestListingAndUploadOnOneCollection) {
    testing::RadicaleServer radicale;
    // A collection name with spaces and a non-ASCII letter; copying the props file gives it the
    // same properties as the test calendar.
    const std::filesystem::path collection = radicale.calendar_folder().parent_path() / "my cal \u00fc";
    std::filesystem::create_directories(collection);
    std::filesystem::copy_file(radicale.calendar_folder() / ".Radicale.props", collection / ".Radicale.props");
    // The test, the upload and the listing must all reach this collection, despite the blank
    // before and after the URL.
    write_settings({true, " " + radicale.base_url() + "/" + radicale.user() + "/my cal \u00fc/ ", radicale.user(),
                    radicale.password()});
    EXPECT_THAT(e2e::lines(run({"calendar", "test"}).out), ElementsAre("CalDAV connection OK"));

    // `fire` moves a daily note on and uploads it, then fails for want of a display.
    write_notes({e2e::note_line("cccccccccccc", e2e::utc_text(std::chrono::system_clock::now()),
                                "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0")});
    // fake_systemd_run gives an environment built on the bin folder. QUILLET_BIN is /bin/true,
    // WAYLAND_DISPLAY points nowhere and DISPLAY is removed, so fire cannot show anything.
    const testing::TempDir bin;
    e2e::Env env = e2e::fake_systemd_run(bin.str());
    env.insert(env.end(), {{"QUILLET_BIN", "/bin/true"}, {"WAYLAND_DISPLAY", "/nonexistent/wayland"}, {"DISPLAY", std::nullopt}});
    // Not run through the run() helper, because fire fails after uploading; only its output is
    // checked.
    const e2e::RunResult fired = e2e::run({"fire", "cccccccccccc"}, {.env = env});
    EXPECT_THAT(fired.out, HasSubstr("CalDAV: pushed note cccccccccccc as cccccccccccc@quillet"));
    // The .ics lands in the named collection, not in one named by the blank.
    EXPECT_TRUE(std::filesystem::exists(collection / "cccccccccccc@quillet.ics"));
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out), ElementsAre("cccccccccccc@quillet\twater the plants"));
}

TEST_F(CalendarCommands, ServersThatNeverFinishAnsweringAreGivenUpOn) {
    // Each command against its own server, side by side: the time-out is half a minute.
    testing::HttpServer silent;
    // The silent server replies only after five minutes. The dripping one sends only a header
    // promising a 100-byte body, with drip set to one second.
    silent.enqueue(testing::HttpReply::with(207).after(std::chrono::minutes(5)));
    testing::HttpServer dripping;
    testing::HttpReply drip = testing::HttpReply::bytes("HTTP/1.1 207 Multi-Status\r\nContent-Length: 100\r\n\r\n");
    drip.drip = std::chrono::seconds(1);
    dripping.enqueue(drip);

    write_settings({true, silent.url() + "/cal/", "alice", "pw"});
    const testing::TempDir other;  // the second command's settings folder
    const std::string other_settings = other.write(
        "quillet/quillet.toml",
        fmt::format("[calendar]\nenabled = true\nurl = \"{}/cal/\"\nusername = \"a\"\npassword = \"b\"\n",
                    dripping.url()));
    ASSERT_EQ(::chmod(other_settings.c_str(), 0600), 0);
    e2e::Child test({"calendar", "test"});
    // XDG_CONFIG_HOME points the second child at the other folder's settings, so both commands run
    // at once against different servers.
    e2e::Child list({"calendar", "list-uid"}, {.env = {{"XDG_CONFIG_HOME", other.str()}}});
    const auto started = std::chrono::steady_clock::now();
    const e2e::RunResult tested = test.wait();
    const e2e::RunResult listed = list.wait();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_FALSE(tested.timed_out);
    EXPECT_FALSE(listed.timed_out);
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(listed.status, 0);
    EXPECT_THAT(e2e::lines(tested.out), ElementsAre("CalDAV connection failed: CalDAV PROPFIND request failed"));
    EXPECT_THAT(e2e::lines(listed.out), ElementsAre("CalDAV list failed: CalDAV REPORT request failed"));
    // Both commands run side by side with a 30-second time-out, so the total stays near 30
    // seconds; one after the other would take at least 60, above the 45-second bound.
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(45));
}

TEST_F(CalendarCommands, ServerListingFailures) {
    testing::HttpServer server;
    // One scripted reply: the REPORT gets 403.
    server.enqueue(testing::HttpReply::with(403));
    write_settings({true, server.url() + "/cal/", "alice", "pw"});
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out),
                ElementsAre("CalDAV list failed: CalDAV REPORT returned 403 Forbidden"));
    // An empty URL fails before any reply.
    write_settings({true, "", "", ""});
    EXPECT_THAT(e2e::lines(run({"calendar", "list-uid"}).out),
                ElementsAre("CalDAV list failed: CalDAV REPORT request failed"));
}

}  // namespace
}  // namespace quillet
