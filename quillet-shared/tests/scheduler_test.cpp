/*
 * Tests how reminders are handed to systemd: schedule_reminder builds a systemd-run request for a
 * transient user timer, retries failed runs and logs the outcome; schedule_note picks the due
 * instant from a note; locate_program_binary and first_existing_path find the program the timer
 * will start; and timer_stamp writes the instant for OnCalendar. A fake systemd-run placed first
 * on PATH records its arguments NUL-separated in a file, and the tests steer it through
 * FAKE_SYSTEMD_RUN_* variables to exit with a code, die by a signal, fail a set number of times or
 * refuse loaded unit names.
 */
#include <quillet/log.hpp>
#include <quillet/process.hpp>
#include <quillet/scheduler.hpp>

#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::ScopedTz;
using testing::TempDir;
using testing::TempHome;

// The log target under which every scheduler line is recorded.
constexpr std::string_view target = "quillet_shared::scheduler";

Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
    return Instant(sys_days(year(y) / mo / d)) + hours(h) + minutes(mi) + seconds(s) + frac;
}

// Splits the recorded bytes at NUL; each argument is taken to end with a NUL, so text after the
// last NUL is dropped and an empty file gives no arguments.
std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(bytes.substr(start, end - start));
    }
    return parts;
}

// A request for note `id` whose unit name ends in `due_seconds` (Unix seconds).
std::vector<std::string> request(const std::string& id, const std::string& due_seconds, const std::string& stamp,
                                 const std::string& program, const std::vector<std::string>& setenv = {}) {
    // The exact argument order a request must have: the unit name third, so tests can read it at
    // index 2, then the timer properties, any --setenv pairs, and after -- the program with fire
    // and the id as its own arguments.
    std::vector<std::string> args{"--user", "--unit", "quillet-reminder-" + id + "-" + due_seconds, "--timer-property",
                                  "OnCalendar=" + stamp, "--timer-property", "Persistent=true"};
    for (const auto& assignment : setenv) {
        args.push_back("--setenv");
        args.push_back(assignment);
    }
    for (const auto& tail : {std::string("--"), program, std::string("fire"), id}) args.push_back(tail);
    return args;
}

// Creates the parent folders first; the temporary stream writes nothing and closes at once, which
// leaves an empty file.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream{path};
}

class CurrentDir {
public:
    // Changes the working folder for one scope and restores it in the destructor, for rows that
    // use relative program paths.
    explicit CurrentDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDir() { fs::current_path(saved_); }
private:
    fs::path saved_;
};

// Every test runs with the fake systemd-run first on PATH, a temporary home, none of the
// session variables set, and a program file named by QUILLET_BIN.
class Scheduler : public ::testing::Test {
protected:
    // Prepends the fake's folder to PATH, falling back to /usr/bin:/bin when PATH is unset so that
    // other programs are still found; every fake control and session variable starts unset.
    Scheduler() {
        const char* path = std::getenv("PATH");
        env_.set("PATH", std::string(QUILLET_SOURCE_DIR "/tests/support/bin:") + (path ? path : "/usr/bin:/bin"));
        env_.set("FAKE_SYSTEMD_RUN_LOG", args_file_.string());
        for (const char* name : {"FAKE_SYSTEMD_RUN_EXIT", "FAKE_SYSTEMD_RUN_SIGNAL", "FAKE_SYSTEMD_RUN_HISTORY",
                                 "FAKE_SYSTEMD_RUN_FAILURES",
                                 "FAKE_SYSTEMD_RUN_UNIT", "FAKE_SYSTEMD_RUN_LOADED", "DBUS_SESSION_BUS_ADDRESS",
                                 "DISPLAY", "WAYLAND_DISPLAY"}) {
            env_.set(name, std::nullopt);
        }
        env_.set("QUILLET_BIN", program_);
    }

    // The arguments the fake was run with; none when it was not run.
    std::optional<std::vector<std::string>> recorded() const {
        // The fake creates this file only when it runs, so a missing file means systemd-run was
        // never started; tests remove it between rows.
        if (!fs::exists(args_file_)) return std::nullopt;
        return split_nul(testing::read_file(args_file_));
    }

    static bool installed_elsewhere() {
        // readlink does not end the text with a NUL, so one byte is kept spare and the returned
        // length n is used; a quillet beside the test binary or in /usr/local/bin or /usr/bin
        // would be found before the temporary one.
        char exe[4096] = {};
        const auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        const fs::path beside = n > 0 ? fs::path(std::string(exe, n)).parent_path() / "quillet" : fs::path();
        return fs::exists("/usr/local/bin/quillet") || fs::exists("/usr/bin/quillet") ||
               (!beside.empty() && fs::exists(beside));
    }

    TempHome home_;
    TempDir dir_;
    // Declared after dir_ because members are built in declaration order, and this and program_
    // are computed from the folder.
    fs::path args_file_ = dir_.path() / "systemd-run.args";
    // An empty file at dir/bin/quillet, the program every request is expected to name unless a
    // test changes QUILLET_BIN.
    std::string program_ = dir_.write("bin/quillet", "");
    ScopedEnv env_;
    // Berlin time, so the UTC stamps in the requests show that the zone conversion takes place.
    ScopedTz tz_{"Europe/Berlin"};
};

TEST_F(Scheduler, RequestCarriesSessionVariablesThatAreSetAndUtf8) {
    struct Row {
        std::optional<std::string> dbus, display, wayland;
        std::vector<std::string> expected;
    };
    // Each variable is passed with --setenv only when it is set and valid UTF-8, even when empty,
    // in the order DBUS, DISPLAY, WAYLAND; the dropped values contain bytes that are not UTF-8.
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, std::nullopt, {}},
        {"unix:path=/run/user/1000/bus", ":0", "wayland-1",
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-1"}},
        {std::nullopt, "", std::nullopt, {"DISPLAY="}},
        {"unix:path=/tmp/\xff\xfe", ":1", "wayland-0", {"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0"}},
        {"", "caf\xc3\xa9", "\xc3", {"DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=caf\xc3\xa9"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected.empty() ? "none" : row.expected.front());
        fs::remove(args_file_);
        env_.set("DBUS_SESSION_BUS_ADDRESS", row.dbus);
        env_.set("DISPLAY", row.display);
        env_.set("WAYLAND_DISPLAY", row.wayland);
        log::Capture capture;

        ASSERT_TRUE(schedule_reminder("7c41d09e2fa3", utc(2026, 3, 5, 8, 30, 0)));

        // 1772699400 is 2026-03-05 08:30 UTC in Unix seconds: 20517 days since 1970 × 86400 =
        // 1772668800, plus 30600 for 08:30.
        EXPECT_EQ(recorded(), request("7c41d09e2fa3", "1772699400", "2026-03-05 08:30:00 UTC", program_, row.expected));
        EXPECT_THAT(capture.of(target),
                    ElementsAre(log::Record{log::Level::info, std::string(target),
                                            "scheduled reminder 7c41d09e2fa3 at 2026-03-05 08:30:00 UTC using " +
                                                program_}));
    }
}

TEST_F(Scheduler, ProgramPathIsPassedAsBytesAndLoggedWithReplacements) {
    // The file name holds bytes that are not UTF-8: the request must carry them unchanged, while
    // the log line shows each bad byte as one replacement character.
    const std::string odd = dir_.write("bin/qu\xff\xfeillet", "");
    env_.set("QUILLET_BIN", odd);
    log::Capture capture;

    ASSERT_TRUE(schedule_reminder("n1", utc(2026, 7, 1, 6, 0, 0)));

    EXPECT_EQ(recorded(), request("n1", "1782885600", "2026-07-01 06:00:00 UTC", odd));
    ASSERT_EQ(capture.of(target).size(), 1u);
    EXPECT_EQ(capture.of(target)[0].message,
              "scheduled reminder n1 at 2026-07-01 06:00:00 UTC using " + dir_.str() +
                  "/bin/qu\xEF\xBF\xBD\xEF\xBF\xBDillet");
}

// An exit code other than 0 is asked again twice, a signal is not; both are errors.
TEST_F(Scheduler, SystemdRunEndingBadlyIsAnError) {
    struct Row {
        const char* variable;
        const char* value;
        std::size_t requests;
    };
    // With an exit code, one request plus two retries makes 3, and each failed request except the
    // last logs a retry line; a signal stops after the first request with no retry line.
    for (const Row row : {Row{"FAKE_SYSTEMD_RUN_EXIT", "1", 3}, Row{"FAKE_SYSTEMD_RUN_EXIT", "255", 3},
                          Row{"FAKE_SYSTEMD_RUN_SIGNAL", "TERM", 1}, Row{"FAKE_SYSTEMD_RUN_SIGNAL", "KILL", 1}}) {
        SCOPED_TRACE(row.value);
        const fs::path history = dir_.path() / (std::string("history-") + row.value);
        ScopedEnv told{{row.variable, row.value}, {"FAKE_SYSTEMD_RUN_HISTORY", history.string()}};
        log::Capture capture;

        const auto result = schedule_reminder("ab12", utc(2026, 3, 5, 8, 30, 0));

        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().chain(), ElementsAre("systemd-run failed for reminder ab12"));
        // Each request adds its arguments, one a line, "--user" among them.
        std::ifstream requests(history);
        std::size_t made = 0;
        // Counting the --user lines gives the number of requests made.
        for (std::string line; std::getline(requests, line);) made += line == "--user";
        EXPECT_EQ(made, row.requests);
        EXPECT_EQ(capture.of(target).size(), row.requests - 1);
    }
}

// A user manager that times out once: the second request, half a second later, makes
// the timer.
TEST_F(Scheduler, ARequestThatFailsOnceIsMadeAgain) {
    const fs::path failures = dir_.path() / "failures";
    // The fake fails as many times as this file says, here once.
    std::ofstream(failures) << "1\n";
    ScopedEnv told{{"FAKE_SYSTEMD_RUN_FAILURES", failures.string()}};
    log::Capture capture;
    const auto started = steady_clock::now();

    EXPECT_TRUE(schedule_reminder("ab12", utc(2026, 3, 5, 8, 30, 0)));

    // One retry with its 500 ms pause must finish well within two seconds.
    EXPECT_LT(steady_clock::now() - started, seconds(2));
    ASSERT_TRUE(recorded());
    const auto lines = capture.of(target);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "systemd-run failed for reminder ab12; asking again in 500 ms");
    EXPECT_THAT(lines[1].message, HasSubstr("scheduled reminder ab12 at "));
}

TEST_F(Scheduler, SystemdRunThatCannotStartIsAnErrorWithItsCause) {
    TempDir empty;
    // With only an empty folder on PATH, systemd-run cannot be found, and the error chain keeps
    // the system error beneath the scheduler's own message.
    env_.set("PATH", empty.str());

    const auto result = schedule_reminder("ab12", utc(2026, 3, 5, 8, 30, 0));

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().chain(),
                ElementsAre("failed to run systemd-run", "No such file or directory (os error 2)"));
}

TEST_F(Scheduler, IdentifierThatCannotBeAnArgumentRunsNothing) {
    // A NUL inside the id cannot go into an argument list; the run is refused before the fake
    // starts, so nothing is recorded.
    const auto result = schedule_reminder(std::string("ab\0cd", 5), utc(2026, 3, 5, 8, 30, 0));

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().chain(), ElementsAre("failed to run systemd-run", "nul byte found in provided data"));
    EXPECT_EQ(recorded(), std::nullopt);
}

// systemd takes only [A-Za-z0-9:_.\-] in a unit name; a hand-edited id with anything else
// must still get its timer, and `fire` must still be given the id as it stands.
TEST_F(Scheduler, IdentifiersSystemdWouldRefuseAreEscapedInTheUnitName) {
    struct Row {
        std::string id, unit_part;
    };
    // An id made only of allowed characters is used as it stands, dashes included; once any other
    // character appears, the whole id follows systemd-escape's rules, so a slash becomes a dash, a
    // dash becomes \x2d, a leading dot is escaped, and each byte of a non-ASCII character is
    // written as \xNN.
    const Row rows[] = {
        {"7c41d09e2fa3", "7c41d09e2fa3"},
        {"a-b.c:d_e", "a-b.c:d_e"},  // all taken as they stand
        {"x\nERROR forged line", "x\\x0aERROR\\x20forged\\x20line"},
        {"a/b c", "a-b\\x20c"},
        {"a-b c", "a\\x2db\\x20c"},
        {".hidden x", "\\x2ehidden\\x20x"},
        {"caf\u00e9", "caf\\xc3\\xa9"},
        {"back\\slash", "back\\x5cslash"},
    };
    // Where systemd-escape is installed, escaped rows are checked against it as well; rows that
    // need no escaping skip that check.
    const bool have_escape = fs::exists("/usr/bin/systemd-escape");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        ASSERT_TRUE(schedule_reminder(row.id, utc(2026, 3, 5, 8, 30, 0)));
        const auto args = recorded();
        ASSERT_TRUE(args);
        // Index 2 follows --user and --unit in the request.
        EXPECT_EQ((*args)[2], "quillet-reminder-" + row.unit_part + "-1772699400");
        // fire receives the id unescaped.
        EXPECT_EQ(args->back(), row.id);
        if (!have_escape || row.id == row.unit_part) continue;
        const auto real = process::run({"/usr/bin/systemd-escape", "--", row.id}, process::Stdout::capture);
        ASSERT_TRUE(real);
        EXPECT_EQ(real->output, row.unit_part + "\n");
    }
}

TEST_F(Scheduler, NoteIsScheduledAtItsDueInstant) {
    Note note;
    note.id = "d00d";
    note.time = utc(2026, 6, 10, 7, 0, 0);           // 09:00 local
    note.snoozed_until = utc(2026, 6, 10, 6, 45, 0);  // 08:45 local, before `time`

    // snoozed_until wins even though it lies before time: 06:45 UTC is 1781073900, and once the
    // snooze is cleared, 07:00 is 900 seconds later at 1781074800.
    ASSERT_TRUE(schedule_note(note));
    EXPECT_EQ(recorded(), request("d00d", "1781073900", "2026-06-10 06:45:00 UTC", program_));

    note.snoozed_until.reset();
    ASSERT_TRUE(schedule_note(note));
    EXPECT_EQ(recorded(), request("d00d", "1781074800", "2026-06-10 07:00:00 UTC", program_));
}

TEST_F(Scheduler, NoteWithoutDueInstantRunsNothing) {
    Note note;
    note.id = "d00d";

    // With no time and no snooze the result is an error, and systemd-run is never started.
    const auto result = schedule_note(note);

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().chain(), ElementsAre("note has no scheduled time"));
    EXPECT_EQ(recorded(), std::nullopt);
}

TEST_F(Scheduler, ProgramIsLookedForInOrder) {
    // Order shown by the rows: QUILLET_BIN when it names anything that exists, a folder or a path
    // relative to the working folder included, otherwise ~/.local/bin/quillet; an empty or unset
    // QUILLET_BIN goes straight to the fallbacks.
    if (installed_elsewhere()) GTEST_SKIP() << "a quillet is installed where the look-up finds it first";
    const std::string user_bin = (home_.home() / ".local/bin/quillet").string();
    touch(user_bin);
    fs::create_directories(dir_.path() / "rel" / "folder");
    dir_.write("rel/quillet", "");
    // Relative rows resolve against the temporary folder only while this object is alive.
    const CurrentDir cwd(dir_.path());
    struct Row {
        std::optional<std::string> quillet_bin;
        std::string expected;
    };
    const std::vector<Row> rows{
        {program_, program_},
        {dir_.str() + "/missing/quillet", user_bin},
        {"", user_bin},
        {std::nullopt, user_bin},
        {dir_.str() + "/rel/folder", dir_.str() + "/rel/folder"},
        {"rel/quillet", "rel/quillet"},
        {"rel/missing", user_bin},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.quillet_bin.value_or("(unset)"));
        env_.set("QUILLET_BIN", row.quillet_bin);
        EXPECT_EQ(locate_program_binary(), row.expected);
    }
}

TEST_F(Scheduler, RelativeProgramReachesTheRequestUnchanged) {
    dir_.write("rel/quillet", "");
    const CurrentDir cwd(dir_.path());
    // A relative QUILLET_BIN reaches the request without being made absolute.
    env_.set("QUILLET_BIN", "rel/quillet");

    ASSERT_TRUE(schedule_reminder("r1", utc(2026, 7, 1, 6, 0, 0)));
    EXPECT_EQ(recorded(), request("r1", "1782885600", "2026-07-01 06:00:00 UTC", "rel/quillet"));
}

TEST_F(Scheduler, NoProgramAnywhereRunsNothing) {
    if (installed_elsewhere()) GTEST_SKIP() << "a quillet is installed where the look-up finds it";
    // Every location fails, so the error names them all and nothing runs.
    env_.set("QUILLET_BIN", dir_.str() + "/missing");

    const auto result = schedule_reminder("ab12", utc(2026, 3, 5, 8, 30, 0));

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().chain(),
                ElementsAre("quillet binary not found in $QUILLET_BIN, alongside this executable, or in "
                            "standard locations"));
    EXPECT_EQ(recorded(), std::nullopt);
}

TEST(FirstExistingPath, TakesTheFirstWhoseMetadataReads) {
    TempDir dir;
    const std::string file = dir.write("file", "");
    const std::string folder = (dir.path() / "folder").string();
    fs::create_directory(folder);
    const std::string dangling = (dir.path() / "dangling").string();
    fs::create_symlink(dir.path() / "nowhere", dangling);
    const std::string link = (dir.path() / "link").string();
    fs::create_symlink(file, link);
    const std::string missing = (dir.path() / "missing").string();

    // A dangling symlink and a missing path are passed over; a folder counts, a symlink to a file
    // is returned as the link's own path, and an empty string or an empty list gives none.
    EXPECT_EQ(first_existing_path({missing, dangling, file, folder}), file);
    EXPECT_EQ(first_existing_path({folder, file}), folder);
    EXPECT_EQ(first_existing_path({dangling, link}), link);
    EXPECT_EQ(first_existing_path({"", missing, dangling}), std::nullopt);
    EXPECT_EQ(first_existing_path({}), std::nullopt);
}

TEST(TimerStamp, IsUtcWithTheZoneWrittenAndWithoutFraction) {
    struct Row {
        const char* zone;
        Instant due;
        const char* stamp;
    };
    // Each stamp is in UTC with the zone written out and the fraction dropped; the Berlin rows at
    // 00:30 and 01:30 UTC are the same local 02:30, which only the UTC form keeps apart, and the
    // 1969 row rounds down to 23:59:59 rather than toward the epoch.
    const std::vector<Row> rows{
        {"Europe/Berlin", utc(2026, 3, 5, 8, 30, 0, milliseconds(900)), "2026-03-05 08:30:00 UTC"},
        {"Europe/Berlin", utc(2026, 10, 25, 0, 30, 0), "2026-10-25 00:30:00 UTC"},  // doubled hour, +2
        {"Europe/Berlin", utc(2026, 10, 25, 1, 30, 0), "2026-10-25 01:30:00 UTC"},  // doubled hour, +1
        {"America/New_York", utc(2026, 12, 31, 23, 59, 59, nanoseconds(999'999'999)), "2026-12-31 23:59:59 UTC"},
        {"UTC", utc(1969, 12, 31, 23, 59, 59, milliseconds(500)), "1969-12-31 23:59:59 UTC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stamp);
        ScopedTz tz(row.zone);
        EXPECT_EQ(timer_stamp(row.due), row.stamp);
    }
}

// The second 02:30 of the doubled autumn hour: a local stamp would be read as the first.
TEST(TimerStamp, ReadsBackAsTheSameInstantInSystemd) {
    // Needs the real systemd-analyze; the expected line shows the fraction gone and the UTC second
    // unchanged.
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    ScopedTz tz("Europe/Berlin");
    const std::string stamp = timer_stamp(utc(2036, 10, 26, 1, 30, 9, milliseconds(750)));

    const auto outcome = process::run({"/usr/bin/systemd-analyze", "calendar", stamp}, process::Stdout::capture);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 0);
    EXPECT_THAT(outcome->output, HasSubstr("(in UTC): Sun 2036-10-26 01:30:09 UTC"));
}

// Real systemd keeps a timer loaded until it has run and its service has ended, and
// refuses a new transient unit of a loaded name; `fire` runs inside the fired timer's
// service while it re-arms, and Snooze asks again while the next timer waits.
TEST_F(Scheduler, EveryRequestOfANoteGetsAUnitOfItsOwn) {
    const fs::path loaded = dir_.path() / "loaded";
    // As the checks show, the fake lists each unit it creates in this file and refuses a name that
    // is already listed.
    env_.set("FAKE_SYSTEMD_RUN_LOADED", loaded.string());
    const Instant today = utc(2026, 3, 5, 8, 30, 0);
    const Instant tomorrow = today + days(1);

    ASSERT_TRUE(schedule_reminder("7c41d09e2fa3", today));
    const std::string fired = testing::read_file(loaded);
    EXPECT_EQ(fired, "quillet-reminder-7c41d09e2fa3-1772699400\n");

    // The first timer has run; its service is the one re-arming.
    fs::remove(loaded);
    // Emptying the list and naming the fired unit as the current one models fire re-arming from
    // inside its own service.
    env_.set("FAKE_SYSTEMD_RUN_UNIT", fired.substr(0, fired.size() - 1));
    // Different due seconds give different unit names, so tomorrow's timer and the snooze 15
    // minutes after today do not clash.
    EXPECT_TRUE(schedule_reminder("7c41d09e2fa3", tomorrow));
    EXPECT_TRUE(schedule_reminder("7c41d09e2fa3", today + minutes(15)));  // a snooze meanwhile
    // The same id and due second repeat a unit name that is already loaded, so this request is
    // refused and reported as a failure.
    const auto again = schedule_reminder("7c41d09e2fa3", tomorrow);       // the same timer twice
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().chain(), ElementsAre("systemd-run failed for reminder 7c41d09e2fa3"));
}

}  // namespace
}  // namespace quillet
