#include "save_pipeline.hpp"

#include <quillet/log.hpp>
#include <quillet/store.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using quillet::NoteType;
using quillet::PendingCapture;

namespace {

// A temporary home with a fake systemd-run first on PATH that records its arguments
// and exits with the status in $FAKE_SYSTEMD_RUN_STATUS.
struct Desk {
    quillet::testing::TempHome home;
    quillet::testing::TempDir bin;
    fs::path record = bin.path() / "systemd-run.args";
    quillet::Config config;

    Desk() {
        const std::string script = bin.write("systemd-run",
                                             "#!/bin/sh\n"
                                             "printf '%s\\n' \"$@\" >> \"" + record.string() + "\"\n"
                                             "exit ${FAKE_SYSTEMD_RUN_STATUS:-0}\n");
        fs::permissions(script, fs::perms::owner_all);
        home.env().set("PATH", bin.str() + ":/usr/bin:/bin");
        home.env().set("QUILLET_BIN", "/bin/true");
        home.env().set("TZ", "UTC");
        config.model.ollama.enabled = false;  // no language-model server here
        config.model.path = (home.home() / "no-model.onnx").string();
    }

    PendingCapture capture(std::string text, NoteType selected, bool no_classify = false,
                           quillet::Instant entered = quillet::now_utc()) {
        return PendingCapture{quillet::Note::fresh_id(), entered, std::move(text), std::move(selected), "3",
                              std::make_shared<const quillet::Config>(config), no_classify};
    }

    bool save(std::string text, NoteType selected, bool no_classify = false) {
        return quillet::save_capture(capture(std::move(text), std::move(selected), no_classify));
    }

    std::vector<quillet::Note> notes() {
        auto store = quillet::Store::make();
        EXPECT_TRUE(store);
        auto notes = store->load();
        EXPECT_TRUE(notes);
        return notes ? *notes : std::vector<quillet::Note>{};
    }

    bool timer_requested() const { return fs::exists(record); }
};

}  // namespace

TEST(SavePipeline, WithoutClassifyingTheLineIsKeptAsTyped) {
    Desk desk;
    desk.save("  td: buy milk  ", NoteType::todo(), /*no_classify=*/true);
    const auto notes = desk.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].body, "  td: buy milk  ");
    EXPECT_EQ(notes[0].type, NoteType::todo());
    EXPECT_EQ(notes[0].workspace, "3");
    EXPECT_FALSE(notes[0].time);
    EXPECT_FALSE(notes[0].rrule);
    EXPECT_FALSE(desk.timer_requested());
}

TEST(SavePipeline, TheClassifierSetsTimeBodyAndTypeAndATimerIsRequested) {
    Desk desk;
    desk.save("buy milk tomorrow at 9", NoteType::note());
    const auto notes = desk.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].time);
    EXPECT_EQ(notes[0].body, "buy milk tomorrow");  // the clock phrase is read first and cut
    EXPECT_NE(notes[0].type, NoteType::note());
    EXPECT_TRUE(desk.timer_requested());
    EXPECT_NE(quillet::testing::read_file(desk.record).find("quillet-reminder-" + notes[0].id), std::string::npos);
}

TEST(SavePipeline, AChosenTypeOutranksTheClassifiers) {
    Desk desk;
    desk.save("td: buy milk", NoteType::todo());  // the prefix selected todo
    desk.config.settings.default_type = "todo";
    desk.save("why is the sky blue?", NoteType::todo());  // left at the default
    desk.config.settings.default_type = "note";
    desk.save("why is the sky blue?", NoteType::tag("shopping"));
    const auto notes = desk.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].type, NoteType::todo());
    EXPECT_EQ(notes[0].body, "buy milk");
    EXPECT_EQ(notes[1].type, NoteType::question());
    EXPECT_EQ(notes[2].type, NoteType::tag("shopping"));
}

TEST(SavePipeline, FailuresAreLoggedAndNothingIsShown) {
    Desk desk;
    {
        desk.home.env().set("FAKE_SYSTEMD_RUN_STATUS", "1");
        quillet::log::Capture capture;
        desk.save("call mum tomorrow at 9", NoteType::note());
        const auto lines = capture.of("quillet");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, quillet::log::Level::warn);
        EXPECT_TRUE(lines[0].message.starts_with("failed to schedule reminder: systemd-run failed for reminder "))
            << lines[0].message;
        EXPECT_EQ(desk.notes().size(), 1u);  // stored all the same
    }
    {
        const fs::path notes = desk.home.data() / "quillet" / "notes.jsonl";
        fs::remove(notes);
        fs::create_directories(notes);  // a folder where the note file belongs
        quillet::log::Capture capture;
        EXPECT_FALSE(desk.save("x", NoteType::note(), true));
        const auto lines = capture.of("quillet");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, quillet::log::Level::error);
        EXPECT_EQ(lines[0].message, "failed to save note: Is a directory (os error 21)");
    }
}

// A wait for another process's lock on the note file, given up as the process ends,
// loses no note when its record stays: the note is stored by the next start, and that
// is what the log says. Without a record it is lost, a failure like any other.
TEST(SavePipeline, AGivenUpLockWaitKeepsTheNotePendingWhenItHasARecord) {
    Desk desk;
    auto store = quillet::Store::make();
    ASSERT_TRUE(store);
    const int holder = ::open(store->notes_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::atomic<bool> overdue = true;
    const struct {
        bool kept_pending;
        quillet::log::Level level;
        std::string message;  // {} the note's id
    } cases[] = {
        {true, quillet::log::Level::warn, "note {} kept pending for the next start: gave up waiting for the note file's lock"},
        {false, quillet::log::Level::error, "failed to save note: gave up waiting for the note file's lock"},
    };
    for (const auto& c : cases) {
        const PendingCapture capture = desk.capture("water the plants", NoteType::note(), true);
        quillet::log::Capture log;
        EXPECT_FALSE(quillet::save_capture(capture, nullptr, &overdue, c.kept_pending));
        const auto lines = log.of("quillet");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].message, fmt::format(fmt::runtime(c.message), capture.id));
    }
    ::close(holder);
    EXPECT_TRUE(desk.notes().empty());
}

// The choice is the one made at Enter, whatever the default type is when the save
// runs; a record written before the choice was kept compares with the default then.
TEST(SavePipeline, TheTypesChoiceMadeAtEnterHolds) {
    const struct {
        NoteType selected;
        std::optional<bool> chosen;
        const char* default_now;
        NoteType stored;
    } cases[] = {
        {NoteType::idea(), true, "idea", NoteType::idea()},
        {NoteType::note(), false, "idea", NoteType::question()},
        {NoteType::idea(), std::nullopt, "idea", NoteType::question()},
        {NoteType::idea(), std::nullopt, "note", NoteType::idea()},
    };
    Desk desk;
    for (const auto& c : cases) {
        desk.config.settings.default_type = c.default_now;
        PendingCapture capture = desk.capture("why is the sky blue?", c.selected);
        capture.type_chosen = c.chosen;
        ASSERT_TRUE(quillet::save_capture(capture));
        EXPECT_EQ(desk.notes().back().type, c.stored) << c.selected.debug_name() << " " << c.default_now;
    }
}

// However late its turn comes, a note is read as of the moment of Enter.
TEST(SavePipeline, TheMomentOfEnterIsTheNotesMomentAndItsNow) {
    Desk desk;
    using namespace std::chrono;
    const quillet::Instant entered = sys_days(2026y / January / 5d) + 10h + 30s;  // long past
    const struct {
        const char* text;
        quillet::Instant due;
    } cases[] = {
        {"rem: stand up at 10:01", sys_days(2026y / January / 5d) + 10h + 1min},  // today, not tomorrow
        {"call the plumber in 10 minutes", entered + 10min},
    };
    for (const auto& c : cases) {
        const PendingCapture pending = desk.capture(c.text, NoteType::note(), false, entered);
        ASSERT_TRUE(quillet::save_capture(pending));
        const auto notes = desk.notes();
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back().id, pending.id) << c.text;
        EXPECT_EQ(notes.back().created, entered) << c.text;
        EXPECT_EQ(notes.back().time, c.due) << c.text;
    }
}

// The process is asked to end: the language model is given up at once when the
// request is out, and not asked at all after that; the note is stored all the same.
TEST(SavePipeline, WhileEndingTheLanguageModelIsSkipped) {
    Desk desk;
    quillet::testing::HttpServer ollama;
    ollama.set_handler([](const quillet::testing::HttpExchange&) {
        return quillet::testing::HttpReply::json(R"({"response":"{\"type\":\"idea\"}","done":true})")
            .after(std::chrono::seconds(30));
    });
    desk.config.model.ollama.enabled = true;
    desk.config.model.ollama.endpoint = ollama.url();
    desk.config.model.ollama.confidence_threshold = 1.0f;  // always asked
    std::atomic<bool> ending = false;

    const auto start = std::chrono::steady_clock::now();
    std::thread signal([&] {
        ASSERT_TRUE(ollama.wait_for_requests(1, std::chrono::seconds(20)));
        ending = true;
    });
    {
        quillet::log::Capture log;
        EXPECT_TRUE(quillet::save_capture(desk.capture("a tiny desk lamp", NoteType::todo()), &ending));
        signal.join();
        // Given up on purpose: no warning that the server failed.
        for (const auto& line : log.of("quillet_shared::ai"))
            EXPECT_LT(line.level, quillet::log::Level::warn) << line.message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the 30 s hold

    EXPECT_TRUE(quillet::save_capture(desk.capture("another lamp", NoteType::todo()), &ending));
    EXPECT_EQ(ollama.requests().size(), 1u);
    const auto notes = desk.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].body, "a tiny desk lamp");
    EXPECT_EQ(notes[1].body, "another lamp");
}

// A process killed after storing a note but before asking for its timer leaves the
// record behind; the next start asks for the timer of the stored note (not of a done
// one) and stores nothing twice.
TEST(SavePipeline, AStoredLeftoverStillGetsItsTimer) {
    Desk desk;
    const auto now = quillet::now_utc();
    auto store = quillet::Store::make();
    ASSERT_TRUE(store);
    std::vector<PendingCapture> leftovers;
    for (const bool done : {true, false}) {
        auto note = quillet::Note::make(quillet::Note::fresh_id(), "water the plants", NoteType::reminder(), "3", now);
        note.time = now + std::chrono::hours(2);
        note.done = done;
        ASSERT_TRUE(store->append(note));
        auto capture = desk.capture("water the plants in two hours", NoteType::reminder());
        capture.id = note.id;
        leftovers.push_back(std::move(capture));
    }
    const std::string done_id = leftovers[0].id, waiting_id = leftovers[1].id;
    for (auto& capture : leftovers) quillet::save_off_main_loop(std::move(capture), std::nullopt, true, nullptr);
    // Until the request has ended: the file is there as soon as the tool starts writing.
    for (int i = 0; i < 500 && quillet::saves_pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(desk.timer_requested());
    const std::string requested = quillet::testing::read_file(desk.record);
    EXPECT_NE(requested.find("quillet-reminder-" + waiting_id), std::string::npos) << requested;
    EXPECT_EQ(requested.find(done_id), std::string::npos) << requested;
    EXPECT_EQ(desk.notes().size(), 2u);
}

// Saves count as pending from the moment they are asked for until they have ended.
TEST(SavePipeline, SavesArePendingUntilTheyHaveEnded) {
    Desk desk;
    quillet::testing::HttpServer ollama;
    ollama.set_handler([](const quillet::testing::HttpExchange&) {
        return quillet::testing::HttpReply::json(R"({"response":"{\"type\":\"idea\"}","done":true})")
            .after(std::chrono::seconds(1));
    });
    desk.config.model.ollama.enabled = true;
    desk.config.model.ollama.endpoint = ollama.url();
    desk.config.model.ollama.confidence_threshold = 1.0f;
    const auto until_ended = [] {
        for (int i = 0; i < 1000 && quillet::saves_pending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !quillet::saves_pending();
    };
    ASSERT_TRUE(until_ended());  // nothing left of earlier tests
    quillet::save_off_main_loop(desk.capture("a tiny desk lamp", NoteType::note()), std::nullopt, false, nullptr);
    EXPECT_TRUE(quillet::saves_pending());
    ASSERT_TRUE(ollama.wait_for_requests(1, std::chrono::seconds(10)));
    EXPECT_TRUE(quillet::saves_pending());
    EXPECT_TRUE(until_ended());
    EXPECT_EQ(desk.notes().size(), 1u);
}
