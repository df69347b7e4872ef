#include "pending_captures.hpp"

#include <quillet/log.hpp>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quillet::NoteType;
using quillet::PendingCapture;
using quillet::PendingRecord;

namespace {

quillet::Instant at_second(long long second) { return quillet::Instant{std::chrono::seconds(second)}; }

PendingCapture capture(std::string id, long long second, std::string text = "a line") {
    return PendingCapture{std::move(id), at_second(second), std::move(text), NoteType::todo(), "3", nullptr, false};
}

fs::path pending_folder(const quillet::testing::TempHome& home) { return home.data() / "quillet" / "pending"; }

std::vector<std::string> ids(const std::vector<quillet::Leftover>& leftovers) {
    std::vector<std::string> out;
    for (const auto& leftover : leftovers) out.push_back(leftover.capture.id);
    return out;
}

}  // namespace

TEST(PendingCaptures, TheRecordKeepsEveryFieldOfTheCapture) {
    const PendingCapture cases[] = {
        {"0123456789ab", at_second(1'800'000'000) + std::chrono::nanoseconds(123), "  td: milk \"2%\"\t", NoteType::todo(),
         "-98", nullptr, false, true},
        {"ba9876543210", at_second(0), "x", NoteType::tag("shopping"), std::nullopt, nullptr, true, false},
        {"ba9876543211", at_second(0), "x", NoteType::note(), std::nullopt, nullptr, false, std::nullopt},
    };
    for (const auto& original : cases) {
        const auto read = quillet::read_pending_record(quillet::pending_record_text(original));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->id, original.id);
        EXPECT_EQ(read->created, original.created);
        EXPECT_EQ(read->text, original.text);
        EXPECT_EQ(read->note_type, original.note_type);
        EXPECT_EQ(read->workspace, original.workspace);
        EXPECT_EQ(read->no_classify, original.no_classify);
        EXPECT_EQ(read->type_chosen, original.type_chosen);
    }
}

// Records written before the type's choice was kept still read; the flags line takes
// no other field and needs `no_classify`.
TEST(PendingCaptures, TheFlagsLineOfOldAndBadRecords) {
    const std::string note =
        R"({"id":"0123456789ab","body":"idea: a lamp","type":"idea","time":null,"rrule":null,"done":false,)"
        R"("workspace":"3","created":"2026-01-05T10:00:00Z","snoozed_until":null,"completed":null,"tags":[],)"
        R"("caldav_uid":null})";
    const auto old = quillet::read_pending_record(note + "\n{\"no_classify\":false}\n");
    ASSERT_TRUE(old) << old.error().message();
    EXPECT_EQ(old->note_type, NoteType::idea());
    EXPECT_EQ(old->type_chosen, std::nullopt);
    EXPECT_EQ(quillet::pending_record_text(*old), note + "\n{\"no_classify\":false}\n");

    const struct {
        const char* flags;
        const char* error;
    } bad[] = {
        {R"({"no_classify":false,"type_chosen":true,"colour":true})", "unknown field `colour`"},
        {R"({"type_chosen":true})", "missing field `no_classify`"},
        {R"({"no_classify":false,"type_chosen":1})", ""},
    };
    for (const auto& c : bad) {
        const auto read = quillet::read_pending_record(note + "\n" + c.flags + "\n");
        ASSERT_FALSE(read) << c.flags;
        EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
}

TEST(PendingCaptures, ARecordIsPrivateAndGoesOnlyWhenRemoved) {
    quillet::testing::TempHome home;
    auto record = PendingRecord::write(capture("0123456789ab", 1'800'000'000));
    ASSERT_TRUE(record) << record.error().message();
    struct stat status {};
    ASSERT_EQ(::stat(record->path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Nothing but the record: no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(pending_folder(home)), fs::directory_iterator()), 1);
    const std::string path = record->path();
    std::move(*record).remove();
    EXPECT_FALSE(fs::exists(path));
}

// A record whose process still lives is that process's to save; one left by an ended
// process (its descriptor closed, the record kept) is claimed, in capture order.
TEST(PendingCaptures, LeftoversAreThoseOfEndedProcessesInCaptureOrder) {
    quillet::testing::TempHome home;
    auto config = std::make_shared<const quillet::Config>();
    {
        // Written out of order: the moment of Enter decides, not the writing.
        for (const auto& [id, second] : {std::pair{"00000000000c", 30}, {"00000000000a", 10}, {"00000000000b", 20}})
            ASSERT_TRUE(PendingRecord::write(capture(id, second)));
    }
    auto live = PendingRecord::write(capture("00000000000d", 5));
    ASSERT_TRUE(live);

    auto leftovers = quillet::claim_leftovers(config);
    EXPECT_EQ(ids(leftovers), (std::vector<std::string>{"00000000000a", "00000000000b", "00000000000c"}));
    for (const auto& leftover : leftovers) EXPECT_EQ(leftover.capture.config, config);
    // Claimed ones are held now, as this process's own.
    EXPECT_TRUE(quillet::claim_leftovers(config).empty());
    for (auto& leftover : leftovers) std::move(leftover.record).remove();
    std::move(*live).remove();
    EXPECT_TRUE(quillet::claim_leftovers(config).empty());
}

TEST(PendingCaptures, ABrokenRecordIsReportedOnceAndSetAside) {
    quillet::testing::TempHome home;
    { ASSERT_TRUE(PendingRecord::write(capture("00000000000a", 10))); }
    fs::create_directories(pending_folder(home));
    const fs::path broken = pending_folder(home) / "00000000000000000005-00000000000b.capture";
    const std::string cases[] = {"{\"id\":\"00000000000b\"", "", "\xff\xfe\n"};
    for (const auto& text : cases) {
        std::ofstream(broken, std::ios::binary) << text;
        quillet::log::Capture log;
        const auto leftovers = quillet::claim_leftovers(std::make_shared<const quillet::Config>());
        EXPECT_EQ(ids(leftovers), std::vector<std::string>{"00000000000a"}) << text;
        const auto lines = log.of("quillet");
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].level, quillet::log::Level::error);
        EXPECT_TRUE(lines[0].message.starts_with("cannot read pending capture " + broken.string() + ": "))
            << lines[0].message;
        EXPECT_TRUE(lines[0].message.ends_with("; kept as " + broken.string() + ".broken")) << lines[0].message;
        EXPECT_FALSE(fs::exists(broken));
        EXPECT_TRUE(fs::exists(broken.string() + ".broken"));
        fs::remove(broken.string() + ".broken");
    }
    // One that cannot even be looked at (a link to itself) is set aside the same way.
    fs::create_symlink(broken.filename(), broken);
    quillet::log::Capture log;
    EXPECT_EQ(ids(quillet::claim_leftovers(std::make_shared<const quillet::Config>())),
              std::vector<std::string>{"00000000000a"});
    EXPECT_EQ(log.of("quillet").size(), 1u);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(broken)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(broken.string() + ".broken")));
}
