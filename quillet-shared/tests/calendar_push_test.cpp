#include <quillet/calendar_push.hpp>
#include <quillet/log.hpp>
#include <quillet/store.hpp>

#include <support/http_server.hpp>
#include <support/radicale.hpp>
#include <support/rrule_expansion.hpp>
#include <support/temp_env.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpServer;

constexpr std::string_view store_target = "quillet_shared::store";

Note timed_note(std::string id) {
    Note note;
    note.id = std::move(id);
    note.body = "water the plants";
    note.type = NoteType::reminder();
    note.time = sys_days{2026y / 12 / 15} + 7h;
    note.created = sys_days{2026y / 12 / 14} + 13h + 56min + 9s;
    return note;
}

CalendarConfig enabled(std::string url) { return CalendarConfig{true, std::move(url), "alice", "pw"}; }

std::vector<log::Record> store_records(const log::Capture& capture) { return capture.of(store_target); }

TEST(PushAfterWrite, UploadsOnlyScheduledNotesWhileTheCalendarIsEnabled) {
    testing::TempHome home;
    HttpServer server;
    server.set_handler([](const testing::HttpExchange&) { return HttpReply::with(201); });
    const CalendarConfig on = enabled(server.url() + "/cal/");
    CalendarConfig off = on;
    off.enabled = false;

    Note unscheduled = timed_note("aaaaaaaaaaaa");
    unscheduled.time.reset();
    Note snoozed_only = unscheduled;
    snoozed_only.snoozed_until = sys_days{2026y / 12 / 16};
    Note empty_rule = unscheduled;
    empty_rule.rrule = "";

    struct Case {
        std::optional<CalendarConfig> calendar;
        Note note;
        std::size_t uploads;
    };
    const Case cases[] = {
        {std::nullopt, timed_note("bbbbbbbbbbbb"), 0},
        {off, timed_note("bbbbbbbbbbbb"), 0},
        {on, unscheduled, 0},
        {on, snoozed_only, 0},
        {on, timed_note("bbbbbbbbbbbb"), 1},
        {on, empty_rule, 1},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        push_after_write(c.calendar, c.note);
        ASSERT_TRUE(wait_for_calendar_pushes(10s));
        expected += c.uploads;
        EXPECT_EQ(server.requests().size(), expected) << c.note.id << " " << c.calendar.has_value();
    }
}

// "every day water plants", created in the night: the event begins with the rule's
// first occurrence, so a calendar that counts DTSTART shows no extra one.
TEST(PushAfterWrite, ARuleWithoutATimeStartsAtItsFirstOccurrence) {
    testing::TempHome home;
    testing::ScopedTz tz("Europe/Berlin");
    testing::RadicaleServer radicale;
    Note note = timed_note("7c41d09e2fa3");
    note.time.reset();
    note.created = local_to_utc(LocalTime{local_days{2026y / 12 / 16}} + 1h + 8min + 20s);
    note.rrule = "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0";
    log::Capture capture;
    push_after_write(CalendarConfig{true, radicale.calendar_url(), radicale.user(), radicale.password()}, note);
    ASSERT_TRUE(wait_for_calendar_pushes(10s));
    EXPECT_THAT(store_records(capture),
                ElementsAre(log::Record{log::Level::info, std::string(store_target),
                                        "CalDAV: pushed note 7c41d09e2fa3 as 7c41d09e2fa3@quillet"}));
    const std::string stored = radicale.item("7c41d09e2fa3@quillet.ics");
    EXPECT_THAT(stored, HasSubstr("\r\nDTSTART:20261216T080000\r\nDTEND:20261216T080000\r\n"));
    EXPECT_EQ(testing::expand_rrule(stored, "Europe/Berlin", 3),
              (std::vector<std::string>{"2026-12-16 08:00", "2026-12-17 08:00", "2026-12-18 08:00"}));
}

TEST(RunCalendarPush, LogsTheOutcome) {
    testing::TempHome home;
    HttpServer server;
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::RadicaleServer::free_port());
    struct Case {
        std::optional<HttpReply> reply;
        std::string url;
        log::Record record;
    };
    const Case cases[] = {
        {HttpReply::with(204), server.url(),
         {log::Level::info, std::string(store_target), "CalDAV: pushed note abc as abc@quillet"}},
        {HttpReply::with(403), server.url(),
         {log::Level::warn, std::string(store_target), "CalDAV: push failed for note abc: CalDAV PUT returned 403 Forbidden"}},
        {std::nullopt, unreachable,
         {log::Level::warn, std::string(store_target), "CalDAV: push failed for note abc: CalDAV PUT request failed"}},
    };
    for (const Case& c : cases) {
        if (c.reply) server.enqueue(*c.reply);
        log::Capture capture;
        run_calendar_push(timed_note("abc"), enabled(c.url + "/cal"));
        EXPECT_THAT(store_records(capture), ElementsAre(c.record));
    }
}

// The store's writes upload to a real server and leave the note file as written.
TEST(StoreUploads, AppendAndUpdateUploadWithoutTouchingTheNoteFile) {
    testing::TempHome home;
    testing::RadicaleServer radicale;
    testing::TempDir folder;
    const CalendarConfig account{true, radicale.calendar_url(), radicale.user(), radicale.password()};
    auto store = Store::open(folder.str());
    ASSERT_TRUE(store) << store.error().report();
    const Store calendar_store = std::move(*store).with_calendar(account);

    const Note stored = timed_note("7c41d09e2fa3");
    log::Capture capture;
    ASSERT_TRUE(calendar_store.append(stored));
    ASSERT_TRUE(wait_for_calendar_pushes(10s));
    EXPECT_THAT(radicale.items(), ElementsAre("7c41d09e2fa3@quillet.ics"));

    // An identifier the file does not hold: the rewrite changes nothing, the upload happens.
    Note stranger = timed_note("3e8a51f0c6d2");
    stranger.body = "not in the file";
    ASSERT_TRUE(calendar_store.update(stranger));
    ASSERT_TRUE(wait_for_calendar_pushes(10s));
    EXPECT_THAT(radicale.items(), ElementsAre("3e8a51f0c6d2@quillet.ics", "7c41d09e2fa3@quillet.ics"));
    EXPECT_THAT(radicale.item("3e8a51f0c6d2@quillet.ics"), HasSubstr("SUMMARY:not in the file\r\n"));

    EXPECT_EQ(testing::read_file(calendar_store.notes_path()), stored.to_json() + "\n");
    const auto reloaded = calendar_store.find(stored.id);
    ASSERT_TRUE(reloaded && *reloaded);
    EXPECT_EQ((*reloaded)->caldav_uid, std::nullopt);
    EXPECT_EQ(store_records(capture).size(), 2u);
    for (const log::Record& record : store_records(capture)) EXPECT_EQ(record.level, log::Level::info) << record.message;
}

// A child process forked before the test starts any thread. A fork beside a running
// thread copies whatever lock that thread held at that instant (the sanitizers'
// allocator has one), and the child can block on it for good. So the child is made
// first and waits for the server's address; the parent starts the server afterwards.
class ForkedChild {
public:
    explicit ForkedChild(std::function<int(const std::string& url)> body) {
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(ends[1]);
            std::string url;
            char buffer[256];
            for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) ::_exit(125);
                url.append(buffer, static_cast<std::size_t>(n));
            }
            ::_exit(body(url));
        }
        ::close(ends[0]);
        to_child_ = ends[1];
    }
    ~ForkedChild() {
        if (to_child_ >= 0) ::close(to_child_);
        if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Lets the child go with `url`; returns its exit status (128 + signal when killed)
    // and how long it ran from then.
    std::pair<int, milliseconds> run(const std::string& url) {
        const auto start = steady_clock::now();
        if (::write(to_child_, url.data(), url.size()) != static_cast<ssize_t>(url.size()))
            throw std::runtime_error("write to child failed");
        ::close(to_child_);
        to_child_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                duration_cast<milliseconds>(steady_clock::now() - start)};
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    bool reaped_ = false;
};

// The status a cut-off ends the child with: finish_calendar_pushes exits with the
// status it is given when it has to cut an upload off, and returns it otherwise.
constexpr int cut_off = 42;

TEST(FinishCalendarPushes, AShortLivedProcessCompletesItsUploadFirst) {
    testing::TempHome home;
    testing::TempDir folder;
    ForkedChild child([&](const std::string& url) {
        log::Capture capture;
        auto store = Store::open(folder.str());
        if (!store) return 10;
        if (!std::move(*store).with_calendar(enabled(url + "/cal")).append(timed_note("abc"))) return 11;
        if (finish_calendar_pushes(cut_off) != cut_off) return 13;
        const std::vector<log::Record> records = capture.of(store_target);
        const bool pushed = records.size() == 1 && records[0].message == "CalDAV: pushed note abc as abc@quillet";
        return pushed ? 0 : 12;
    });
    HttpServer server;
    server.enqueue(HttpReply::with(201).after(700ms));
    const auto [status, took] = child.run(server.url());
    EXPECT_EQ(status, 0) << (status == cut_off ? "the upload was cut off" : "");
    EXPECT_GE(took, 700ms);
    EXPECT_EQ(server.requests().size(), 1u);
}

std::atomic<bool> asked_to_end = false;

// The wait ends at its limit, or before it once its flag is set, here from a signal
// handler 300 ms in, as a signal after the run sets it; either way the uploads still
// running are cut off, each named.
TEST(FinishCalendarPushes, CutsOffUploadsAfterTheLimitNamingEachNote) {
    const struct {
        milliseconds limit;
        bool signalled;
    } cases[] = {{300ms, false}, {10s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signalled ? "signalled" : "limit");
        testing::TempHome home;
        testing::TempDir folder;
        const std::string output = (folder.path() / "stdout").string();
        ForkedChild child([&](const std::string& url) {
            // The log goes to standard output, which outlives the process in this file.
            if (std::freopen(output.c_str(), "w", stdout) == nullptr) return 22;
            log::install(log::Options{"warn", false});
            push_after_write(enabled(url + "/cal"), timed_note("abc"));
            push_after_write(enabled(url + "/cal"), timed_note("def"));
            if (c.signalled) {
                std::signal(SIGALRM, [](int) { asked_to_end = true; });
                const itimerval in_300ms{{0, 0}, {0, 300'000}};
                if (::setitimer(ITIMER_REAL, &in_300ms, nullptr) != 0) return 23;
            }
            return finish_calendar_pushes(cut_off, c.limit, &asked_to_end) == cut_off ? 20 : 21;  // must not return
        });
        HttpServer server;  // holds the first upload; the second waits for its turn
        server.enqueue(HttpReply::with(201).after(60s));
        const auto [status, took] = child.run(server.url());
        EXPECT_EQ(status, cut_off) << "the process ends with the status it was given";
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, c.signalled ? 3s : 10s);
        const std::string printed = testing::read_file(output);
        for (const char* id : {"abc", "def"})
            EXPECT_THAT(printed,
                        HasSubstr(fmt::format("CalDAV: push failed for note {}: upload cut off when the process ended", id)));
        EXPECT_EQ(printed.find("no longer waiting for uploads") != std::string::npos, c.signalled) << printed;
    }
}

}  // namespace
}  // namespace quillet
