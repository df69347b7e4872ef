#include "pending_captures.hpp"

#include <quillet/log.hpp>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using quillet::Leftover;
using quillet::NoteType;
using quillet::PendingCapture;
using quillet::PendingRecord;

namespace {

quillet::Instant at_second(long long second) { return quillet::Instant{std::chrono::seconds(second)}; }

PendingCapture capture(std::string id, long long second, std::string text = "a line") {
    return PendingCapture{std::move(id), at_second(second), std::move(text), NoteType::todo(), "3", nullptr, false, {}};
}

fs::path pending_folder(const quillet::testing::TempHome& home) { return home.data() / "quillet" / "pending"; }

// Leaves records as an ended process does: written, its descriptors closed.
void leave_records(std::initializer_list<std::pair<const char*, long long>> records) {
    for (const auto& [id, second] : records) ASSERT_TRUE(PendingRecord::write(capture(id, second)));
}

// One round of claiming, which hands each leftover to `save` (by default: stored,
// record removed) and goes on until `leaving` says so; the ids in the order handed.
std::vector<std::string> claim_round(const std::function<void(Leftover&)>& save = {},
                                     const std::function<bool()>& leaving = [] { return false; }) {
    std::vector<std::string> ids;
    const auto config = std::make_shared<const quillet::Config>();
    quillet::claim_leftovers(
        config,
        [&](Leftover leftover) {
            EXPECT_EQ(leftover.capture.config, config);
            ids.push_back(leftover.capture.id);
            if (save) save(leftover);
            else std::move(leftover.record).remove();
        },
        leaving);
    return ids;
}

// The descriptors this process holds on files in `folder`.
int descriptors_in(const fs::path& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", error))
        if (fs::read_symlink(fd, error).parent_path() == folder) ++count;
    return count;
}

bool locked_elsewhere(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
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
// process is claimed, in capture order, one at a time: only the record being saved is
// open (and locked), and one whose save failed is there for the next round.
TEST(PendingCaptures, LeftoversAreThoseOfEndedProcessesClaimedOneAtATime) {
    quillet::testing::TempHome home;
    // Written out of order: the moment of Enter decides, not the writing.
    leave_records({{"00000000000c", 30}, {"00000000000a", 10}, {"00000000000b", 20}});
    auto live = PendingRecord::write(capture("00000000000d", 5));
    ASSERT_TRUE(live);

    const auto first = claim_round([&](Leftover& leftover) {
        EXPECT_EQ(descriptors_in(pending_folder(home)), 2) << "the live record's and this one's";
        EXPECT_TRUE(locked_elsewhere(leftover.record.path()));
        if (leftover.capture.id == "00000000000b") std::move(leftover.record).remove();  // the others' stores failed
    });
    EXPECT_EQ(first, (std::vector<std::string>{"00000000000a", "00000000000b", "00000000000c"}));
    EXPECT_EQ(descriptors_in(pending_folder(home)), 1);
    EXPECT_EQ(claim_round(), (std::vector<std::string>{"00000000000a", "00000000000c"}));
    std::move(*live).remove();
    EXPECT_TRUE(claim_round().empty());
}

TEST(PendingCaptures, ABrokenRecordIsReportedOnceAndSetAside) {
    quillet::testing::TempHome home;
    leave_records({{"00000000000a", 10}});
    const fs::path broken = pending_folder(home) / "00000000000000000005-00000000000b.capture";
    const auto write = [&](const std::string& text) { return [&, text] { std::ofstream(broken, std::ios::binary) << text; }; };
    const struct {
        const char* what;
        std::function<void()> make;
        std::string why;  // the start of the reason logged
    } cases[] = {
        {"torn", write("{\"id\":\"00000000000b\""), ""},
        {"empty", write(""), "a pending capture has two lines"},
        {"not UTF-8", write("\xff\xfe\n"), "stream did not contain valid UTF-8"},
        {"a link to itself", [&] { fs::create_symlink(broken.filename(), broken); }, "Too many levels of symbolic links"},
        {"a link to nothing", [&] { fs::create_symlink("gone.capture", broken); }, "No such file or directory"},
        // Sparse: told by its size, never read.
        {"too large", [&] { write("")(); fs::resize_file(broken, quillet::kMaxPendingRecordBytes + 1); },
         fmt::format("{} bytes, more than the 16 MiB", quillet::kMaxPendingRecordBytes + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        quillet::log::Capture log;
        EXPECT_EQ(claim_round([](Leftover&) {}), std::vector<std::string>{"00000000000a"});
        const auto lines = log.of("quillet");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, quillet::log::Level::error);
        EXPECT_TRUE(lines[0].message.starts_with("cannot read pending capture " + broken.string() + ": " + c.why))
            << lines[0].message;
        EXPECT_TRUE(lines[0].message.ends_with("; kept as " + broken.string() + ".broken")) << lines[0].message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(broken)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(broken.string() + ".broken")));
        fs::remove(broken.string() + ".broken");
    }
}

// The largest record that may be read is read.
TEST(PendingCaptures, ARecordOfTheLargestSizeIsRead) {
    quillet::testing::TempHome home;
    PendingCapture big = capture("00000000000a", 10, "");
    big.text.assign(quillet::kMaxPendingRecordBytes - quillet::pending_record_text(big).size(), 'x');
    {
        auto record = PendingRecord::write(big);
        ASSERT_TRUE(record);
        ASSERT_EQ(fs::file_size(record->path()), quillet::kMaxPendingRecordBytes);
    }
    EXPECT_EQ(claim_round(), std::vector<std::string>{"00000000000a"});
}

// A round stops when the process is leaving, or when a record cannot be read for a
// reason of the moment (here: no descriptor left): that record and the ones after it
// stay in place, none is set aside, and the next round takes them in order.
TEST(PendingCaptures, ARoundThatStopsLeavesTheRestInPlace) {
    const struct {
        const char* what;
        bool leave;  // else: run out of descriptors
        quillet::log::Level level;
        std::string message;  // {} the second record
    } cases[] = {
        {"leaving", true, quillet::log::Level::info, "2 pending captures left for the next start"},
        {"out of descriptors", false, quillet::log::Level::warn,
         "cannot read pending capture {}: Too many open files (os error 24); it and the 1 after it stay pending for a "
         "later try"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quillet::testing::TempHome home;
        leave_records({{"00000000000a", 10}, {"00000000000b", 20}, {"00000000000c", 30}});
        const fs::path second = pending_folder(home) / fmt::format("{:020}-00000000000b.capture", 20'000'000'000LL);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        bool leaving = false;
        std::vector<std::string> ids;
        {
            quillet::log::Capture log;
            ids = claim_round(
                [&](Leftover& leftover) {
                    std::move(leftover.record).remove();
                    if (c.leave) {
                        leaving = true;
                        return;
                    }
                    // The next open gets the lowest free descriptor, which is now over the limit.
                    const int lowest = ::dup(0);
                    ::close(lowest);
                    rlimit lowered = limit;
                    lowered.rlim_cur = rlim_t(lowest);
                    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
                },
                [&] { return leaving; });
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
            const auto lines = log.of("quillet");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, c.level);
            EXPECT_EQ(lines[0].message, fmt::format(fmt::runtime(c.message), second.string()));
        }
        EXPECT_EQ(ids, std::vector<std::string>{"00000000000a"});
        EXPECT_EQ(claim_round(), (std::vector<std::string>{"00000000000b", "00000000000c"}));
        for (const auto& entry : fs::directory_iterator(pending_folder(home))) ADD_FAILURE() << entry.path();
    }
}

// A temporary record left by a writer killed before its rename goes once it is a minute
// old and no writer holds it; one that is fresh or held stays.
TEST(PendingCaptures, StaleTemporaryRecordsAreRemoved) {
    const struct {
        const char* what;
        std::chrono::seconds age;
        bool locked;
        bool removed;
    } cases[] = {
        {"stale", std::chrono::seconds(61), false, true},
        {"fresh", std::chrono::seconds(30), false, false},
        {"held by its writer", std::chrono::seconds(3600), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quillet::testing::TempHome home;
        leave_records({{"00000000000a", 10}});
        const fs::path temporary = pending_folder(home) / ".00000000000000000020-00000000000b.capture.tmp";
        { std::ofstream(temporary) << "{\"id\":"; }
        fs::last_write_time(temporary, fs::file_time_type::clock::now() - c.age);
        const int writer = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        if (c.locked) {
            ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
        }
        quillet::log::Capture log;
        EXPECT_EQ(claim_round(), std::vector<std::string>{"00000000000a"});
        ::close(writer);
        EXPECT_EQ(fs::exists(temporary), !c.removed);
        const auto lines = log.of("quillet");
        ASSERT_EQ(lines.size(), c.removed ? 1u : 0u);
        if (c.removed) {
            EXPECT_EQ(lines[0].message, "removed the unfinished pending capture " + temporary.string());
        }
    }
}
