#include <quillet/calendar_push.hpp>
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
#include <cstring>
#include <utility>

namespace quillet {

namespace {

constexpr std::string_view log_target = "quillet_shared::store";
constexpr std::size_t read_buffer_size = 8192;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports what close says (a delayed write error shows here).
    Status close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) return fail_os(errno);
        return {};
    }

private:
    int fd_;
};

Result<Fd> open_file(const Path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return fail_os(errno);
    return Fd(fd);
}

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

// Up to `size` bytes into `buffer`; 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    while (true) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail_os(errno);
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Holds an exclusive flock on the note file for a whole read-modify-write. A rewrite
// renames a new file over the one we may be waiting on, so once the lock is ours we
// check that the path still names the locked file, and start again when it does not:
// a note appended to the replaced file would be lost.
Result<Fd> lock_note_file(const Path& path, int flags) {
    while (true) {
        auto file = open_file(path, flags | O_CREAT);
        if (!file) return file;
        while (::flock(file->get(), LOCK_EX) != 0) {
            if (errno != EINTR) return fail_os(errno);
        }
        struct stat held{}, named{};
        if (::fstat(file->get(), &held) != 0) return fail_os(errno);
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return file;
    }
}

// One line of the file, without its line feed and one carriage return before it.
template <class Visit>
Status take_line(std::string_view line, std::size_t number, Visit& visit) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return {};
    auto note = Note::from_json(trimmed);
    if (!note) {
        log::warn(log_target, "skipping malformed note at line {}: {}", number, note.error().message());
        return {};
    }
    visit(std::move(*note));
    return {};
}

// Every note of an open note file in file order, read through one 8 KiB buffer.
template <class Visit>
Status scan_notes(int fd, Visit visit) {
    char buffer[read_buffer_size];
    std::string pending;  // a line that runs over the end of the buffer
    std::size_t number = 0;
    while (true) {
        const auto got = read_some(fd, buffer, sizeof buffer);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        std::string_view chunk(buffer, *got);
        for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
            std::string_view line = chunk.substr(0, end);
            chunk.remove_prefix(end + 1);
            if (!pending.empty()) {
                pending += line;
                line = pending;
            }
            if (auto taken = take_line(line, ++number, visit); !taken) return taken;
            pending.clear();
        }
        pending += chunk;
    }
    if (!pending.empty()) return take_line(pending, ++number, visit);
    return {};
}

// The number of lines from the current offset on; the offset is back at the start after.
Result<std::size_t> count_lines(int fd) {
    char buffer[read_buffer_size];
    std::size_t lines = 0;
    bool open_line = false;
    while (true) {
        const auto got = read_some(fd, buffer, sizeof buffer);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        const char* at = buffer;
        const char* const end = buffer + *got;
        while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            ++lines;
            at = static_cast<const char*>(found) + 1;
        }
        open_line = at != end;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail_os(errno);
    return lines + (open_line ? 1 : 0);
}

// The note file open for reading; none when it is not there (nothing is created).
Result<std::optional<Fd>> open_note_file(const Path& notes_path) {
    struct stat info{};
    if (::stat(notes_path.c_str(), &info) != 0) return std::nullopt;
    auto file = open_file(notes_path, O_RDONLY);
    if (!file) return fail(file.error());
    return std::optional<Fd>(std::move(*file));
}

}  // namespace

Result<std::vector<Note>> read_notes(const Path& notes_path) {
    auto file = open_note_file(notes_path);
    if (!file) return fail(file.error());
    if (!*file) return std::vector<Note>{};
    // Sized once from a count of the lines: growing the list would move every note
    // several times and hold the old copy alongside the new.
    auto lines = count_lines((*file)->get());
    if (!lines) return fail(lines.error());
    std::vector<Note> notes;
    notes.reserve(*lines);
    auto read = scan_notes((*file)->get(), [&](Note&& note) { notes.push_back(std::move(note)); });
    if (!read) return fail(read.error());
    return notes;
}

Status write_notes(const Path& notes_path, const std::vector<Note>& notes) {
    const Path temp = temp_path(notes_path);
    auto file = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return fail(file.error());
    constexpr std::size_t flush_at = 64 * 1024;
    std::string out;
    out.reserve(flush_at + 4096);
    for (const Note& note : notes) {
        out += note.to_json();
        out += '\n';
        if (out.size() >= flush_at) {
            if (auto written = write_all(file->get(), out); !written) return written;
            out.clear();
        }
    }
    if (auto written = write_all(file->get(), out); !written) return written;
    // On disk before the rename: a crash must leave the old notes or the new, never an
    // empty or partial file under the note file's name.
    if (::fsync(file->get()) != 0) return fail_os(errno);
    if (auto closed = file->close(); !closed) return closed;
    if (::rename(temp.c_str(), notes_path.c_str()) != 0) return fail_os(errno);
    return {};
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
    // Every line is still read: a bad byte or a malformed line later in the file counts.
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
    // Read access only serves the look at the last byte; a write-only file still appends.
    auto file = lock_note_file(notes_path_, O_RDWR | O_APPEND);
    const bool readable = file.has_value();
    if (!file && file.error() == Error::os(EACCES)) file = lock_note_file(notes_path_, O_WRONLY | O_APPEND);
    if (!file) return fail(file.error());
    std::string line;
    struct stat info{};
    if (readable && ::fstat(file->get(), &info) == 0 && info.st_size > 0) {
        // A last line without its line feed (a hand edit, a cut-short append) must not
        // swallow the new note.
        char last = '\n';
        if (::pread(file->get(), &last, 1, info.st_size - 1) == 1 && last != '\n') line += '\n';
    }
    line += note.to_json();
    line += '\n';
    if (auto written = write_all(file->get(), line); !written) return written;
    if (auto closed = file->close(); !closed) return closed;
    after_write(note);
    return {};
}

Status Store::update(const Note& note) const {
    // The lock spans the read and the rename, so an append or another update that comes
    // in between waits and then works on the new file.
    auto lock = lock_note_file(notes_path_, O_RDONLY);
    if (!lock) return fail(lock.error());
    std::vector<Note> notes;
    auto read = scan_notes(lock->get(), [&](Note&& stored) {
        if (stored.id == note.id) notes.push_back(note);
        else notes.push_back(std::move(stored));
    });
    if (!read) return read;
    if (auto written = write_notes(notes_path_, notes); !written) return written;
    if (auto closed = lock->close(); !closed) return closed;
    after_write(note);
    return {};
}

// The calendar upload hook: runs after every successful append and rewrite.
void Store::after_write(const Note& note) const { push_after_write(calendar_, note); }

}  // namespace quillet
