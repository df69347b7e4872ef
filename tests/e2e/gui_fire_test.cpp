// The reminder command on a real (headless) desktop: the window opens, a recurring
// note moves on first, and a second reminder only adds a window to the running one.
#include "desktop.hpp"
#include "harness.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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
        const std::string script = bin_.write("systemd-run", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.args\"\n");
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(notes_.parent_path());
    }

    quillet::e2e::RunOptions options() const {
        quillet::e2e::RunOptions o;
        o.env = desktop_->env();
        o.env.push_back({"PATH", bin_.str() + ":/usr/bin:/bin"});
        o.env.push_back({"QUILLET_BIN", "/bin/true"});
        o.env.push_back({"TZ", "UTC"});
        o.timeout = std::chrono::seconds(60);
        return o;
    }

    bool wait_for_change(const std::optional<quillet::e2e::Image>& before) {
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = desktop_->screenshot();
            if (now && before && now->rgb != before->rgb) return true;
        }
        return false;
    }

    quillet::e2e::Desktop* desktop_ = nullptr;
    quillet::testing::TempHome home_;
    quillet::testing::TempDir bin_;
    fs::path notes_ = home_.data() / "quillet" / "notes.jsonl";
};

TEST_F(FireWindow, ADailyNoteMovesOnAndItsWindowOpens) {
    const auto now = std::chrono::system_clock::now();
    { std::ofstream(notes_) << note_line("dddddddddddd", utc_text(now), "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0") << "\n"; }
    const auto before = desktop_->screenshot();
    Child reminder({"fire", "dddddddddddd"}, options());
    ASSERT_TRUE(wait_for_change(before)) << "no reminder window";
    EXPECT_TRUE(reminder.running());

    // Moved on to the next 08:00 before the window opened, with a timer for it.
    std::ifstream in(notes_);
    std::string line;
    std::getline(in, line);
    const auto stored = nlohmann::json::parse(line);
    const std::string next = stored["time"];
    EXPECT_TRUE(next.ends_with("T08:00:00Z")) << next;
    EXPECT_GT(next, utc_text(now));
    EXPECT_TRUE(stored["snoozed_until"].is_null());
    EXPECT_NE(quillet::testing::read_file(bin_.path() / "systemd-run.args").find("quillet-reminder-dddddddddddd"),
              std::string::npos);

    // A second reminder only activates the running one, which opens another window
    // for its own note; the second process ends at once.
    { std::ofstream(notes_, std::ios::app) << note_line("eeeeeeeeeeee", utc_text(now), std::nullopt) << "\n"; }
    const auto second = quillet::e2e::run({"fire", "eeeeeeeeeeee"}, options());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(reminder.running());
}

}  // namespace
