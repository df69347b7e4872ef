#include <quillet/log.hpp>
#include <quillet/store.hpp>
#include <quillet/text.hpp>

#include <support/child.hpp>
#include <support/temp_env.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quillet::Note;
using quillet::NoteType;
using quillet::Store;
using quillet::testing::TempDir;
using quillet::testing::read_file;
namespace text = quillet::text;

constexpr std::string_view store_target = "quillet_shared::store";

Store open_store(const TempDir& dir) {
    auto store = Store::open(dir.str());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    return std::move(store).value();
}

Note note_with(std::string id, std::string body) {
    Note note = Note::make(std::move(body), NoteType::todo(), "1",
                           quillet::Instant{sys_days{2026y / 12 / 14}} + 13h);
    note.id = std::move(id);
    return note;
}

// The call failed, with exactly these messages.
template <class T>
::testing::AssertionResult fails_with(const quillet::Result<T>& result, const std::vector<std::string>& chain) {
    if (result.has_value()) return ::testing::AssertionFailure() << "it succeeded";
    if (result.error().chain() != chain) return ::testing::AssertionFailure() << result.error().report();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> ids_of(const std::vector<Note>& notes) {
    std::vector<std::string> ids;
    for (const Note& note : notes) ids.push_back(note.id);
    return ids;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string mixed_fixture() { return read_file(fs::path(QUILLET_TEST_DATA) / "store" / "mixed.jsonl"); }

TEST(Store, OpensItsFolderWithParentsAndNamesTheNoteFile) {
    TempDir dir;
    auto store = Store::open(dir.str() + "/a/b/quillet");
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->notes_path(), dir.str() + "/a/b/quillet/notes.jsonl");
    EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/quillet"));
    EXPECT_FALSE(fs::exists(store->notes_path()));  // nothing but the folder
    EXPECT_FALSE(store->calendar().has_value());
    EXPECT_TRUE(Store::open(dir.str() + "/a/b/quillet").has_value());  // already there

    dir.write("plain", "x");
    const struct {
        std::string folder, message;
    } failures[] = {
        {dir.str() + "/plain", "File exists (os error 17)"},
        {dir.str() + "/plain/below", "Not a directory (os error 20)"},
    };
    for (const auto& f : failures) {
        auto failed = Store::open(f.folder);
        ASSERT_FALSE(failed.has_value()) << f.folder;
        EXPECT_EQ(failed.error().chain(), std::vector<std::string>{f.message});
    }
}

TEST(Store, MakeUsesTheDataFolder) {
    quillet::testing::TempHome home;
    auto store = Store::make();
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_EQ(store->notes_path(), (home.data() / "quillet" / "notes.jsonl").string());
    EXPECT_TRUE(fs::is_directory(home.data() / "quillet"));
}

TEST(Store, CarriesCalendarSettingsOnlyWhenEnabled) {
    TempDir dir;
    quillet::Config config;
    config.calendar = {false, "https://dav.example/cal/", "me", "secret"};
    EXPECT_FALSE(open_store(dir).with_config(config).calendar().has_value());
    config.calendar.enabled = true;
    EXPECT_EQ(open_store(dir).with_config(config).calendar(), config.calendar);
    quillet::CalendarConfig other{true, "https://other/", "you", "pw"};
    EXPECT_EQ(open_store(dir).with_config(config).with_calendar(other).calendar(), other);
}

TEST(Store, WithoutANoteFileReadsNothingAndWritesCreateIt) {
    TempDir dir;
    Store store = open_store(dir);
    auto notes = store.load();
    ASSERT_TRUE(notes.has_value());
    EXPECT_TRUE(notes->empty());
    auto found = store.find("a1");
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
    EXPECT_FALSE(fs::exists(store.notes_path()));  // reading creates nothing

    ASSERT_TRUE(store.update(note_with("a1", "x")).has_value());
    EXPECT_EQ(read_file(store.notes_path()), "");  // an update adds no note
    EXPECT_FALSE(fs::exists(dir.path() / "notes.tmp"));

    fs::remove(store.notes_path());
    const Note note = note_with("a1", "first");
    ASSERT_TRUE(store.append(note).has_value());
    EXPECT_EQ(read_file(store.notes_path()), note.to_json() + "\n");
}

TEST(Store, LoadSkipsBlankAndMalformedLinesAndReadsTheRest) {
    TempDir dir;
    Store store = open_store(dir);
    dir.write("notes.jsonl", mixed_fixture());
    quillet::log::Capture capture;
    auto notes = store.load();
    ASSERT_TRUE(notes.has_value()) << notes.error().message();
    EXPECT_EQ(ids_of(*notes), (std::vector<std::string>{"a1", "b2", "c3", "e5", "a1", "f6"}));
    EXPECT_EQ((*notes)[2].body, "carriage return");
    EXPECT_EQ((*notes)[3].type, NoteType::tag("Idea"));
    EXPECT_EQ((*notes)[3].created, quillet::Instant{sys_days{2026y / 12 / 14}} + 13h + 56min + 9s + 500ms);
    EXPECT_EQ((*notes)[5].body, "last line has no line feed");
    using quillet::log::Level;
    EXPECT_EQ(capture.of(store_target),
              (std::vector<quillet::log::Record>{
                  {Level::warn, std::string(store_target),
                   "skipping malformed note at line 3: expected ident at line 1 column 2"},
                  {Level::warn, std::string(store_target),
                   "skipping malformed note at line 7: missing field `body` at line 1 column 11"},
              }));
}

TEST(Store, FindTakesTheFirstExactMatch) {
    TempDir dir;
    Store store = open_store(dir);
    dir.write("notes.jsonl", mixed_fixture());
    const struct {
        std::string id;
        std::optional<std::string> body;
    } cases[] = {
        {"a1", "first"},  // the first of two
        {"f6", "last line has no line feed"},
        {"A1", std::nullopt},  // identifiers are case-sensitive
        {"a", std::nullopt},
        {"", std::nullopt},
    };
    quillet::log::Capture capture;
    for (const auto& c : cases) {
        auto found = store.find(c.id);
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->has_value(), c.body.has_value()) << c.id;
        if (c.body) {
            EXPECT_EQ((*found)->body, *c.body);
        }
    }
}

TEST(Store, UpdateRewritesEveryReadNoteAndReplacesEachMatch) {
    TempDir dir;
    Store store = open_store(dir);
    dir.write("notes.jsonl", mixed_fixture());
    Note changed = note_with("a1", "changed");
    changed.mark_done(quillet::Instant{sys_days{2026y / 12 / 15}});
    ASSERT_TRUE(store.update(changed).has_value());

    auto notes = store.load();
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(ids_of(*notes), (std::vector<std::string>{"a1", "b2", "c3", "e5", "a1", "f6"}));
    EXPECT_EQ((*notes)[0], changed);
    EXPECT_EQ((*notes)[4], changed);
    // One line per note in the writer's own form (the carriage return, the unknown key
    // and the offset are gone), each malformed line unchanged in its place, no blanks.
    const std::vector<std::string> fixture = lines_of(mixed_fixture());
    const std::vector<std::string> lines = lines_of(read_file(store.notes_path()));
    const std::vector<std::string> expected{(*notes)[0].to_json(), fixture[2], (*notes)[1].to_json(),
                                            (*notes)[2].to_json(), fixture[6], (*notes)[3].to_json(),
                                            (*notes)[4].to_json(), (*notes)[5].to_json()};
    EXPECT_EQ(lines, expected);
    EXPECT_NE(lines[5].find(R"("created":"2026-12-14T13:56:09.500Z")"), std::string::npos);
    EXPECT_EQ(read_file(store.notes_path()).back(), '\n');
    EXPECT_FALSE(fs::exists(dir.path() / "notes.tmp"));

    // An identifier that is not there adds nothing, but the file is still rewritten.
    const std::string before = read_file(store.notes_path());
    ASSERT_TRUE(store.update(note_with("zz", "absent")).has_value());
    EXPECT_EQ(read_file(store.notes_path()), before);
}

// A change is made to the note as stored, not to the caller's copy: the copy only
// stands in when the store no longer holds the note.
TEST(Store, ModifyChangesTheStoredNote) {
    TempDir dir;
    Store store = open_store(dir);
    const std::string malformed = R"({"id":"b2",done:false})";
    dir.write("notes.jsonl", note_with("a1", "as stored").to_json() + "\n" + malformed + "\n" +
                                 note_with("a1", "second of the id").to_json() + "\n");
    const Note window_copy = note_with("a1", "as the window had it");
    const quillet::Instant when{sys_days{2026y / 12 / 15}};
    auto mark_done = [&](Note& note) { note.mark_done(when); };

    auto changed = store.modify(window_copy, mark_done);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    Note expected = note_with("a1", "as stored");
    expected.mark_done(when);
    EXPECT_EQ(*changed, expected);
    EXPECT_EQ(read_file(store.notes_path()),
              expected.to_json() + "\n" + malformed + "\n" + expected.to_json() + "\n");

    // Gone from the store: the copy is changed and returned, and nothing is added.
    const std::string before = read_file(store.notes_path());
    auto fallback = store.modify(note_with("zz", "gone"), mark_done);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->body, "gone");
    EXPECT_TRUE(fallback->done);
    EXPECT_EQ(read_file(store.notes_path()), before);

    // A change that would make the file unreadable is refused and writes nothing.
    EXPECT_TRUE(fails_with(store.modify(window_copy, [](Note& note) { note.body = "\xff"; }),
                           std::vector<std::string>{"note text is not valid UTF-8"}));
    EXPECT_EQ(read_file(store.notes_path()), before);
}

// Processes changing one note at once, each its own part of it: none undoes another.
TEST(Store, ConcurrentModifiesOfOneNoteLoseNoChange) {
    TempDir dir;
    const Store store = open_store(dir);
    const Note shared = note_with("a1", "shared");
    ASSERT_TRUE(store.append(shared).has_value());
    constexpr int changers = 4;
    constexpr int changes = 40;
    std::vector<pid_t> pids;
    for (int c = 0; c < changers; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < changes; ++i) {
                auto tag = [&](Note& note) { note.tags.push_back(fmt::format("c{}-{}", c, i)); };
                if (!store.modify(shared, tag)) _exit(2);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t child : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    auto stored = store.find("a1");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    const std::set<std::string> tags((*stored)->tags.begin(), (*stored)->tags.end());
    EXPECT_EQ((*stored)->tags.size(), std::size_t{changers * changes});
    EXPECT_EQ(tags.size(), std::size_t{changers * changes});
}

// Lines the reader refuses are someone's notes: a typo, a cut-short append, a date out
// of the reader's range. A rewrite keeps each as it stands.
TEST(Store, UpdateKeepsEveryLineItCannotRead) {
    TempDir dir;
    Store store = open_store(dir);
    const Note kept = note_with("a1", "kept");
    const std::string cut = kept.to_json().substr(0, 40);
    std::string far = note_with("b2", "far past").to_json();
    far.replace(far.find("2026-12-14"), 4, "1600");
    const std::string typo = R"({"id":"c3","body":"typo","type":"todo",done:false})";
    dir.write("notes.jsonl", cut + "\n" + far + "\n" + kept.to_json() + "\n" + typo);
    ASSERT_TRUE(store.update(note_with("a1", "updated")).has_value());
    EXPECT_EQ(read_file(store.notes_path()),
              cut + "\n" + far + "\n" + note_with("a1", "updated").to_json() + "\n" + typo + "\n");
}

// The rewrite respects what the note file is: a link stays a link to the file it names,
// the mode stays, and a file made read-only is refused as an append refuses it.
TEST(Store, UpdateWritesThroughALinkAndKeepsTheMode) {
    TempDir dir;
    Store store = open_store(dir);
    fs::create_directory(dir.path() / "elsewhere");
    const fs::path target = dir.path() / "elsewhere" / "mine.jsonl";
    dir.write("elsewhere/mine.jsonl", note_with("a1", "old").to_json() + "\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    fs::create_symlink(target, store.notes_path());

    ASSERT_TRUE(store.update(note_with("a1", "new")).has_value());
    EXPECT_TRUE(fs::is_symlink(store.notes_path()));
    EXPECT_EQ(read_file(target), note_with("a1", "new").to_json() + "\n");
    struct stat info{};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "mine.tmp"));
    ASSERT_TRUE(store.append(note_with("b2", "appended")).has_value());
    EXPECT_EQ(read_file(target), note_with("a1", "new").to_json() + "\n" + note_with("b2", "appended").to_json() + "\n");
}

TEST(Store, UpdateRefusesAReadOnlyFileLikeAnAppend) {
    TempDir dir;
    Store store = open_store(dir);
    const std::string content = note_with("a1", "old").to_json() + "\n";
    dir.write("notes.jsonl", content);
    ASSERT_EQ(chmod(store.notes_path().c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.str().c_str(), 0777), 0);
    // Permissions do not bind root: the check runs as an ordinary user.
    const int status = quillet::testing::run_in_child([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 9;
        const std::vector<std::string> denied{"Permission denied (os error 13)"};
        auto appended = store.append(note_with("b2", "x"));
        if (appended || appended.error().chain() != denied) return 1;
        auto updated = store.update(note_with("a1", "new"));
        if (updated || updated.error().chain() != denied) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(store.notes_path()), content);
    struct stat info{};
    ASSERT_EQ(stat(store.notes_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

TEST(Store, AppendStartsItsOwnLineAfterACutShortOne) {
    TempDir dir;
    Store store = open_store(dir);
    const Note first = note_with("a1", "first");
    const std::string partial = first.to_json().substr(0, 40);
    dir.write("notes.jsonl", first.to_json() + "\n" + partial);
    const Note second = note_with("b2", "second");
    ASSERT_TRUE(store.append(second).has_value());
    EXPECT_EQ(read_file(store.notes_path()), first.to_json() + "\n" + partial + "\n" + second.to_json() + "\n");
    quillet::log::Capture capture;
    auto notes = store.load();
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(ids_of(*notes), (std::vector<std::string>{"a1", "b2"}));
    ASSERT_EQ(capture.of(store_target).size(), 1u);
    EXPECT_EQ(capture.of(store_target)[0].message, "skipping malformed note at line 2: EOF while parsing a value at line 1 column 40");
}

// A full disk cuts an append short, maybe inside a character: the file goes back to
// what it was, so it stays readable, and the append reports the error.
TEST(Store, AFailedAppendLeavesTheFileAsItWas) {
    TempDir dir;
    Store store = open_store(dir);
    const std::string content = note_with("a1", "first").to_json() + "\n";
    dir.write("notes.jsonl", content);
    const int status = quillet::testing::run_in_child([&] {
        quillet::testing::limit_file_size(content.size() + 30);
        auto appended = store.append(note_with("b2", "caf\xC3\xA9 " + std::string(200, 'x')));
        if (appended) return 1;
        return appended.error().chain() == std::vector<std::string>{"File too large (os error 27)"} ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(store.notes_path()), content);
}

// A note file that is a FIFO or a device is no note file: every operation fails at once
// instead of waiting for a writer (a FIFO) or losing the note (/dev/null).
TEST(Store, ANoteFileThatIsNoRegularFileIsAnError) {
    for (const bool fifo : {true, false}) {
        TempDir dir;
        Store store = open_store(dir);
        if (fifo) ASSERT_EQ(mkfifo(store.notes_path().c_str(), 0600), 0);
        else fs::create_symlink("/dev/null", store.notes_path());
        const std::vector<std::string> refused{store.notes_path() + " is not a regular file"};
        EXPECT_TRUE(fails_with(store.load(), refused));
        EXPECT_TRUE(fails_with(store.find("a1"), refused));
        EXPECT_TRUE(fails_with(store.append(note_with("a1", "x")), refused));
        EXPECT_TRUE(fails_with(store.update(note_with("a1", "x")), refused));
    }
}

// Blank lines hold no note: a file of them must not reserve room for one per line.
TEST(Store, ManyBlankLinesLoadInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not work under AddressSanitizer";
#else
    TempDir dir;
    Store store = open_store(dir);
    dir.write("notes.jsonl", std::string(2'000'000, '\n') + note_with("a1", "last").to_json() + "\n");
    const int status = quillet::testing::run_in_child([&] {
        // Room for the file and the reader's buffers, far from 312 bytes per line.
        quillet::testing::limit_address_space(256 << 20);
        auto notes = store.load();
        return notes && notes->size() == 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
#endif
}

TEST(Store, ANoteThatIsNotUtf8IsNeverWritten) {
    TempDir dir;
    Store store = open_store(dir);
    const std::string content = note_with("a1", "good").to_json() + "\n";
    dir.write("notes.jsonl", content);
    Note bad = note_with("a1", "bad");
    bad.type = NoteType::tag("\xff");
    const std::vector<std::string> refused{"note text is not valid UTF-8"};
    EXPECT_TRUE(fails_with(store.append(bad), refused));
    EXPECT_TRUE(fails_with(store.update(bad), refused));
    EXPECT_EQ(read_file(store.notes_path()), content);
}

// A line in another encoding (a hand edit) is one unreadable line: the other notes stay
// readable and changeable, and a rewrite puts the line back as it was.
TEST(Store, ALineThatIsNotUtf8IsSkippedAndKept) {
    TempDir dir;
    Store store = open_store(dir);
    const std::vector<std::string> bad{
        note_with("b2", "bad \xC3\x28 byte").to_json(),                     // inside a note
        "caf\xE9",                                                            // Latin-1
        note_with("c3", std::string(9000, 'x') + "\xED\xA0\x80").to_json() + "\r",  // past the buffer
    };
    const std::string content = note_with("a1", "first").to_json() + "\n" + bad[0] + "\n" + bad[1] + "\n" + bad[2] +
                                "\n" + note_with("d4", "last").to_json() + "\n";
    dir.write("notes.jsonl", content);

    quillet::log::Capture capture;
    auto notes = store.load();
    ASSERT_TRUE(notes.has_value()) << notes.error().message();
    EXPECT_EQ(ids_of(*notes), (std::vector<std::string>{"a1", "d4"}));
    std::vector<std::string> warnings;
    for (const auto& record : capture.of(store_target)) warnings.push_back(record.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{"skipping malformed note at line 2: not valid UTF-8",
                                                  "skipping malformed note at line 3: not valid UTF-8",
                                                  "skipping malformed note at line 4: not valid UTF-8"}));
    auto found = store.find("d4");
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_FALSE(store.find("b2").value().has_value());

    // The rewrite skips none of them, so it warns of none: a read just before has.
    const std::size_t warned = capture.of(store_target).size();
    const Note changed = note_with("d4", "changed");
    ASSERT_TRUE(store.update(changed).has_value());
    EXPECT_EQ(capture.of(store_target).size(), warned);
    EXPECT_EQ(read_file(store.notes_path()), note_with("a1", "first").to_json() + "\n" + bad[0] + "\n" + bad[1] +
                                                 "\n" + bad[2] + "\n" + changed.to_json() + "\n");
    ASSERT_TRUE(store.append(note_with("e5", "appended")).has_value());
    EXPECT_EQ(ids_of(store.load().value()), (std::vector<std::string>{"a1", "d4", "e5"}));
}

TEST(Store, ReadsLinesLongerThanTheReadBuffer) {
    TempDir dir;
    Store store = open_store(dir);
    std::vector<Note> notes;
    for (std::size_t size : {8190u, 8191u, 8192u, 20000u, 3u}) notes.push_back(note_with(std::to_string(size), std::string(size, 'y') + "é"));
    ASSERT_TRUE(quillet::write_notes(store.notes_path(), notes).has_value());
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, notes);
}

TEST(Store, ReportsFileSystemErrorsAsTheyAre) {
    TempDir dir;
    Store store = open_store(dir);
    fs::create_directory(store.notes_path());  // a folder where the note file should be
    const std::vector<std::string> is_a_directory{"Is a directory (os error 21)"};
    EXPECT_TRUE(fails_with(store.load(), is_a_directory));
    EXPECT_TRUE(fails_with(store.append(note_with("a1", "x")), is_a_directory));
    EXPECT_TRUE(fails_with(quillet::write_notes(dir.str() + "/missing/notes.jsonl", {}), std::vector<std::string>{"No such file or directory (os error 2)"}));
}

// A write that waits for another holder of the note file's lock gives the wait up once
// its flag is set, and only then: without a flag it waits for as long as the lock is
// held, and a free lock is taken even with the flag set.
TEST(Store, AWriteGivesUpWaitingForTheLockOnlyWhenAsked) {
    const struct {
        const char* name;
        bool flagged;  // the store has a flag
        bool held;     // another holds the lock, let go (or the flag set) after 200 ms
        bool stored;
    } cases[] = {
        {"no flag, lock held", false, true, true},
        {"flag set while the lock is held", true, true, false},
        {"flag set, lock free", true, false, true},
    };
    for (const auto& c : cases) {
        for (const bool rewrite : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, rewrite ? "update" : "append"));
            TempDir dir;
            Store store = open_store(dir);
            ASSERT_TRUE(store.append(note_with("a1", "before")).has_value());
            const std::string before = read_file(store.notes_path());
            std::atomic<bool> abandon = c.flagged && !c.held;
            if (c.flagged) store = std::move(store).with_abandon(&abandon);
            const int holder = ::open(store.notes_path().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(c.held ? ::flock(holder, LOCK_EX) : 0, 0);
            const auto start = steady_clock::now();
            std::atomic<bool> returned = false;
            std::thread later([&] {
                std::this_thread::sleep_for(200ms);
                if (c.flagged) abandon = true;
                // Let go in the end all the same, so that a wait that ignores its flag
                // fails the test rather than hanging it.
                while (c.flagged && !returned && steady_clock::now() - start < 3s) std::this_thread::sleep_for(10ms);
                ::flock(holder, LOCK_UN);
            });
            const quillet::Status written =
                rewrite ? store.update(note_with("a1", "after")) : store.append(note_with("a2", "added"));
            const auto took = steady_clock::now() - start;
            returned = true;
            later.join();
            ::close(holder);
            if (c.stored) {
                EXPECT_TRUE(written.has_value()) << written.error().report();
                auto notes = store.load();
                ASSERT_TRUE(notes.has_value());
                const std::vector<std::string> expected =
                    rewrite ? std::vector<std::string>{"a1"} : std::vector<std::string>{"a1", "a2"};
                EXPECT_EQ(ids_of(*notes), expected);
                EXPECT_EQ(notes->front().body, rewrite ? "after" : "before");
            } else {
                EXPECT_TRUE(fails_with(written, {"gave up waiting for the note file's lock"}));
                EXPECT_EQ(read_file(store.notes_path()), before);
            }
            EXPECT_GE(took, c.held ? 200ms : 0ms);
            EXPECT_LT(took, 2s);
        }
    }
}

// The body of the wanted note `id`, none when it is not stored.
std::optional<std::string> wanted_body(quillet::WantedNotes& wanted, const std::string& id) {
    auto found = wanted.find(id);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    return found && *found ? std::optional<std::string>((*found)->body) : std::nullopt;
}

// Looked up again and again while notes are appended, the wanted notes come from one
// read of the file: each later look reads only what was added, a line that was still
// being written at the last look included, and calls that half line no malformed note.
TEST(Store, WantedNotesReadTheFileOnceAndThenWhatWasAppended) {
    TempDir dir;
    Store store = open_store(dir);
    dir.write("notes.jsonl", mixed_fixture());  // a1 twice; f6's line has no line feed
    quillet::WantedNotes wanted(store, {"a1", "f6", "g7", "h8"});
    quillet::log::Capture capture;
    EXPECT_EQ(wanted_body(wanted, "a1"), "first");
    EXPECT_EQ(wanted_body(wanted, "f6"), "last line has no line feed");
    EXPECT_EQ(capture.of(store_target).size(), 2u) << "the malformed lines, as a load warns of them";

    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(store.append(note_with(fmt::format("x{}", i), "other")).has_value());
        EXPECT_EQ(wanted_body(wanted, "g7"), std::nullopt);
    }
    ASSERT_TRUE(store.append(note_with("g7", "appended")).has_value());
    ASSERT_TRUE(store.append(note_with("a1", "a later a1")).has_value());
    EXPECT_EQ(wanted_body(wanted, "g7"), "appended");
    EXPECT_EQ(wanted_body(wanted, "a1"), "first");
    EXPECT_EQ(wanted_body(wanted, "f6"), "last line has no line feed");

    const std::string h8 = note_with("h8", "written in two parts").to_json() + "\n";
    const auto append_raw = [&](const std::string& text) {
        std::ofstream(store.notes_path(), std::ios::app | std::ios::binary) << text;
    };
    append_raw(h8.substr(0, 50));
    EXPECT_EQ(wanted_body(wanted, "h8"), std::nullopt);
    append_raw(h8.substr(50));
    EXPECT_EQ(wanted_body(wanted, "h8"), "written in two parts");
    EXPECT_EQ(wanted.whole_reads(), 1u);
    EXPECT_EQ(capture.of(store_target).size(), 2u);

    // An id that was not wanted is looked for in the whole file.
    EXPECT_EQ(wanted_body(wanted, "x3"), "other");
    EXPECT_EQ(wanted.whole_reads(), 2u);
}

// A note file that is no longer the one read (a rewrite renamed over it), or that is
// shorter, or changed in place, is read whole again.
TEST(Store, WantedNotesReadTheFileWholeAgainWhenItIsReplacedOrCut) {
    const struct {
        const char* what;
        std::function<void(const Store&)> change;
        std::optional<std::string> body;
        std::size_t whole_reads;
    } cases[] = {
        {"rewritten", [](const Store& store) { ASSERT_TRUE(store.update(note_with("a1", "rewritten")).has_value()); },
         "rewritten", 2},
        {"cut by hand",
         [](const Store& store) {
             std::ofstream(store.notes_path(), std::ios::trunc | std::ios::binary) << note_with("a1", "cut").to_json() << "\n";
         },
         "cut", 2},
        {"edited in place, the same size",
         [](const Store& store) {
             std::this_thread::sleep_for(50ms);  // past the file system's clock tick
             std::string text = read_file(store.notes_path());
             text.replace(text.find("\"first\""), 7, "\"FIRST\"");
             std::fstream(store.notes_path(), std::ios::in | std::ios::out | std::ios::binary) << text;
         },
         "FIRST", 2},
        {"removed", [](const Store& store) { fs::remove(store.notes_path()); }, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Store store = open_store(dir);
        ASSERT_TRUE(store.append(note_with("a1", "first")).has_value());
        ASSERT_TRUE(store.append(note_with("b2", "second")).has_value());
        quillet::WantedNotes wanted(store, {"a1"});
        EXPECT_EQ(wanted_body(wanted, "a1"), "first");
        c.change(store);
        EXPECT_EQ(wanted_body(wanted, "a1"), c.body);
        EXPECT_EQ(wanted.whole_reads(), c.whole_reads);
    }
}

// Several processes append while another keeps rewriting: the lock must keep every note.
TEST(Store, ConcurrentAppendsAndUpdatesLoseNothing) {
    TempDir dir;
    const Store store = open_store(dir);
    constexpr int writers = 8;
    constexpr int appends = 200;
    const fs::path writers_done = dir.path() / "writers-done";
    ASSERT_TRUE(store.append(note_with("seed", "rewritten over and over")).has_value());

    // The rewriter runs for as long as the writers do.
    const pid_t updater = fork();
    ASSERT_GE(updater, 0);
    if (updater == 0) {
        for (int i = 0; i < 20 || !fs::exists(writers_done); ++i)
            if (!store.update(note_with("seed", fmt::format("update {}", i)))) _exit(3);
        _exit(0);
    }
    std::vector<pid_t> writer_pids;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < appends; ++i)
                if (!store.append(note_with(fmt::format("w{}-{}", w, i), "appended"))) _exit(2);
            _exit(0);
        }
        writer_pids.push_back(pid);
    }
    auto reap = [](pid_t child) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    };
    for (pid_t child : writer_pids) reap(child);
    std::ofstream(writers_done).put('x');
    reap(updater);

    quillet::log::Capture capture;
    auto notes = store.load();
    ASSERT_TRUE(notes.has_value());
    EXPECT_TRUE(capture.of(store_target).empty()) << "every line parses";
    std::map<std::string, int> count;
    for (const Note& note : *notes) ++count[note.id];
    EXPECT_EQ(notes->size(), 1u + writers * appends);
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < appends; ++i) EXPECT_EQ(count[fmt::format("w{}-{}", w, i)], 1) << w << "-" << i;
    auto seed = store.find("seed");
    ASSERT_TRUE(seed.has_value() && seed->has_value());
    EXPECT_TRUE((*seed)->body.starts_with("update ")) << (*seed)->body;
    EXPECT_FALSE(fs::exists(dir.path() / "notes.tmp"));
}

}  // namespace

// An editor that writes a byte-order mark must not hide the first note: it is read as
// nothing, and a rewrite puts it back with every other byte as it stood.
TEST(Store, AByteOrderMarkBeforeTheFirstNoteIsReadAsNothing) {
    const std::string mark = "\xEF\xBB\xBF";
    const Note first = note_with("a1", "first");
    const Note second = note_with("b2", "second");
    struct Case {
        std::string name;
        std::string first_line;  // after the mark
        std::vector<std::string> ids;
    };
    for (const Case& c : std::vector<Case>{{"a note", first.to_json(), {"a1", "b2"}},
                                           {"a malformed line", "{not a note", {"b2"}},
                                           {"a blank line", "  ", {"b2"}}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Store store = open_store(dir);
        const std::string content = mark + c.first_line + "\n" + second.to_json() + "\n";
        dir.write("notes.jsonl", content);
        quillet::log::Capture capture;
        auto notes = store.load();
        ASSERT_TRUE(notes.has_value());
        EXPECT_EQ(ids_of(*notes), c.ids);
        if (c.ids.size() == 2) {
            EXPECT_TRUE(capture.of(store_target).empty());
        }
        auto found = store.find(c.ids[0]);
        ASSERT_TRUE(found.has_value() && found->has_value());
        // A rewrite that changes nothing gives back the same bytes, but for the blank
        // lines that every rewrite drops.
        ASSERT_TRUE(store.modify(second, [](Note&) {}).has_value());
        const std::string kept = text::trim(c.first_line).empty() ? mark + second.to_json() + "\n" : content;
        EXPECT_EQ(read_file(store.notes_path()), kept);
    }
    // Only a mark at the very start is one: elsewhere it is part of a line.
    TempDir dir;
    Store store = open_store(dir);
    dir.write("notes.jsonl", first.to_json() + "\n" + mark + second.to_json() + "\n");
    auto notes = store.load();
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(ids_of(*notes), std::vector<std::string>{"a1"});
}

// A rewrite on a full disk fails and leaves the note file as it was, with no notes.tmp
// taking up the room the notes need.
TEST(Store, AFailedRewriteLeavesNoTemporaryFile) {
    TempDir dir;
    Store store = open_store(dir);
    const std::string content = note_with("a1", "first").to_json() + "\n";
    dir.write("notes.jsonl", content);
    const int status = quillet::testing::run_in_child([&] {
        quillet::testing::limit_file_size(content.size() / 2);
        auto changed = store.modify(note_with("a1", "first"), [](Note& note) { note.body = "changed"; });
        if (changed) return 1;
        return changed.error().chain() == std::vector<std::string>{"File too large (os error 27)"} ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(store.notes_path()), content);
    EXPECT_FALSE(fs::exists(dir.path() / "notes.tmp"));
}

// Once writes are closed for an exit, no append or rewrite begins, and the file keeps
// only whole lines.
TEST(Store, ClosedWritesStartNoAppendOrRewrite) {
    TempDir dir;
    Store store = open_store(dir);
    const std::string content = note_with("a1", "first").to_json() + "\n";
    dir.write("notes.jsonl", content);
    const int status = quillet::testing::run_in_child([&] {
        quillet::close_note_writes();
        const std::vector<std::string> ending{"the process is ending: nothing more is written to the note file"};
        if (!fails_with(store.append(note_with("b2", "second")), ending)) return 1;
        if (!fails_with(store.modify(note_with("a1", "first"), [](Note& note) { note.done = true; }), ending)) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(store.notes_path()), content);
    EXPECT_FALSE(fs::exists(dir.path() / "notes.tmp"));
}
