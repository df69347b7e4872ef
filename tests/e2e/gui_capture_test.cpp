// The capture popup on a real (headless) Wayland desktop, typed into with wtype.
#include "desktop.hpp"
#include "harness.hpp"
#include "pending_captures.hpp"
#include "support/http_server.hpp"
#include "support/radicale.hpp"
#include "support/small_disk.hpp"
#include "support/temp_env.hpp"

#include <quillet/store.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using quillet::e2e::Child;
using quillet::e2e::Desktop;
using quillet::testing::read_file;

namespace {

using quillet::e2e::Env;

class CapturePopup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        desktop_ = Desktop::shared(error);
        if (!desktop_) FAIL() << "no headless desktop: " << error;
        write_tool("hyprctl", "printf '{\"id\":3,\"name\":\"3\"}'\n");
        settings("[model.ollama]\nenabled = false\n");
    }

    void write_tool(const std::string& name, const std::string& body) {
        const std::string path = bin_.write(name, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
    }
    void settings(const std::string& toml) { fs::create_directories(home_.config() / "quillet"); std::ofstream(home_.config() / "quillet" / "quillet.toml") << toml; }

    Env env() const {
        Env e = desktop_->env();
        for (auto [name, value] : quillet::e2e::fake_systemd_run(bin_.str())) {
            if (name == "PATH") value = bin_.str() + ":" + *value;  // the fake hyprctl first
            e.push_back({name, value});
        }
        e.push_back({"QUILLET_BIN", "/bin/true"});
        e.push_back({"TZ", "UTC"});
        return e;
    }

    std::unique_ptr<Child> launch(const std::vector<std::string>& args = {}, const Env& extra = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto before = desktop_->screenshot();
        if (!background_) background_ = before;
        Env e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        auto child = std::make_unique<Child>(args, quillet::e2e::RunOptions{.env = e, .timeout = std::chrono::seconds(180)});
        wait_for_change(before, limit);
        return child;
    }

    // The popup has gone once the desktop looks as it did before the first launch.
    bool wait_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(100)) {
            auto now = desktop_->screenshot();
            if (now && background_ && now->rgb == background_->rgb) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the popup never closed";
        return false;
    }

    // A stand-in language model, asked for every line, that holds its answers.
    void use_language_model(const quillet::testing::HttpServer& server) {
        settings(fmt::format("[model.ollama]\nenabled = true\nendpoint = \"{}\"\nconfidence_threshold = 1.0\n",
                             server.url()));
    }

    std::vector<fs::path> pending_records() const {
        std::vector<fs::path> out;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home_.data() / "quillet" / "pending", error))
            if (entry.path().extension() == ".capture") out.push_back(entry.path());
        return out;
    }

    // The popup is on screen once the picture differs from what was there before.
    void wait_for_change(const std::optional<quillet::e2e::Image>& before, std::chrono::milliseconds limit) {
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(100)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = desktop_->screenshot();
            if (now && before && now->rgb != before->rgb) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // focus settles
                return;
            }
        }
        ADD_FAILURE() << "the window never appeared";
    }

    // The middle of the output, where the popup shows: far quicker to take and to
    // compare than the whole, for tests that watch many popups come and go.
    std::optional<quillet::e2e::Image> middle_shot() {
        constexpr int w = 800, h = 300;
        if (!middle_) {
            const auto whole = desktop_->screenshot();
            if (!whole) return std::nullopt;
            middle_ = {(whole->width - w) / 2, (whole->height - h) / 2};
        }
        return desktop_->screenshot(middle_->first, middle_->second, w, h);
    }

    // Until the middle differs from `empty` (a popup shows), or with `shown` false until
    // it looks like it again; gives whether that came within 10 s.
    bool until_popup(const quillet::e2e::Image& empty, bool shown) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto now = middle_shot();
            if (now && (now->rgb != empty.rgb) == shown) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Types `text` and then the keys, in one virtual keyboard's session: a keyboard
    // that a later wtype would create can lose its first key to the keymap hand-over.
    void enter(const std::string& text, std::vector<std::string> then = {"-k", "Return"}) {
        std::vector<std::string> args = {"-s", "300", "-d", "5"};
        if (!text.empty()) args.push_back(text);
        args.insert(args.end(), then.begin(), then.end());
        keys(args);
    }

    void keys(const std::vector<std::string>& wtype_args) {
        auto result = quillet::e2e::run(wtype_args, {.env = env(), .timeout = std::chrono::seconds(10), .program = "/usr/bin/wtype"});
        EXPECT_EQ(result.status, 0) << result.err;
    }

    std::vector<nlohmann::json> notes() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(home_.data() / "quillet" / "notes.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    Desktop* desktop_ = nullptr;
    std::optional<quillet::e2e::Image> background_;
    std::optional<std::pair<int, int>> middle_;  // its top left corner
    quillet::testing::TempHome home_;
    quillet::testing::TempDir bin_;
};

TEST_F(CapturePopup, ALineTypedAndEnteredBecomesANote) {
    auto popup = launch();
    enter("td: buy milk");
    const auto result = popup->wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const auto stored = notes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["type"], "todo");
    EXPECT_EQ(stored[0]["body"], "buy milk");
    EXPECT_EQ(stored[0]["workspace"], "3");
}

TEST_F(CapturePopup, WithoutClassifyingTheTextIsKeptAsTyped) {
    auto popup = launch({"--no-classify"});
    enter("  td: buy milk tomorrow at 9  ");
    EXPECT_EQ(popup->wait().status, 0);
    const auto stored = notes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["body"], "  td: buy milk tomorrow at 9  ");
    EXPECT_EQ(stored[0]["type"], "todo");  // the typed prefix still picked the chip
    EXPECT_TRUE(stored[0]["time"].is_null());
    EXPECT_FALSE(fs::exists(bin_.path() / "systemd-run.args"));
}

// Under `ulimit -f` the append fails with "File too large" and is cut back, rather than
// the limit's signal killing the program after part of the line. The limit leaves room
// for the window's shared-memory buffers, which count as files too.
TEST_F(CapturePopup, AFileSizeLimitLeavesTheNoteFileWhole) {
    const fs::path notes = home_.data() / "quillet" / "notes.jsonl";
    fs::create_directories(notes.parent_path());
    std::string existing;
    while (existing.size() < 64 << 20)
        existing += quillet::e2e::note_line(fmt::format("{:012x}", existing.size()), "2026-01-01T08:00:00Z", std::nullopt) + "\n";
    { std::ofstream(notes) << existing; }
    const auto before = desktop_->screenshot();
    Child popup({fmt::format("--fsize={0}:{0}", existing.size() + 40), QUILLET_PROGRAM, "--no-classify"},
                {.env = env(), .timeout = std::chrono::seconds(60), .program = "/usr/bin/prlimit"});
    wait_for_change(before, std::chrono::seconds(10));
    enter("buy milk");
    const auto result = popup.wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("failed to save note: File too large (os error 27)"), std::string::npos) << result.out;
    EXPECT_TRUE(read_file(notes) == existing) << "the note file changed";
}

// A line that can be kept nowhere (a full disk, a read-only one) is not taken: the popup
// stays with the line and says why, and Enter stores it, once, when there is room.
TEST_F(CapturePopup, ALineThatCannotBeKeptStaysInThePopup) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "full");
        std::string error;
        quillet::testing::SmallDisk disk(home_.data() / "quillet", 64 << 10, error);
        ASSERT_EQ(error, "") << "cannot mount a small disk";
        if (read_only) ASSERT_TRUE(disk.read_only(true));
        else disk.fill();
        auto popup = launch({"--no-classify"});
        const auto empty = middle_shot();
        enter("buy milk");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(popup->running()) << "the popup closed";
        const auto told = middle_shot();
        ASSERT_TRUE(told && empty);
        EXPECT_NE(told->rgb, empty->rgb) << "no line says why";

        if (read_only) ASSERT_TRUE(disk.read_only(false));
        else disk.free_up();
        keys({"-s", "300", "-k", "Return"});
        const auto result = popup->wait();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        const std::string why = read_only ? "Read-only file system (os error 30)" : "No space left on device (os error 28)";
        EXPECT_NE(result.out.find("failed to keep capture pending: " + why + "; the popup keeps the line"),
                  std::string::npos)
            << result.out;
        const auto stored = notes();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]["body"], "buy milk");
        EXPECT_TRUE(pending_records().empty());
    }
}

TEST_F(CapturePopup, BlankTextEscapeAndASecondLaunchSaveNothing) {
    {
        auto popup = launch();
        enter("   ");
        EXPECT_EQ(popup->wait().status, 0);
    }
    {
        auto popup = launch();
        enter("never saved", {"-M", "ctrl", "-k", "Escape", "-m", "ctrl"});
        EXPECT_EQ(popup->wait().status, 0);
    }
    {
        auto popup = launch();
        enter("never saved either", {});
        const auto second = quillet::e2e::run({}, {.env = env(), .timeout = std::chrono::seconds(30)});
        EXPECT_EQ(second.status, 0) << second.err;
        const auto first = popup->wait();
        EXPECT_EQ(first.status, 0) << first.out << first.err;
    }
    EXPECT_TRUE(notes().empty());
}

// The first note waits on a slow language model; the next launch still gets its popup
// at once (served by the process still saving), with its own workspace, and both notes
// are stored before that process ends.
TEST_F(CapturePopup, ALaunchWhileASaveWaitsOnTheLanguageModelGetsItsPopup) {
    const auto slow = std::chrono::seconds(12);  // the first answer only
    std::atomic<int> answered = 0;
    quillet::testing::HttpServer ollama;
    ollama.set_handler([slow, &answered](const quillet::testing::HttpExchange&) {
        const auto reply = quillet::testing::HttpReply::json(R"({"response":"{\"type\":\"idea\"}","done":true})");
        return answered++ == 0 ? reply.after(slow) : reply;
    });
    settings(fmt::format("[model.ollama]\nenabled = true\nendpoint = \"{}\"\nconfidence_threshold = 1.0\n", ollama.url()));
    auto first = launch();
    enter("a tiny desk lamp");
    ASSERT_TRUE(ollama.wait_for_requests(1, std::chrono::seconds(10)));

    // Held by the bus name, a new launch would wait some 25 s and fail.
    write_tool("hyprctl", "printf '{\"id\":5}'\n");
    const auto asked = std::chrono::steady_clock::now();
    auto second = launch({"-t", "todo"}, {}, std::chrono::seconds(8));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, slow - std::chrono::seconds(2)) << "the popup waited for the save";
    enter("a second thought");
    const auto handed_over = second->wait();
    EXPECT_EQ(handed_over.status, 0) << handed_over.out << handed_over.err;
    const auto saved = first->wait();
    EXPECT_EQ(saved.status, 0) << saved.out << saved.err;

    const auto stored = notes();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["body"], "a tiny desk lamp");
    EXPECT_EQ(stored[0]["type"], "idea");
    EXPECT_EQ(stored[0]["workspace"], "3");
    EXPECT_EQ(stored[1]["body"], "a second thought");
    EXPECT_EQ(stored[1]["type"], "todo");
    EXPECT_EQ(stored[1]["workspace"], "5");
}

TEST_F(CapturePopup, WithoutAnAnswerFromTheCompositorsToolTheNoteHasNoWorkspace) {
    // Missing, and hung: the popup appears all the same.
    for (const bool hung : {false, true}) {
        if (hung) write_tool("hyprctl", "sleep 60\n");
        else fs::remove(bin_.path() / "hyprctl");
        auto popup = launch();
        enter(hung ? "a hung compositor" : "a tiny desk lamp");
        EXPECT_EQ(popup->wait().status, 0);
    }
    const auto stored = notes();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& note : stored) EXPECT_TRUE(note["workspace"].is_null()) << note.dump();
}

// A launcher's signal state survives exec: with SIGCHLD ignored (some hotkey daemons
// leave it so) or signals blocked, the popup comes as soon as without, with its
// workspace, the reminder's timer is asked for, and SIGTERM still ends the process.
TEST_F(CapturePopup, ALauncherThatIgnoresSigchldOrBlocksSignalsChangesNothing) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::vector<std::string> env_args;  // for env(1), which sets them and runs quillet
    } launchers[] = {
        {"as it should", {}},
        {"SIGCHLD ignored", {"--ignore-signal=CHLD"}},
        {"signals blocked", {"--block-signal=CHLD,TERM,INT,HUP"}},
    };
    // Round by round, so that a machine busier for a while slows every launcher alike.
    std::vector<double> best(std::size(launchers), 1e9);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t row = 0; row < std::size(launchers); ++row) {
            SCOPED_TRACE(launchers[row].name);
            fs::remove(home_.data() / "quillet" / "notes.jsonl");
            fs::remove(bin_.path() / "systemd-run.args");
            std::vector<std::string> args = launchers[row].env_args;
            args.push_back(QUILLET_PROGRAM);
            const auto empty = middle_shot();
            ASSERT_TRUE(empty);
            const auto asked = steady_clock::now();
            Child popup(args, {.env = env(), .timeout = 60s, .program = "/usr/bin/env"});
            ASSERT_TRUE(until_popup(*empty, true)) << "no popup";
            best[row] = std::min(best[row], duration<double>(steady_clock::now() - asked).count());
            std::this_thread::sleep_for(200ms);  // focus settles
            if (round == 0) enter("rem: stand up tomorrow at 9");
            else if (round == 1) enter("", {"-k", "Escape"});
            else ::kill(popup.pid(), SIGTERM);
            for (int waited = 0; waited < 100 && popup.running(); ++waited) std::this_thread::sleep_for(100ms);
            if (popup.running()) {
                ADD_FAILURE() << "still running 10 s later";
                ::kill(popup.pid(), SIGKILL);
            }
            const auto result = popup.wait();
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            if (round != 0) continue;
            const auto stored = notes();
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0]["workspace"], "3");
            EXPECT_NE(read_file(bin_.path() / "systemd-run.args").find("quillet-reminder-"), std::string::npos);
        }
    }
    for (std::size_t row = 0; row < std::size(launchers); ++row) {
        std::cout << launchers[row].name << ": popup after " << best[row] << " s at best\n";
        EXPECT_LT(best[row], best[0] + 0.2) << launchers[row].name << ": later than the " << best[0] << " s without";
    }
}

// Ctrl-C (SIGINT to quillet's process group) or SIGTERM while the compositor's tool
// runs: the tool is in a group of its own, which the signal does not reach, and is
// ended with what it started before quillet ends as the signal says.
TEST_F(CapturePopup, ASignalDuringTheWorkspaceQueryEndsTheToolToo) {
    const fs::path pids = bin_.path() / "pids";
    write_tool("hyprctl", "echo $$ >> '" + pids.string() + "'\nsleep 60 &\necho $! >> '" + pids.string() +
                              "'\nwait\n");
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove(pids);
        Child quillet_process({}, {.env = env(), .timeout = std::chrono::seconds(30)});
        std::vector<std::string> started;
        for (int i = 0; i < 400 && started.size() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            started = quillet::e2e::lines(read_file(pids));
        }
        ASSERT_EQ(started.size(), 2u);
        ::kill(-quillet_process.pid(), signal);
        EXPECT_EQ(quillet_process.wait().status, 128 + signal);
        const auto alive = [&] {
            for (const auto& pid : started) {
                const std::string stat = read_file("/proc/" + pid + "/stat");
                const auto state = stat.find(") ");
                if (state != std::string::npos && stat[state + 2] != 'Z') return true;
            }
            return false;
        };
        for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(alive()) << "the tool or its child still runs";
    }
}

std::string memory_map(int pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); }

// GL drawing shows as its libraries in the process's memory map.
bool uses_gl(int pid) {
    const std::string maps = memory_map(pid);
    return maps.find("libEGL") != std::string::npos || maps.find("_dri.so") != std::string::npos;
}

TEST_F(CapturePopup, DrawsWithCairoUnlessTheUserChoseARenderer) {
    const struct {
        std::optional<std::string> chosen;
        bool gl;
    } cases[] = {{std::nullopt, false}, {"gl", true}};
    for (const auto& c : cases) {
        auto popup = launch({}, {{"GSK_RENDERER", c.chosen}});
        EXPECT_EQ(uses_gl(popup->pid()), c.gl) << c.chosen.value_or("(not set)");
        enter("", {"-k", "Escape"});
        EXPECT_EQ(popup->wait().status, 0);
    }
}

constexpr const char* kHeldAnswer = R"({"response":"{\"type\":\"idea\"}","done":true})";

// The note file's RFC 3339 UTC text, fraction included.
std::chrono::system_clock::time_point parse_utc(const std::string& text) {
    std::tm parts{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    EXPECT_NE(rest, nullptr) << text;
    auto instant = std::chrono::system_clock::from_time_t(timegm(&parts));
    if (rest && *rest == '.') {
        std::string digits;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest) digits += *rest;
        digits.resize(9, '0');
        instant += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(digits)));
    }
    return instant;
}

// "HH:MM" of a UTC instant (the program runs with TZ=UTC).
std::string clock_text(std::chrono::system_clock::time_point instant) {
    const auto minute = std::chrono::duration_cast<std::chrono::minutes>(instant.time_since_epoch()).count() % (24 * 60);
    return fmt::format("{:02}:{:02}", minute / 60, minute % 60);
}

// A process's resident memory in KiB, from /proc.
long resident_kib(int pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// One process serves capture after capture while its saves wait on the language
// model: a closed popup leaves nothing behind, so its memory stays flat.
TEST_F(CapturePopup, AHundredCapturesInOneProcessKeepItsMemoryFlat) {
    using namespace std::chrono_literals;
    quillet::testing::HttpServer ollama;
    ollama.set_handler([](const quillet::testing::HttpExchange&) {
        return quillet::testing::HttpReply::json(kHeldAnswer).after(10min);
    });
    use_language_model(ollama);
    const auto empty = middle_shot();
    ASSERT_TRUE(empty);
    std::unique_ptr<Child> serving;
    const auto capture = [&](int i) {
        auto launcher = std::make_unique<Child>(std::vector<std::string>{},
                                                quillet::e2e::RunOptions{.env = env(), .timeout = 180s});
        ASSERT_TRUE(until_popup(*empty, true)) << "popup " << i << " never appeared";
        std::this_thread::sleep_for(200ms);  // focus settles
        enter(fmt::format("line {}", i));
        ASSERT_TRUE(until_popup(*empty, false)) << "popup " << i << " never closed";
        if (!serving) serving = std::move(launcher);
        else EXPECT_EQ(launcher->wait().status, 0);  // handed over
        ASSERT_TRUE(serving->running());
    };
    const int warm_up = 5, measured = 100;
    for (int i = 0; i < warm_up; ++i) ASSERT_NO_FATAL_FAILURE(capture(i));
    const long before = resident_kib(serving->pid());
    for (int i = warm_up; i < warm_up + measured; ++i) ASSERT_NO_FATAL_FAILURE(capture(i));
    const long after = resident_kib(serving->pid());
    std::cout << "RSS after " << warm_up << " captures: " << before / 1024.0 << " MiB, after " << measured
              << " more: " << after / 1024.0 << " MiB\n";
    EXPECT_LT(after - before, 10 * 1024) << "KiB grown";
}

TEST_F(CapturePopup, ALineQueuedBehindAHeldOneKeepsTheMomentOfEnter) {
    using namespace std::chrono;
    // The clock time the second line names: a minute boundary well after its Enter.
    // The first line's answer is held until after it, so a line read only when its
    // turn came would be set for tomorrow.
    const auto target = ceil<minutes>(system_clock::now() + seconds(15));
    std::atomic<int> answered = 0;
    quillet::testing::HttpServer ollama;
    ollama.set_handler([&](const quillet::testing::HttpExchange&) {
        const auto reply = quillet::testing::HttpReply::json(kHeldAnswer);
        const auto hold = duration_cast<milliseconds>(target + seconds(2) - system_clock::now());
        return answered++ == 0 ? reply.after(std::max(hold, milliseconds(0))) : reply;
    });
    use_language_model(ollama);
    auto first = launch();
    enter("a tiny desk lamp");
    ASSERT_TRUE(ollama.wait_for_requests(1, seconds(10)));
    auto second = launch();
    const auto typing = system_clock::now();
    enter("rem: stand up at " + clock_text(target));
    const auto entered = system_clock::now();
    ASSERT_LT(entered, target) << "too slow to type before the named minute";
    EXPECT_EQ(second->wait().status, 0);
    const auto saved = first->wait();
    EXPECT_EQ(saved.status, 0) << saved.out << saved.err;

    const auto stored = notes();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["body"], "stand up");
    EXPECT_EQ(stored[1]["time"], quillet::e2e::utc_text(target));  // today's, not tomorrow's
    const auto created = parse_utc(stored[1]["created"]);
    EXPECT_GE(created, typing - seconds(1));
    EXPECT_LE(created, entered + seconds(1));
}

// kill -9 of the serving process at three random moments among 20 quick captures:
// every capture whose popup had closed is stored once, in typing order, with its own
// workspace and type, by that process or by the next launch.
TEST_F(CapturePopup, AcceptedCapturesOutliveAKilledProcess) {
    quillet::testing::HttpServer ollama;
    ollama.set_handler([](const quillet::testing::HttpExchange&) {
        return quillet::testing::HttpReply::json(kHeldAnswer).after(std::chrono::milliseconds(1500));
    });
    use_language_model(ollama);
    const fs::path workspace = bin_.path() / "workspace";
    write_tool("hyprctl", "cat '" + workspace.string() + "'\n");
    const std::vector<std::string> types = {"todo", "idea", "question", "reminder", "errand"};
    const int captures = 20;
    std::mt19937 random(std::random_device{}());
    std::set<int> kill_after;
    while (kill_after.size() < 3) kill_after.insert(std::uniform_int_distribution<int>(0, captures - 6)(random));
    std::uniform_int_distribution<int> delay_ms(0, 600);

    // Launchers end as soon as they have handed over; the one still running serves.
    std::vector<std::unique_ptr<Child>> children;
    int acknowledged = 0;
    int killed = 0;
    int kills_due = 0;
    for (int i = 0; i < captures; ++i) {
        std::ofstream(workspace) << fmt::format("{{\"id\":{}}}", 10 + i);
        children.push_back(launch({"-t", types[i % types.size()]}, {}, std::chrono::seconds(20)));
        enter(fmt::format("line {}", char('a' + i)));
        ASSERT_TRUE(wait_until_closed());
        ++acknowledged;
        if (kill_after.count(i)) ++kills_due;
        if (kills_due == 0) continue;
        // Its own note still waits on the language model, so the server is running,
        // unless a busy machine took so long to see the popup go that it has ended: then
        // the kill waits for the next capture's server.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        for (auto& child : children) {
            if (!child->running()) continue;
            ::kill(child->pid(), SIGKILL);
            EXPECT_EQ(child->wait().status, 128 + SIGKILL);
            ++killed;
            --kills_due;
        }
    }
    EXPECT_EQ(killed, 3);
    children.push_back(launch());  // saves what was left before its own popup
    enter("", {"-k", "Escape"});
    for (auto& child : children) {
        if (!child->running()) continue;
        const auto result = child->wait();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }

    const auto stored = notes();  // a torn line would not parse
    std::cout << "kill -9 x3: acknowledged " << acknowledged << ", stored " << stored.size() << "\n";
    ASSERT_EQ(stored.size(), std::size_t(captures));
    for (int i = 0; i < captures; ++i) {
        EXPECT_EQ(stored[i]["body"], fmt::format("line {}", char('a' + i)));
        EXPECT_EQ(stored[i]["workspace"], std::to_string(10 + i));
        EXPECT_EQ(stored[i]["type"], types[i % types.size()]);
    }
    EXPECT_TRUE(pending_records().empty());
}

// Asked to end while notes wait on the language model, the process stores them all
// without it, one log line each, and ends within a few seconds; likewise when its
// session bus goes away.
TEST_F(CapturePopup, APoliteEndStoresTheQueuedNotesFirst) {
    quillet::testing::HttpServer ollama;
    ollama.set_handler([](const quillet::testing::HttpExchange&) {
        return quillet::testing::HttpReply::json(kHeldAnswer).after(std::chrono::seconds(120));
    });
    use_language_model(ollama);
    for (const bool bus_lost : {false, true}) {
        SCOPED_TRACE(bus_lost ? "session bus lost" : "SIGTERM");
        fs::remove(home_.data() / "quillet" / "notes.jsonl");
        Env extra;
        std::unique_ptr<Child> bus;
        quillet::testing::TempDir bus_dir;
        if (bus_lost) {
            const std::string socket = (bus_dir.path() / "bus").string();
            bus = std::make_unique<Child>(std::vector<std::string>{"--session", "--nofork", "--address=unix:path=" + socket},
                                          quillet::e2e::RunOptions{.env = env(), .timeout = std::chrono::seconds(120),
                                                                   .program = "/usr/bin/dbus-daemon"});
            for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            extra.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket});
        }
        std::unique_ptr<Child> serving;
        std::vector<std::unique_ptr<Child>> launchers;
        const int captures = 6;
        for (int i = 0; i < captures; ++i) {
            auto child = launch({}, extra);
            enter(fmt::format("held line {}", char('a' + i)));
            ASSERT_TRUE(wait_until_closed());
            if (serving) launchers.push_back(std::move(child));
            else serving = std::move(child);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto asked = std::chrono::steady_clock::now();
        if (bus_lost) ::kill(bus->pid(), SIGKILL);
        else ::kill(serving->pid(), SIGTERM);
        const auto result = serving->wait();
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_LT(took, std::chrono::seconds(8));

        const auto stored = notes();
        std::cout << (bus_lost ? "bus lost" : "SIGTERM") << ": acknowledged " << captures << ", stored "
                  << stored.size() << " in " << std::chrono::duration<double>(took).count() << " s\n";
        ASSERT_EQ(stored.size(), std::size_t(captures));
        std::size_t logged = 0;
        for (int i = 0; i < captures; ++i) {
            EXPECT_EQ(stored[i]["body"], fmt::format("held line {}", char('a' + i)));
            const std::string id = stored[i]["id"];
            if (result.out.find("note " + id + " saved before the end") != std::string::npos) ++logged;
        }
        EXPECT_EQ(logged, std::size_t(captures)) << result.out;
        EXPECT_TRUE(pending_records().empty());
    }
}

// Asked to end with nothing queued, the process does not claim to be saving notes.
TEST_F(CapturePopup, AnEndWithNothingQueuedClaimsNoSaves) {
    auto popup = launch();
    ::kill(popup->pid(), SIGTERM);
    const auto result = popup->wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("saving the queued notes"), std::string::npos) << result.out;
}

// Records pile up while the store keeps failing. Under a desktop's usual limit of open
// files every one of them is stored, in capture order and before the line typed now,
// and none is set aside as broken.
TEST_F(CapturePopup, ThousandsOfLeftoversAreStoredUnderADesktopsOpenFileLimit) {
    using namespace std::chrono;
    const int leftovers = 1500;
    const quillet::Instant first = quillet::now_utc() - hours(1);
    for (int i = 0; i < leftovers; ++i) {
        // Written in the format of records before the type's choice was kept, as old
        // ones are; dropped at once, so no lock of this process's holds them.
        const quillet::PendingCapture capture{fmt::format("{:012x}", i), first + milliseconds(i),
                                              fmt::format("leftover {}", i), quillet::NoteType::note(), "3",
                                              nullptr, /*no_classify=*/true};
        ASSERT_TRUE(quillet::PendingRecord::write(capture));
    }
    const auto before = desktop_->screenshot();
    background_ = before;
    const auto started = steady_clock::now();
    Child popup({"--nofile=1024:4096", QUILLET_PROGRAM},
                {.env = env(), .timeout = seconds(120), .program = "/usr/bin/prlimit"});
    wait_for_change(before, seconds(10));
    enter("the line typed now");
    const auto result = popup.wait();
    const double took = duration<double>(steady_clock::now() - started).count();
    EXPECT_EQ(result.status, 0) << result.err;

    const auto stored = notes();
    std::size_t set_aside = 0;
    for (const auto& entry : fs::directory_iterator(home_.data() / "quillet" / "pending"))
        if (entry.path().extension() == ".broken") ++set_aside;
    std::cout << leftovers << " leftovers under 1,024 open files: stored " << stored.size() << " notes, set aside "
              << set_aside << ", in " << took << " s\n";
    EXPECT_EQ(set_aside, 0u);
    ASSERT_EQ(stored.size(), std::size_t(leftovers + 1));
    for (int i = 0; i < leftovers; ++i) ASSERT_EQ(stored[i]["body"], fmt::format("leftover {}", i)) << i;
    EXPECT_EQ(stored[leftovers]["body"], "the line typed now");
    EXPECT_TRUE(pending_records().empty());
    EXPECT_EQ(result.out.find("Too many open files"), std::string::npos);
}

// Each capture queued behind another process's lock on the note file holds its record
// open. Under a low limit of open files they use the descriptors up, and GDK ends the
// process with status 1 once the display needs one more. The log says why, and every
// capture whose popup closed stays pending: the next launch stores them, in order.
TEST_F(CapturePopup, RunningOutOfDescriptorsBehindAHeldLockIsLoggedAndLosesNoCapture) {
    using namespace std::chrono;
    const fs::path notes_path = home_.data() / "quillet" / "notes.jsonl";
    fs::create_directories(notes_path.parent_path());
    auto holder = std::make_unique<Child>(std::vector<std::string>{notes_path.string(), "sleep", "120"},
                                          quillet::e2e::RunOptions{.program = "/usr/bin/flock"});
    for (int i = 0; i < 100 && !fs::exists(notes_path); ++i) std::this_thread::sleep_for(milliseconds(20));
    const auto empty = middle_shot();
    ASSERT_TRUE(empty);
    Child serving({"--nofile=32:32", QUILLET_PROGRAM}, {.env = env(), .timeout = seconds(120), .program = "/usr/bin/prlimit"});
    std::vector<std::unique_ptr<Child>> launchers;
    int accepted = 0;  // popups closed by Enter while the process still ran
    for (int i = 0; i < 60 && serving.running(); ++i) {
        if (i > 0) launchers.push_back(std::make_unique<Child>(std::vector<std::string>{}, quillet::e2e::RunOptions{.env = env()}));
        if (!until_popup(*empty, true)) break;  // the process ended making it
        std::this_thread::sleep_for(milliseconds(200));  // focus settles
        enter(fmt::format("line {}", i));
        ASSERT_TRUE(until_popup(*empty, false));
        std::this_thread::sleep_for(milliseconds(100));
        if (serving.running()) ++accepted;
    }
    const auto ended = serving.wait();
    std::cout << "out of descriptors after " << accepted << " queued captures: status " << ended.status << "\n";
    EXPECT_EQ(ended.status, 1) << ended.out;
    // GDK's own words depend on whether a request or an event needed the descriptor.
    const auto said = quillet::e2e::lines(ended.out);
    const auto why = std::find_if(said.begin(), said.end(), [](const std::string& line) {
        return line.find("quillet: lost the display (") != std::string::npos;
    });
    ASSERT_NE(why, said.end()) << ended.out;
    EXPECT_NE(why->find("Too many open files"), std::string::npos) << *why;
    EXPECT_TRUE(why->ends_with("): GTK ends the process with status 1; the captures not yet stored stay pending for "
                               "the next start"))
        << *why;
    ASSERT_GT(accepted, 5);

    holder.reset();
    auto next = launch();
    enter("", {"-k", "Escape"});
    EXPECT_EQ(next->wait().status, 0);
    const auto stored = notes();
    ASSERT_GE(stored.size(), std::size_t(accepted));  // and the one whose Enter came as the process ended, maybe
    for (int i = 0; i < int(stored.size()); ++i) EXPECT_EQ(stored[i]["body"], fmt::format("line {}", i));
    EXPECT_TRUE(pending_records().empty());
}

// Seconds since `since`, for the figures the tests print.
double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Ended, or ended and waiting only to be reaped by a parent that does not.
bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
        const auto state = stat.find(") ");
        if (stat.empty() || (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An end that comes while an append is between its writes (a disk that stalls in the
// middle of a large line, then runs out of room) waits for the append to finish or cut
// back: the note file never keeps a torn line, and the note stays pending.
TEST_F(CapturePopup, AnEndDuringAStalledAppendLeavesNoTornLine) {
    using namespace std::chrono;
    const fs::path notes_path = home_.data() / "quillet" / "notes.jsonl";
    fs::create_directories(notes_path.parent_path());
    const std::string existing = quillet::e2e::note_line("aaaaaaaaaaaa", "2026-01-01T08:00:00Z", std::nullopt) + "\n";
    { std::ofstream(notes_path) << existing; }
    const quillet::PendingCapture capture{"bbbbbbbbbbbb", quillet::now_utc() - hours(1), std::string(3 << 20, 'x'),
                                          quillet::NoteType::note(), "3", nullptr, /*no_classify=*/true};
    ASSERT_TRUE(quillet::PendingRecord::write(capture));
    Env stalled = env();
    stalled.push_back({"LD_PRELOAD", QUILLET_STALL_WRITE});
    stalled.push_back({"STALL_WRITE_NAME", "/notes.jsonl"});
    stalled.push_back({"STALL_WRITE_SECONDS", "8"});
    const auto before = desktop_->screenshot();
    const auto started = steady_clock::now();
    // The first write of the 3 MiB line stops at the limit, 1 MiB on; the second stalls.
    Child popup({fmt::format("--fsize={0}:{0}", existing.size() + (1 << 20)), QUILLET_PROGRAM},
                {.env = stalled, .timeout = seconds(60), .program = "/usr/bin/prlimit"});
    wait_for_change(before, seconds(10));
    for (int i = 0; i < 100 && fs::file_size(notes_path) == existing.size(); ++i)
        std::this_thread::sleep_for(milliseconds(50));
    ASSERT_GT(fs::file_size(notes_path), existing.size()) << "the append never began";
    ::kill(popup.pid(), SIGTERM);
    const auto result = popup.wait();
    std::cout << "an end during a stalled append ended " << seconds_since(started) << " s after the launch\n";
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(notes_path), existing);
    EXPECT_EQ(pending_records().size(), 1u);
}



// The last line of a file, read from its end.
std::string last_line(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size <= 0) return "";
    const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    in.seekg(from);
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    return tail.substr(tail.find_last_of('\n') + 1);
}

// A round of leftovers costs about one read of the note file, whatever its size and
// however many leftovers it has, and a line typed 2 s after the launch, which is stored
// after them, is stored soon after its Enter.
TEST_F(CapturePopup, ARoundOfLeftoversOverALargeNoteFileTakesAboutOneScan) {
    using namespace std::chrono;
    const struct {
        int leftovers;
        int notes;
    } cases[] = {{100, 100'000}, {300, 20'000}};
    const fs::path folder = home_.data() / "quillet";
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} leftovers over {} notes", c.leftovers, c.notes));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const quillet::Instant first = quillet::now_utc() - hours(1);
        std::vector<quillet::Note> stored_before;
        for (int i = 0; i < c.notes; ++i) {
            // Shaped as people's notes are: some due, a few recurring, snoozed, done or tagged.
            quillet::Note note = quillet::Note::make(
                fmt::format("note {} call mum about the dentist{}", i, std::string_view(", buy oat milk and cheese for Monday", i % 37)),
                quillet::NoteType::todo(), std::to_string(1 + i % 9), first - minutes(c.notes - i));
            if (i % 3 == 0) note.time = note.created + hours(1 + i % 72);
            if (i % 20 == 0) note.rrule = "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0";
            if (note.time && i % 7 == 0) note.snoozed_until = *note.time + minutes(15);
            if (i % 10 < 3) note.mark_done(note.created + hours(2));
            if (i % 10 == 0) note.tags = {"home", "errand"};
            stored_before.push_back(std::move(note));
        }
        ASSERT_TRUE(quillet::write_notes((folder / "notes.jsonl").string(), stored_before));
        stored_before.clear();
        std::vector<fs::path> records;
        for (int i = 0; i < c.leftovers; ++i) {
            const quillet::PendingCapture capture{fmt::format("{:012x}", i), first + milliseconds(i),
                                                  fmt::format("leftover {}", i), quillet::NoteType::note(), "3",
                                                  nullptr, /*no_classify=*/true, true};
            auto record = quillet::PendingRecord::write(capture);
            ASSERT_TRUE(record);
            records.push_back(record->path());
        }
        // The round has ended once no leftover's record is left; the typed line is stored
        // once it is the file's last line, and was entered at its `created`.
        std::optional<double> round_took, typed_waited;
        bool typed = false;
        const auto started = steady_clock::now();
        const auto watch = [&](steady_clock::time_point until) {
            while (steady_clock::now() < until && (!round_took || !typed_waited)) {
                if (!round_took && std::none_of(records.begin(), records.end(), [](const fs::path& p) { return fs::exists(p); }))
                    round_took = seconds_since(started);
                if (const std::string line = typed ? last_line(folder / "notes.jsonl") : "";
                    line.find("the line typed now") != std::string::npos)
                    typed_waited = duration<double>(system_clock::now() - parse_utc(nlohmann::json::parse(line)["created"])).count();
                std::this_thread::sleep_for(milliseconds(20));
            }
        };
        auto popup = launch({}, {}, seconds(10));
        watch(started + seconds(2));
        enter("the line typed now");
        typed = true;
        watch(started + seconds(120));
        const auto result = popup->wait();
        EXPECT_EQ(result.status, 0) << result.err;
        std::cout << c.leftovers << " leftovers over " << c.notes << " notes: stored " << round_took.value_or(-1)
                  << " s after the launch; the line typed 2 s after the launch stored " << typed_waited.value_or(-1)
                  << " s after its Enter\n";
        ASSERT_TRUE(round_took && typed_waited) << "not stored within 120 s";
        // A read of the file for each leftover took 11 to 15 s here, and the typed line
        // waited 9 to 13 s; one read for the round takes about 1 to 2 s in all.
        EXPECT_LT(*round_took, 6.0);
        EXPECT_LT(*typed_waited, 3.0);

        const auto text = read_file(folder / "notes.jsonl");
        const auto stored = quillet::e2e::lines(text);
        ASSERT_EQ(stored.size(), std::size_t(c.notes + c.leftovers + 1));
        for (int i = 0; i < c.leftovers; ++i)
            ASSERT_EQ(nlohmann::json::parse(stored[c.notes + i])["body"], fmt::format("leftover {}", i)) << i;
        EXPECT_EQ(nlohmann::json::parse(stored.back())["body"], "the line typed now");
    }
}

// Asked to end while a save blocks (on another process's lock on the note file, or in a
// `systemd-run` that never returns), the process still ends within 6 s; a launch
// meanwhile gets a popup of its own at once; what was not stored is stored, once, by the
// next launch after the block is gone.
TEST_F(CapturePopup, APoliteEndEndsInTimeWhateverBlocks) {
    const fs::path notes_path = home_.data() / "quillet" / "notes.jsonl";
    const fs::path hung_pids = bin_.path() / "hung.pids";
    for (const bool lock_held : {true, false}) {
        SCOPED_TRACE(lock_held ? "note file locked" : "systemd-run hung");
        fs::create_directories(notes_path.parent_path());
        fs::remove(notes_path);
        fs::remove(bin_.path() / "systemd-run.args");
        std::unique_ptr<Child> holder;
        if (lock_held) {
            holder = std::make_unique<Child>(std::vector<std::string>{notes_path.string(), "sleep", "120"},
                                             quillet::e2e::RunOptions{.program = "/usr/bin/flock"});
            for (int i = 0; i < 100 && !fs::exists(notes_path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            // A tool that has started one of its own: both must go with the end.
            write_tool("systemd-run", "sleep 120 </dev/null >/dev/null 2>&1 &\necho $! >> '" + hung_pids.string() +
                                          "'\necho $$ >> '" + hung_pids.string() + "'\nwait\n");
        }
        const std::vector<std::string> lines = {"call the plumber tomorrow at 9", "water the plants tomorrow at 8"};
        const auto first_launched = std::chrono::steady_clock::now();
        auto serving = launch();
        const double first_popup = seconds_since(first_launched);
        enter(lines[0]);
        ASSERT_TRUE(wait_until_closed());
        {
            auto handed_over = launch();
            enter(lines[1]);
            ASSERT_TRUE(wait_until_closed());
            EXPECT_EQ(handed_over->wait().status, 0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto asked = std::chrono::steady_clock::now();
        ::kill(serving->pid(), SIGTERM);

        // Served at once by a process of its own, while the first still ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto launched = std::chrono::steady_clock::now();
        auto meanwhile = launch({}, {}, std::chrono::seconds(4));
        std::cout << (lock_held ? "lock held" : "systemd-run hung") << ": a launch during the end showed its popup in "
                  << seconds_since(launched) << " s, the first launch in " << first_popup
                  << " s (screenshots every 0.1 s, 0.2 s settling included)\n";
        EXPECT_TRUE(serving->running()) << "the first process ended before the launch came";
        enter("", {"-k", "Escape"});
        const auto own = meanwhile->wait();
        EXPECT_EQ(own.status, 0) << own.out << own.err;

        while (serving->running() && std::chrono::steady_clock::now() - asked < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double took = seconds_since(asked);
        // Before the wait for the output, which a tool left running would hold open.
        for (const auto& pid : quillet::e2e::lines(read_file(hung_pids))) EXPECT_TRUE(gone(std::stoi(pid))) << pid;
        const auto ended = serving->wait();
        std::cout << (lock_held ? "lock held" : "systemd-run hung") << ": SIGTERM to the end " << took << " s\n";
        EXPECT_LT(took, 6.0) << ended.out;
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;

        // The block gone, the next launch stores what is left before its own popup.
        holder.reset();
        fs::remove(bin_.path() / "systemd-run");
        for (const auto& pid : quillet::e2e::lines(read_file(hung_pids))) ::kill(std::stoi(pid), SIGKILL);
        fs::remove(hung_pids);
        auto next = launch();
        enter("", {"-k", "Escape"});
        const auto replayed = next->wait();
        EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;

        const auto stored = notes();
        ASSERT_EQ(stored.size(), lines.size()) << replayed.out;
        const std::string timers = read_file(bin_.path() / "systemd-run.args");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(std::string(stored[i]["body"]))) << stored[i].dump();
            const std::string id = stored[i]["id"];
            EXPECT_NE(timers.find("quillet-reminder-" + id), std::string::npos) << "no timer asked for " << id;
        }
        EXPECT_TRUE(pending_records().empty());
    }
}

// A launch while the running process is frozen: no one can serve it, and it says so
// within a few seconds rather than after GDBus's 25 s.
TEST_F(CapturePopup, ALaunchThatNoProcessServesFailsWithAMessage) {
    auto frozen = launch();
    ::kill(frozen->pid(), SIGSTOP);
    const auto asked = std::chrono::steady_clock::now();
    const auto second = quillet::e2e::run({}, {.env = env(), .timeout = std::chrono::seconds(30)});
    const double took = seconds_since(asked);
    ::kill(frozen->pid(), SIGCONT);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("Error: "), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("no instance took the launch within 3 s"), std::string::npos) << second.err;
    EXPECT_LT(took, 6.0);
    enter("", {"-k", "Escape"});
    EXPECT_EQ(frozen->wait().status, 0);
}

// A signal after the run, while the process waits at exit for a calendar upload that
// the server never answers, ends that wait at once, with one line saying so.
TEST_F(CapturePopup, ASignalAfterTheRunEndsTheWaitForUploads) {
    quillet::testing::HttpServer calendar;
    calendar.set_handler([](const quillet::testing::HttpExchange&) {
        return quillet::testing::HttpReply::with(201).after(std::chrono::seconds(60));
    });
    settings(fmt::format("[model.ollama]\nenabled = false\n[calendar]\nenabled = true\nurl = \"{}/cal/\"\n"
                         "username = \"alice\"\npassword = \"pw\"\n",
                         calendar.url()));
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const std::size_t uploads = calendar.requests().size();
        auto popup = launch();
        enter("call the plumber tomorrow at 9");
        ASSERT_TRUE(calendar.wait_for_requests(uploads + 1, std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the run has returned by now
        ASSERT_TRUE(popup->running());
        const auto asked = std::chrono::steady_clock::now();
        ::kill(popup->pid(), signal);
        while (popup->running() && std::chrono::steady_clock::now() - asked < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double took = seconds_since(asked);
        const auto result = popup->wait();
        std::cout << strsignal(signal) << " after the run: ended " << took << " s later\n";
        EXPECT_LT(took, 2.0);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("CalDAV: no longer waiting for uploads: the process was asked to end"), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("upload cut off when the process ended"), std::string::npos) << result.out;
    }
    EXPECT_EQ(notes().size(), 2u);
}

// Holds the capture application's bus name the way a process that is ending does, and
// lets it go once a launch has met that state.
class EndingInstance {
public:
    enum class Meets {
        objects_gone,        // GDBus answers "No such interface"
        end_before_answer,   // the list of actions is given, the activation never answered
        refused_activation,  // the list is given, the activation refused: the action is gone
    };
    EndingInstance(const std::string& bus_address, Meets meets) {
        meets_ = meets;
        met_ = false;
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            ADD_FAILURE() << error->message;
            return;
        }
        g_dbus_connection_add_filter(bus_, &EndingInstance::filter, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "dev.sorrel.quillet", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!owned) {
            ADD_FAILURE() << error->message;
            return;
        }
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
        EXPECT_EQ(answer, 1u);  // the primary owner
        release_ = std::thread([this] {
            for (int i = 0; i < 800 && !met_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);  // the process has ended
        });
    }
    ~EndingInstance() {
        if (release_.joinable()) release_.join();
        if (bus_) g_object_unref(bus_);
    }
    bool met() const { return met_; }

private:
    // Runs on GDBus's own thread, so the test's thread need not run a main loop.
    static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        const bool answers_actions = meets_ != Meets::objects_gone;
        if (member == "DescribeAll" && answers_actions) {
            GDBusMessage* reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, g_variant_new_parsed("({'capture': (true, @g '(asasb)', @av [])},)"));
            g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(reply);
            g_object_unref(message);
            return nullptr;
        }
        if (member == (answers_actions ? "Activate" : "DescribeAll")) met_ = true;
        if (member == "Activate") {
            if (meets_ == Meets::refused_activation) {
                GDBusMessage* reply = g_dbus_message_new_method_error_literal(
                    message, "org.freedesktop.DBus.Error.InvalidArgs", "Unknown action ‘capture’");
                g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
                g_object_unref(reply);
            }
            g_object_unref(message);  // otherwise never answered
            return nullptr;
        }
        return message;
    }

    static inline std::atomic<Meets> meets_ = Meets::objects_gone;
    static inline std::atomic<bool> met_ = false;
    GDBusConnection* bus_ = nullptr;
    std::thread release_;
};

// A launch that meets the running process as it ends, its objects already gone or
// going before it has served the launch, or its launch action already withdrawn, tries
// again until it is served: here by becoming the first instance itself.
TEST_F(CapturePopup, ALaunchWhileTheRunningProcessEndsIsServed) {
    using Meets = EndingInstance::Meets;
    for (const Meets meets : {Meets::objects_gone, Meets::end_before_answer, Meets::refused_activation}) {
        SCOPED_TRACE(meets == Meets::objects_gone        ? "objects gone"
                     : meets == Meets::end_before_answer ? "ended before serving the launch"
                                                         : "launch refused");
        fs::remove(home_.data() / "quillet" / "notes.jsonl");
        std::unique_ptr<Child> popup;
        {
            EndingInstance ending(desktop_->bus_address(), meets);
            popup = launch({}, {}, std::chrono::seconds(25));
            EXPECT_TRUE(ending.met());
        }
        enter("served after the hand-over");
        const auto result = popup->wait();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        const auto stored = notes();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]["body"], "served after the hand-over");
    }
}

// The HTTP library and its TLS tree are opened by the first request, a save's: each
// popup starts without them, and the notes still go through the language model (an
// untimed line) and on to the calendar (a timed one, which the rules alone type).
TEST_F(CapturePopup, OpensTheHttpLibraryOnlyForTheSavesFirstRequest) {
    quillet::testing::RadicaleServer radicale;
    std::atomic<int> popup_pid = 0;
    std::atomic<bool> mapped_while_asked = false;
    quillet::testing::HttpServer ollama;
    ollama.set_handler([&](const quillet::testing::HttpExchange&) {
        mapped_while_asked = memory_map(popup_pid).find("libcurl") != std::string::npos;
        return quillet::testing::HttpReply::json(R"({"response":"{\"type\":\"idea\"}","done":true})");
    });
    settings(fmt::format("[model.ollama]\nenabled = true\nendpoint = \"{}\"\nconfidence_threshold = 1.0\n"
                         "[calendar]\nenabled = true\nurl = \"{}\"\nusername = \"{}\"\npassword = \"{}\"\n",
                         ollama.url(), radicale.calendar_url(), radicale.user(), radicale.password()));
    for (const std::string text : {"a tiny desk lamp", "call the plumber tomorrow at 9"}) {
        auto popup = launch();
        popup_pid = popup->pid();
        EXPECT_EQ(memory_map(popup_pid).find("libcurl"), std::string::npos) << "mapped before any request: " << text;
        enter(text);
        const auto result = popup->wait();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }
    ASSERT_EQ(ollama.requests().size(), 1u);
    EXPECT_TRUE(mapped_while_asked) << "libcurl was not mapped while the language model was asked";

    const auto stored = notes();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["type"], "idea");
    EXPECT_FALSE(stored[1]["time"].is_null());
    EXPECT_EQ(radicale.items().size(), 1u);
}

}  // namespace
