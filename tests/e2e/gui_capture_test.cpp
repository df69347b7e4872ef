// The capture popup on a real (headless) Wayland desktop, typed into with wtype.
#include "desktop.hpp"
#include "harness.hpp"
#include "support/http_server.hpp"
#include "support/radicale.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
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
        Env e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        auto child = std::make_unique<Child>(args, quillet::e2e::RunOptions{.env = e, .timeout = std::chrono::seconds(60)});
        wait_for_change(before, limit);
        return child;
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
