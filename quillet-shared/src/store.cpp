#include <quillet/calendar_push.hpp>
#include <quillet/file.hpp>
#include <quillet/log.hpp>
#include <quillet/paths.hpp>
#include <quillet/store.hpp>
#include <quillet/text.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillet {

namespace {

constexpr std::string_view log_target = "quillet_shared::store";
constexpr std::size_t read_buffer_size = 8192;

bool is_folder(const Path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder and every missing one above it; an existing folder is fine.
Status make_folders(const Path& folder) {
    if (folder.empty()) return {};
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    if (errno != ENOENT) {
        if (is_folder(folder)) return {};
        return fail_os(errno);
    }
    const std::size_t last = folder.find_last_not_of('/');
    const std::size_t slash = last == Path::npos ? Path::npos : folder.find_last_of('/', last);
    if (slash == Path::npos) return fail_os(ENOENT);
    if (auto parent = make_folders(folder.substr(0, std::max<std::size_t>(slash, 1))); !parent) return parent;
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    const int made_error = errno;
    if (is_folder(folder)) return {};
    return fail_os(made_error);
}

// The note file's name with its extension replaced by "tmp": notes.jsonl gives notes.tmp.
Path temp_path(const Path& notes_path) {
    const std::size_t name_start = notes_path.find_last_of('/') + 1;  // npos + 1 == 0
    const std::size_t dot = notes_path.find_last_of('.');
    if (dot != Path::npos && dot > name_start) return notes_path.substr(0, dot) + ".tmp";
    return notes_path + ".tmp";
}

// How often a wait that can be given up looks at the lock and at its flag again.
constexpr auto lock_poll_interval = std::chrono::milliseconds(10);
constexpr std::string_view gave_up_message = "gave up waiting for the note file's lock";

// Takes the exclusive lock on `fd`: blocking without `abandon`; with it, given up with
// "gave up waiting for the note file's lock" once the flag is set while another holds
// the lock. A lock that is free is taken even then.
Status take_lock(int fd, const std::atomic<bool>* abandon) {
    while (::flock(fd, abandon ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || !abandon) return fail_os(errno);
        if (abandon->load()) return fail(std::string(gave_up_message));
        std::this_thread::sleep_for(lock_poll_interval);
    }
    return {};
}

// Holds an exclusive flock on the note file for a whole read-modify-write. A rewrite
// renames a new file over the one we may be waiting on, so once the lock is ours we
// check that the path still names the locked file, and start again when it does not:
// a note appended to the replaced file would be lost.
Result<Fd> lock_note_file(const Path& path, int flags, const std::atomic<bool>* abandon) {
    while (true) {
        auto file = open_regular_file(path, flags | O_CREAT);
        if (!file) return file;
        if (auto locked = take_lock(file->get(), abandon); !locked) return fail(locked.error());
        struct stat held{}, named{};
        if (::fstat(file->get(), &held) != 0) return fail_os(errno);
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return file;
    }
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Whether the open file begins with a byte-order mark.
bool starts_with_mark(int fd) {
    char start[3];
    return ::pread(fd, start, sizeof start, 0) == 3 && std::string_view(start, 3) == byte_order_mark;
}

// A line that is not a note, as it stands in the file (without its line feed): a
// rewrite puts it back in its place, so a typo or a cut-short append loses nothing.
struct Skipped {
    std::string_view line;
};

// A line that is not a note: handed to a visitor that keeps such lines (a rewrite,
// which puts it back and so skips nothing), else logged as skipped. A command that reads
// the file and then rewrites it (a reminder that moves its series on) warns once.
template <class Visit>
void skip_line(std::string_view raw, std::size_t number, std::string_view reason, Visit& visit) {
    if constexpr (std::is_invocable_v<Visit&, Skipped>) visit(Skipped{raw});
    else log::warn(log_target, "skipping malformed note at line {}: {}", number, reason);
}

// One line of the file, without its line feed and one carriage return before it. The
// visitor takes each note, and each malformed line when it can take a `Skipped`. A
// line that is not UTF-8 (a hand edit in another encoding) is malformed like any
// other: one such byte must not make every other note unreadable.
template <class Visit>
void take_line(std::string_view line, std::size_t number, Visit& visit) {
    const std::string_view raw = line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) return skip_line(raw, number, "not valid UTF-8", visit);
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return;
    auto note = Note::from_json(trimmed);
    if (!note) return skip_line(raw, number, note.error().message(), visit);
    visit(std::move(*note));
}

// Every note of an open note file in file order, read through one 8 KiB buffer.
template <class Visit>
Status scan_notes(int fd, Visit visit) {
    char buffer[read_buffer_size];
    std::string pending;  // a line that runs over the end of the buffer
    std::size_t number = 0;
    // Some editors begin the file with a byte-order mark: it is no part of the first
    // note, and a rewrite puts it back where it stood. A scan of what was appended
    // starts inside the file, where these bytes would be part of a line.
    bool at_file_start = ::lseek(fd, 0, SEEK_CUR) == 0;
    while (true) {
        const auto got = read_some(fd, buffer, sizeof buffer);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        std::string_view chunk(buffer, *got);
        if (std::exchange(at_file_start, false) && chunk.starts_with(byte_order_mark))
            chunk.remove_prefix(byte_order_mark.size());
        for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
            std::string_view line = chunk.substr(0, end);
            chunk.remove_prefix(end + 1);
            if (!pending.empty()) {
                pending += line;
                line = pending;
            }
            take_line(line, ++number, visit);
            pending.clear();
        }
        pending += chunk;
    }
    if (!pending.empty()) take_line(pending, ++number, visit);
    return {};
}

// The shortest line that can hold a note: ["","","",null,null,false,null,"0000-01-01T00:00:00Z"].
constexpr std::size_t shortest_note_line = 54;

// How many notes the rest of the file can hold at most: the lines that are long enough
// for a note and whose first byte past white space opens an object or an array. Blank
// lines and short debris count for nothing, so a file of them reserves nothing. The
// offset is back at the start after.
Result<std::size_t> count_note_candidates(int fd) {
    char buffer[read_buffer_size];
    std::size_t candidates = 0;
    std::size_t length = 0;
    char first = 0;  // the line's first byte past white space; 0 while none
    auto end_line = [&] {
        if (length >= shortest_note_line && (first == '{' || first == '[')) ++candidates;
        length = 0;
        first = 0;
    };
    while (true) {
        const auto got = read_some(fd, buffer, sizeof buffer);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        const char* at = buffer;
        const char* const end = buffer + *got;
        while (at < end) {
            const char* const feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char* const stop = feed ? feed : end;
            for (const char* c = at; first == 0 && c < stop; ++c)
                if (*c != ' ' && *c != '\t' && *c != '\r') first = *c;
            length += static_cast<std::size_t>(stop - at);
            if (!feed) break;
            end_line();
            at = feed + 1;
        }
    }
    end_line();
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail_os(errno);
    return candidates;
}

// The writes of this process to the note file, and whether new ones may still begin:
// an exit that cannot wait for the store's callers waits here for the writes under way,
// so that it never leaves a line torn between two writes or a half-made notes.tmp.
class WriteGate {
public:
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++writing_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--writing_ == 0) idle_.notify_all();
    }
    void close_and_wait() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.wait(lock, [this] { return writing_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int writing_ = 0;
    bool closed_ = false;
};

WriteGate& write_gate() {
    static WriteGate gate;
    return gate;
}

// One write to the note file (an append with its cut-back, or a rewrite), run inside the
// gate; fails without writing once the gate has closed.
template <class Write>
Status through_gate(Write write) {
    if (!write_gate().enter()) return fail("the process is ending: nothing more is written to the note file");
    Status written = write();
    write_gate().leave();
    return written;
}

// The note file open for reading; none when it is not there (nothing is created).
Result<std::optional<Fd>> open_note_file(const Path& notes_path) {
    struct stat info{};
    if (::stat(notes_path.c_str(), &info) != 0) return std::nullopt;
    auto file = open_regular_file(notes_path, O_RDONLY);
    if (!file) return fail(file.error());
    return std::optional<Fd>(std::move(*file));
}

// The note's line with its line feed; a note whose text is not UTF-8 is refused, so
// that no note is ever written as a line that later reads as malformed.
Result<std::string> note_line(const Note& note) {
    std::string line = note.to_json();
    if (!text::is_valid_utf8(line)) return fail("note text is not valid UTF-8");
    line += '\n';
    return line;
}

// Replaces the note file by `text` through a temporary file in the same folder, flushed
// to disk and given the old file's mode before the rename.
// The temporary file of a rewrite, written whole and flushed to disk, but not renamed.
Status write_temp_file(const Path& temp, std::string_view text, const struct stat* old) {
    auto file = open_regular_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return fail(file.error());
    if (old && ::fchmod(file->get(), old->st_mode & 07777) != 0) return fail_os(errno);
    if (auto written = write_all(file->get(), text); !written) return written;
    // On disk before the rename: a crash must leave the old notes or the new, never an
    // empty or partial file under the note file's name.
    if (::fsync(file->get()) != 0) return fail_os(errno);
    return file->close();
}

// Replaces the note file by `text` through a temporary file in the same folder, flushed
// to disk and given the old file's mode before the rename. A rewrite that fails (a full
// disk) leaves no temporary file behind: it would only take room the notes need.
Status replace_file(const Path& notes_path, std::string_view text) {
    auto linked = link_target(notes_path);
    if (!linked) return fail(linked.error());
    const Path& target = *linked;
    const Path temp = temp_path(target);
    struct stat old{};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    return through_gate([&]() -> Status {
        Status replaced = write_temp_file(temp, text, existed ? &old : nullptr);
        if (replaced && ::rename(temp.c_str(), target.c_str()) != 0) replaced = fail_os(errno);
        if (!replaced) (void)::unlink(temp.c_str());
        return replaced;
    });
}

}  // namespace

Result<std::vector<Note>> read_notes(const Path& notes_path) {
    auto file = open_note_file(notes_path);
    if (!file) return fail(file.error());
    if (!*file) return std::vector<Note>{};
    // Sized once from what the file can hold: growing the list would move every note
    // several times and hold the old copy alongside the new.
    auto candidates = count_note_candidates((*file)->get());
    if (!candidates) return fail(candidates.error());
    std::vector<Note> notes;
    notes.reserve(*candidates);
    auto read = scan_notes((*file)->get(), [&](Note&& note) { notes.push_back(std::move(note)); });
    if (!read) return fail(read.error());
    return notes;
}

Status write_notes(const Path& notes_path, const std::vector<Note>& notes) {
    std::string text;
    for (const Note& note : notes) {
        auto line = note_line(note);
        if (!line) return fail(line.error());
        text += *line;
    }
    return replace_file(notes_path, text);
}

Result<Store> Store::make() {
    const std::optional<Path> data = data_folder();
    if (!data) return fail("no XDG data dir");
    return open(join_path(*data, "quillet"));
}

Result<Store> Store::open(const Path& folder) {
    if (auto made = make_folders(folder); !made) return fail(made.error());
    return Store(join_path(folder, "notes.jsonl"));
}

Store Store::with_calendar(CalendarConfig calendar) && {
    calendar_ = std::move(calendar);
    return std::move(*this);
}

Store Store::with_abandon(const std::atomic<bool>* abandon) && {
    abandon_ = abandon;
    return std::move(*this);
}

Store Store::with_config(const Config& config) && {
    if (!config.calendar.enabled) return std::move(*this);
    CalendarConfig calendar;
    calendar.enabled = true;
    calendar.url = config.calendar.url;
    calendar.username = config.calendar.username;
    calendar.password = config.calendar.password;
    return std::move(*this).with_calendar(std::move(calendar));
}

Result<std::vector<Note>> Store::load() const { return read_notes(notes_path_); }

Result<std::optional<Note>> Store::find(std::string_view id) const {
    // Every line is still read, so a read error later in the file fails as a load fails.
    auto file = open_note_file(notes_path_);
    if (!file) return fail(file.error());
    if (!*file) return std::nullopt;
    std::optional<Note> found;
    auto read = scan_notes((*file)->get(), [&](Note&& note) {
        if (!found && note.id == id) found = std::move(note);
    });
    if (!read) return fail(read.error());
    return found;
}

Status Store::append(const Note& note) const {
    auto json = note_line(note);
    if (!json) return fail(json.error());
    // Read access only serves the look at the last byte; a write-only file still appends.
    auto file = lock_note_file(notes_path_, O_RDWR | O_APPEND, abandon_);
    const bool readable = file.has_value();
    if (!file && file.error() == Error::os(EACCES)) file = lock_note_file(notes_path_, O_WRONLY | O_APPEND, abandon_);
    if (!file) return fail(file.error());
    struct stat info{};
    if (::fstat(file->get(), &info) != 0) return fail_os(errno);
    std::string line;
    if (readable && info.st_size > 0) {
        // A last line without its line feed (a hand edit) must not swallow the new note.
        char last = '\n';
        if (::pread(file->get(), &last, 1, info.st_size - 1) == 1 && last != '\n') line += '\n';
    }
    line += *json;
    auto written = through_gate([&]() -> Status {
        auto whole = write_all(file->get(), line);
        // A part of a line (a full disk) could end inside a character and make the whole
        // file unreadable: cut it off again while the lock is still ours.
        if (!whole) (void)::ftruncate(file->get(), info.st_size);
        return whole;
    });
    if (!written) return written;
    if (auto closed = file->close(); !closed) return closed;
    after_write(note);
    return {};
}

Result<Note> Store::modify(const Note& note, const std::function<void(Note&)>& change) const {
    // The lock spans the read, the change and the rename, so an append or another change
    // that comes in between waits and then works on the new file. It is taken for
    // writing: a file the user made read-only is refused here as an append refuses it.
    auto lock = lock_note_file(notes_path_, O_RDWR, abandon_);
    if (!lock) return fail(lock.error());
    std::optional<Note> changed;
    Result<std::string> replacement;  // the changed note's line, made along with it
    std::string text(starts_with_mark(lock->get()) ? byte_order_mark : "");
    auto read = scan_notes(lock->get(), [&](auto&& line) {
        if constexpr (std::is_same_v<std::decay_t<decltype(line)>, Skipped>) {
            text += line.line;
            text += '\n';
        } else if (line.id == note.id) {
            if (!changed) {
                changed = std::move(line);
                change(*changed);
                replacement = note_line(*changed);
            }
            if (replacement) text += *replacement;
        } else {
            text += line.to_json();
            text += '\n';
        }
    });
    if (!read) return fail(read.error());
    if (!changed) {
        changed = note;
        change(*changed);
        replacement = note_line(*changed);
    }
    if (!replacement) return fail(replacement.error());
    if (auto written = replace_file(notes_path_, text); !written) return fail(written.error());
    if (auto closed = lock->close(); !closed) return fail(closed.error());
    after_write(*changed);
    return std::move(*changed);
}

Status Store::update(const Note& note) const {
    auto updated = modify(note, [&](Note& stored) { stored = note; });
    if (!updated) return fail(updated.error());
    return {};
}

void close_note_writes() { write_gate().close_and_wait(); }

// The calendar upload hook: runs after every successful append and rewrite.
void Store::after_write(const Note& note) const { push_after_write(calendar_, note); }

bool gave_up_waiting(const Error& error) { return error == Error(std::string(gave_up_message)); }

// ---- the notes of wanted ids, kept up to date by reading only what was appended ----

namespace {

// Where the last line feed before `end` ends, searching back no further than `from`.
// What follows it is a line still being appended, or a last line without its line
// feed: read again with whatever comes after it.
Result<off_t> end_of_last_line(int fd, off_t from, off_t end) {
    char buffer[read_buffer_size];
    while (end > from) {
        const off_t start = std::max(from, end - off_t(sizeof buffer));
        const auto want = static_cast<std::size_t>(end - start);
        const ssize_t got = ::pread(fd, buffer, want, start);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail_os(errno);
        // Cut meanwhile: all of it is read again, and the next look sees the cut.
        if (static_cast<std::size_t>(got) != want) return from;
        if (const void* feed = ::memrchr(buffer, '\n', want)) return start + (static_cast<const char*>(feed) - buffer) + 1;
        end = start;
    }
    return from;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

struct WantedNotes::State {
    // The note file as it was read last, kept open so that its inode number cannot pass
    // to a file that replaces it.
    struct Read {
        Fd file;
        struct stat status;  // just after the read
        off_t end;           // how far it was read
        off_t lines_end;     // the end of its last whole line: the next read starts there
    };

    Path notes_path;
    std::unordered_set<std::string> wanted;
    std::unordered_map<std::string, Note> found;  // the first stored note of each wanted id
    std::optional<Read> last;                     // none until read, after an error, without a note file
    std::size_t whole_reads = 0;

    void keep(Note&& note) {
        if (!wanted.contains(note.id) || found.contains(note.id)) return;
        std::string id = note.id;
        found.emplace(std::move(id), std::move(note));
    }

    // Appends only add lines at the end: a file that is the one read, and no shorter,
    // is read on from its last whole line. Another file (a rewrite renamed over it) or
    // a shorter one (cut by hand) is read whole.
    Status refresh() {
        struct stat named{};
        if (::stat(notes_path.c_str(), &named) != 0) {
            // No note file, as for a load: nothing is stored.
            last.reset();
            found.clear();
            return {};
        }
        if (last && named.st_dev == last->status.st_dev && named.st_ino == last->status.st_ino) {
            if (named.st_size == last->end && same_time(named.st_mtim, last->status.st_mtim)) return {};
            if (named.st_size > last->end) return read(std::move(last->file), last->lines_end);
        }
        return read_whole();
    }

    Status read_whole() {
        last.reset();
        found.clear();
        auto file = open_note_file(notes_path);
        if (!file) return fail(file.error());
        if (!*file) return {};
        ++whole_reads;
        return read(std::move(**file), 0);
    }

    // From `from`, the start of a line, to the end. Only a whole read warns of malformed
    // lines, as a load does; after it, a line may be one still being appended, and one
    // that stays malformed is warned of by the next whole read of the file.
    Status read(Fd file, off_t from) {
        last.reset();
        Status scanned;
        if (from == 0) {
            scanned = scan_notes(file.get(), [&](Note&& note) { keep(std::move(note)); });
        } else if (::lseek(file.get(), from, SEEK_SET) != from) {
            scanned = fail_os(errno);
        } else {
            scanned = scan_notes(file.get(), [&](auto&& line) {
                if constexpr (std::is_same_v<std::decay_t<decltype(line)>, Note>) keep(std::move(line));
            });
        }
        if (!scanned) return scanned;
        const off_t end = ::lseek(file.get(), 0, SEEK_CUR);
        if (end < 0) return fail_os(errno);
        auto lines_end = end_of_last_line(file.get(), from, end);
        if (!lines_end) return fail(lines_end.error());
        struct stat status{};
        if (::fstat(file.get(), &status) != 0) return fail_os(errno);
        last = Read{std::move(file), status, end, *lines_end};
        return {};
    }
};

WantedNotes::WantedNotes(const Store& store, std::vector<std::string> ids) : state_(std::make_unique<State>()) {
    state_->notes_path = store.notes_path();
    for (std::string& id : ids) state_->wanted.insert(std::move(id));
}
WantedNotes::WantedNotes(WantedNotes&&) noexcept = default;
WantedNotes& WantedNotes::operator=(WantedNotes&&) noexcept = default;
WantedNotes::~WantedNotes() = default;

Result<std::optional<Note>> WantedNotes::find(const std::string& id) {
    // Not looked for in what was read: read it whole again.
    if (state_->wanted.insert(id).second) state_->last.reset();
    if (auto fresh = state_->refresh(); !fresh) return fail(fresh.error());
    const auto found = state_->found.find(id);
    if (found == state_->found.end()) return std::nullopt;
    return std::optional<Note>(found->second);
}

std::size_t WantedNotes::whole_reads() const { return state_->whole_reads; }

}  // namespace quillet
