// The reminder command on a real (headless) desktop: the window opens, a recurring
// note moves on first, the buttons act on the note as stored, and a second reminder
// shows its own note in the running process.
#include "desktop.hpp"
#include "harness.hpp"
#include "support/small_disk.hpp"
#include "support/temp_env.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace fs = std::filesystem;
using quillet::e2e::Child;
using quillet::e2e::note_line;
using quillet::e2e::utc_text;

namespace {

class FireWindow : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        desktop_ = quillet::e2e::Desktop::shared(error);
        if (!desktop_) FAIL() << "no headless desktop: " << error;
        fs::create_directories(notes_.parent_path());
    }

    // As a timer would run it: inside `running_in`, the unit of the timer that fired.
    quillet::e2e::RunOptions options(const std::optional<std::string>& running_in = std::nullopt) const {
        quillet::e2e::RunOptions o;
        o.env = desktop_->env();
        for (auto& variable : quillet::e2e::fake_systemd_run(bin_.str(), running_in)) o.env.push_back(variable);
        o.env.push_back({"QUILLET_BIN", "/bin/true"});
        o.env.push_back({"TZ", "UTC"});
        o.timeout = std::chrono::seconds(60);
        return o;
    }

    bool wait_for_change(const std::optional<quillet::e2e::Image>& before) {
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = desktop_->screenshot();
            if (now && before && now->rgb != before->rgb) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // focus settles
                return true;
            }
        }
        return false;
    }

    // Where the output differs from `before` now (the windows): the first and last
    // columns and rows that differ.
    struct Extent {
        int left = 0, top = 0, right = 0, bottom = 0;
    };
    std::optional<Extent> changed_extent(const quillet::e2e::Image& before) const {
        const auto now = desktop_->screenshot();
        if (!now || now->width != before.width || now->height != before.height) return std::nullopt;
        std::optional<Extent> seen;
        for (int y = 0; y < now->height; ++y)
            for (int x = 0; x < now->width; ++x) {
                if (now->at(x, y) == before.at(x, y)) continue;
                if (!seen) seen = Extent{x, y, x, y};
                seen->left = std::min(seen->left, x), seen->right = std::max(seen->right, x);
                seen->bottom = y;
            }
        return seen;
    }

    // A centred window larger than the output would reach both of its edges; one that
    // touches none lies on the output with all its buttons.
    void expect_window_on_the_output(const quillet::e2e::Image& before) const {
        const auto window = changed_extent(before);
        ASSERT_TRUE(window) << "no window on the output";
        EXPECT_GT(window->top, 0) << "the window is taller than the output";
        EXPECT_LT(window->bottom, before.height - 1) << "the window is taller than the output";
        EXPECT_GT(window->left, 0) << "the window is wider than the output";
        EXPECT_LT(window->right, before.width - 1) << "the window is wider than the output";
    }

    // Done is the third button of the focused reminder window.
    void press_done() {
        const auto result = quillet::e2e::run({"-s", "300", "-d", "20", "-k", "Tab", "-k", "Tab", "-k", "Return"},
                                              {.env = desktop_->env(), .timeout = std::chrono::seconds(10),
                                               .program = "/usr/bin/wtype"});
        EXPECT_EQ(result.status, 0) << result.err;
    }

    std::map<std::string, nlohmann::json> stored() const {
        std::map<std::string, nlohmann::json> out;
        std::ifstream in(notes_);
        for (std::string line; std::getline(in, line);) {
            auto note = nlohmann::json::parse(line);
            out[note["id"]] = note;
        }
        return out;
    }

    // The unit of the timer the program asked for last.
    std::string last_armed_unit() const {
        const auto units = quillet::e2e::lines(quillet::testing::read_file(bin_.path() / "systemd-run.loaded"));
        return units.empty() ? "" : units.back();
    }

    quillet::e2e::Desktop* desktop_ = nullptr;
    quillet::testing::TempHome home_;
    quillet::testing::TempDir bin_;
    fs::path notes_ = home_.data() / "quillet" / "notes.jsonl";
};

// Whether `count` processes come to wait for the flock of `file` within 20 s.
bool waiters_on(const fs::path& file, int count) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return false;
    const std::string inode = fmt::format(":{} ", info.st_ino);  // /proc/locks: MAJOR:MINOR:INODE
    for (int i = 0; i < 200; ++i) {
        int waiting = 0;
        for (const auto& line : quillet::e2e::lines(quillet::testing::read_file("/proc/locks")))
            if (line.find(" -> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) ++waiting;
        if (waiting >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string with_body(std::string line, const std::string& body) {
    return line.replace(line.find("water the plants"), 16, body);
}

// With no grace, a series whose Done wrote the fired occurrence back would count its
// next firing as missed.
TEST_F(FireWindow, ADailyNoteMarkedDoneStillFiresNextTime) {
    using namespace std::chrono;
    fs::create_directories(home_.config() / "quillet");
    std::ofstream(home_.config() / "quillet" / "quillet.toml") << "[reminders]\nmissed_grace_minutes = 0\n";
    // Ahead of the start, however slow the machine: with no grace a late start misses.
    const auto now = system_clock::now();
    const auto due = now + seconds(30);
    // The next occurrence comes within two minutes, so that its timer can fire here.
    const auto next_due = floor<minutes>(due) + minutes(1);
    const hh_mm_ss clock{next_due - floor<days>(next_due)};
    const std::string rule =
        fmt::format("RRULE:FREQ=DAILY;BYHOUR={};BYMINUTE={};BYSECOND=0", clock.hours().count(), clock.minutes().count());
    { std::ofstream(notes_) << note_line("dddddddddddd", utc_text(due), rule) << "\n"; }

    auto before = desktop_->screenshot();
    Child first({"fire", "dddddddddddd"}, options());
    ASSERT_TRUE(wait_for_change(before)) << "no reminder window";
    // Moved on to the next occurrence before the window opened, with a timer for it.
    const std::string next = stored()["dddddddddddd"]["time"];
    EXPECT_EQ(next, utc_text(next_due));
    press_done();
    const auto ended = first.wait();
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    const auto done = stored()["dddddddddddd"];
    EXPECT_EQ(done["done"], true);
    EXPECT_EQ(done["time"], next);

    // The next occurrence's timer fires, here half a minute before its time: within no
    // grace, and close enough to count as due.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::this_thread::sleep_until(next_due - seconds(30));
    const std::string fired_unit = last_armed_unit();
    fs::remove(bin_.path() / "systemd-run.loaded");
    before = desktop_->screenshot();
    Child second({"fire", "dddddddddddd"}, options(fired_unit));
    EXPECT_TRUE(wait_for_change(before)) << "the next occurrence showed no window: " << second.wait().out;
}

// Done on a series' window and a `fire` of the same series come at the same moment:
// the test holds the note file's lock until both wait for it, then lets them go in
// whatever order. Each must change the note as the other left it.
TEST_F(FireWindow, DoneAndAFireOfTheSameSeriesAtOnceKeepBothChanges) {
    using namespace std::chrono;
    const std::string rule = "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0";
    { std::ofstream(notes_) << note_line("eeeeeeeeeeee", utc_text(system_clock::now()), rule) << "\n"; }
    auto before = desktop_->screenshot();
    Child first({"fire", "eeeeeeeeeeee"}, options());
    ASSERT_TRUE(wait_for_change(before)) << "no reminder window";
    const std::string next = stored()["eeeeeeeeeeee"]["time"];

    // The window stays open until the series is due again (its timer has run).
    { std::ofstream(notes_) << note_line("eeeeeeeeeeee", utc_text(system_clock::now() - minutes(1)), rule) << "\n"; }
    fs::remove(bin_.path() / "systemd-run.loaded");
    const int lock = open(notes_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    press_done();
    // Without a display of its own the second fire ends after its store work.
    auto headless = options();
    headless.env.push_back({"WAYLAND_DISPLAY", "/nonexistent/wayland"});
    Child second({"fire", "eeeeeeeeeeee"}, headless);
    const bool both_waiting = waiters_on(notes_, 2);
    close(lock);
    ASSERT_TRUE(both_waiting) << "Done and fire did not both wait for the note file";

    const auto fired = second.wait();
    EXPECT_EQ(fired.err, "Error: cannot open display\n") << fired.out;
    EXPECT_NE(fired.out.find("scheduled reminder eeeeeeeeeeee at "), std::string::npos) << fired.out;
    const auto ended = first.wait();
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    const auto note = stored()["eeeeeeeeeeee"];
    EXPECT_EQ(note["done"], true) << note.dump();
    EXPECT_EQ(note["time"], next) << note.dump();
}

// A body of about `bytes` bytes of words, with a multi-byte character among them, never
// cut inside one.
std::string long_body(std::size_t bytes) {
    const std::string words = "take the blue pills after breakfast and the caf\u00e9 one at noon ";
    std::string body;
    body.reserve(bytes + words.size());
    while (body.size() < bytes) body += words;
    body.resize(bytes);
    while (!body.empty() && (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80) body.pop_back();
    if (!body.empty() && static_cast<unsigned char>(body.back()) >= 0xC0) body.pop_back();
    return body;
}

// A body far longer than the window can show: the window still opens at once, fits the
// output with its buttons on it, and Done works. At once is within 2 s, or on a machine
// so busy that a short note's window takes more than 1 s, within twice that. Reading a
// 10 MB line is bound by memory and slows most on a busy machine (0.7 s quiet, over 3 s
// beside a parallel test run), so it gets 5 s: the old window froze for 13 s there.
TEST_F(FireWindow, ALongBodyShowsAWindowThatFitsTheOutput) {
    std::optional<std::chrono::milliseconds> short_took;
    for (const std::size_t chars : {std::size_t{16}, std::size_t{60'000}, std::size_t{10'000'000}}) {
        SCOPED_TRACE(chars);
        const std::string line = note_line("cccccccccccc", utc_text(std::chrono::system_clock::now()), std::nullopt);
        { std::ofstream(notes_) << with_body(line, long_body(chars)) << "\n"; }
        const auto before = desktop_->screenshot();
        ASSERT_TRUE(before);
        const auto start = std::chrono::steady_clock::now();
        Child fire({"fire", "cccccccccccc"}, options());
        bool shown = false;
        while (!shown && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            const auto now = desktop_->screenshot();
            shown = now && now->rgb != before->rgb;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(shown) << "no reminder window: " << fire.wait().out;
        fmt::print("a body of {} characters: window on screen after {} ms\n", chars, took.count());
        if (!short_took) short_took = took;
        const std::chrono::milliseconds bound = chars > 1'000'000 ? std::chrono::seconds(5) : std::chrono::seconds(2);
        EXPECT_LE(took, std::max(bound, 2 * *short_took));

        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn and focused
        expect_window_on_the_output(*before);
        press_done();
        const auto ended = fire.wait();
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        EXPECT_EQ(stored()["cccccccccccc"]["done"], true);
    }
}

// Bodies that are short but many lines tall, or hold one cluster too long to break (as
// a language model's rewording into a list, or a hand edit, can give): the window still
// fits the output, and what it leaves out stays in the note.
TEST_F(FireWindow, ABodyOfManyLinesOrOneUnbreakableClusterFitsTheOutput) {
    auto repeated = [](const std::string& part, int count, const std::string& between) {
        std::string out;
        for (int i = 0; i < count; ++i) out += (i ? between : "") + part;
        return out;
    };
    std::string list;
    for (int i = 0; i < 30; ++i) list += fmt::format("{}- item {}", i ? "\n" : "", i);
    const struct {
        const char* name;
        std::string body;
    } bodies[] = {
        {"a list of 30 items", list},
        {"30,000 line feeds", repeated("a\n", 30'000, "")},
        {"400 thumbs joined into one cluster", repeated("\U0001F44D", 400, "\u200D")},
        // A mark that no font here has: each draws as a box of its own, side by side.
        {"a letter under 1,700 marks", "Z" + repeated("\u1AB0", 1700, "")},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        const std::string line = note_line("cccccccccccc", utc_text(std::chrono::system_clock::now()), std::nullopt);
        const std::string quoted = nlohmann::json(body).dump();  // the line feeds escaped
        { std::ofstream(notes_) << with_body(line, quoted.substr(1, quoted.size() - 2)) << "\n"; }
        const auto before = desktop_->screenshot();
        ASSERT_TRUE(before);
        Child fire({"fire", "cccccccccccc"}, options());
        ASSERT_TRUE(wait_for_change(before)) << "no reminder window: " << fire.wait().out;
        expect_window_on_the_output(*before);
        press_done();
        const auto ended = fire.wait();
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        const auto note = stored()["cccccccccccc"];
        EXPECT_EQ(note["done"], true);
        EXPECT_EQ(note["body"], body);
    }
}

TEST_F(FireWindow, TwoRemindersAtOnceShowOneWindowEach) {
    // The second note, handed over to the running process, may be long, even longer
    // than any hand-over that process takes.
    for (const std::string& second_body :
         {std::string("call the dentist"), long_body(60'000), long_body(17 * 1024 * 1024)}) {
        SCOPED_TRACE(second_body.size());
        const auto now = std::chrono::system_clock::now();
        {
            std::ofstream out(notes_);
            out << note_line("aaaaaaaaaaaa", utc_text(now), std::nullopt) << "\n"
                << with_body(note_line("bbbbbbbbbbbb", utc_text(now), std::nullopt), second_body) << "\n";
        }
        auto before = desktop_->screenshot();
        Child first({"fire", "aaaaaaaaaaaa"}, options());
        ASSERT_TRUE(wait_for_change(before)) << "no reminder window";

        before = desktop_->screenshot();
        const auto second = quillet::e2e::run({"fire", "bbbbbbbbbbbb"}, options());
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(wait_for_change(before)) << "the second note got no window of its own";
        EXPECT_TRUE(first.running());

        // Each Done marks its own window's note: after both, both are done. A long
        // note's file takes a while to rewrite.
        press_done();
        auto notes = stored();
        for (int i = 0; i < 100 && notes["aaaaaaaaaaaa"]["done"] == notes["bbbbbbbbbbbb"]["done"]; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            notes = stored();
        }
        EXPECT_NE(notes["aaaaaaaaaaaa"]["done"], notes["bbbbbbbbbbbb"]["done"]);
        press_done();
        const auto ended = first.wait();
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        notes = stored();
        EXPECT_EQ(notes["aaaaaaaaaaaa"]["done"], true);
        EXPECT_EQ(notes["bbbbbbbbbbbb"]["done"], true);
    }
}

// Any session-bus client can hand the running reminder process a note: one above the
// limit is refused with a log line, and the window already open stays.
TEST_F(FireWindow, AnOverSizeHandOverIsRefused) {
    const auto now = std::chrono::system_clock::now();
    { std::ofstream(notes_) << note_line("aaaaaaaaaaaa", utc_text(now), std::nullopt) << "\n"; }
    const auto before = desktop_->screenshot();
    Child first({"fire", "aaaaaaaaaaaa"}, options());
    ASSERT_TRUE(wait_for_change(before)) << "no reminder window";

    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        desktop_->bus_address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(bus) << error->message;
    const std::string note =
        with_body(note_line("bbbbbbbbbbbb", utc_text(now), std::nullopt), std::string(17 * 1024 * 1024, 'x'));
    GVariantBuilder parameters;
    g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&parameters, "v", g_variant_new_string(note.c_str()));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "dev.sorrel.quillet.reminder", "/dev/sorrel/quillet/reminder", "org.gtk.Actions", "Activate",
        g_variant_new("(sava{sv})", "show-note", &parameters, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 20'000,
        nullptr, &error);
    ASSERT_TRUE(reply) << error->message;
    g_variant_unref(reply);
    g_object_unref(bus);

    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(first.running());
    press_done();
    const auto ended = first.wait();
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    const std::string refused =
        fmt::format("failed to show reminder: a note of {} bytes is over the limit of 16777216 bytes", note.size());
    EXPECT_NE(ended.out.find(refused), std::string::npos) << ended.out;
    EXPECT_EQ(stored()["aaaaaaaaaaaa"]["done"], true);
}

}  // namespace

// Done that a full disk cannot store keeps the window with a line that says why, rather
// than closing as if it had worked; once there is room, Done stores and closes.
TEST_F(FireWindow, ADoneThatCannotBeStoredKeepsTheWindow) {
    const auto now = std::chrono::system_clock::now();
    const std::string line = note_line("dddddddddddd", utc_text(now), std::nullopt);
    std::string error;
    quillet::testing::SmallDisk disk(notes_.parent_path(), 64 << 10, error);
    ASSERT_EQ(error, "") << "cannot mount a small disk";
    std::ofstream(notes_) << line << "\n";
    disk.fill();
    const auto before = desktop_->screenshot();
    Child reminder({"fire", "dddddddddddd"}, options());
    ASSERT_TRUE(wait_for_change(before)) << "no window";
    const auto shown = desktop_->screenshot();

    press_done();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(reminder.running()) << "the window closed";
    const auto told = desktop_->screenshot();
    ASSERT_TRUE(told && shown);
    EXPECT_NE(told->rgb, shown->rgb) << "no line says why";
    EXPECT_EQ(quillet::testing::read_file(notes_), line + "\n");

    disk.free_up();
    // The focus stays on Done.
    const auto again = quillet::e2e::run({"-s", "300", "-k", "Return"}, {.env = desktop_->env(),
                                          .timeout = std::chrono::seconds(10), .program = "/usr/bin/wtype"});
    EXPECT_EQ(again.status, 0) << again.err;
    const auto result = reminder.wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("ERROR quillet: reminder dddddddddddd not marked done: No space left on device (os error 28)"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(stored()["dddddddddddd"]["done"], true);
}
