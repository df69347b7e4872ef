#include "pending_captures.hpp"

#include <quillet/json.hpp>
#include <quillet/log.hpp>
#include <quillet/store.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <variant>
#include <vector>

namespace quillet {
namespace {

constexpr std::string_view kExtension = ".capture";
constexpr std::string_view kTemporaryExtension = ".capture.tmp";
// A writer renames its temporary record within moments of making it.
constexpr auto kStaleTemporary = std::chrono::minutes(1);

// The folder "pending" beside the note file, private to the user.
Result<Path> pending_folder() {
    auto store = Store::make();
    if (!store) return fail(std::move(store.error()));
    const Path& notes = store->notes_path();
    Path folder = join_path(notes.substr(0, notes.find_last_of('/')), "pending");
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::os(errno));
    return folder;
}

// Named by the moment of Enter, so that the names sort in capture order.
std::string record_name(const PendingCapture& capture) {
    return fmt::format("{:020}-{}{}", capture.created.time_since_epoch().count(), capture.id, kExtension);
}

// The id in a record's name; none for a name of another form.
std::optional<std::string> id_in_name(std::string_view name) {
    constexpr std::size_t moment_digits = 20;
    if (name.size() <= moment_digits + 1 + kExtension.size() || name[moment_digits] != '-' || !name.ends_with(kExtension))
        return std::nullopt;
    name.remove_suffix(kExtension.size());
    return std::string(name.substr(moment_digits + 1));
}

Status lock(const Fd& fd, int how) {
    if (::flock(fd.get(), how) != 0) return fail(Error::os(errno));
    return {};
}

struct Flags {
    bool no_classify = false;
    std::optional<bool> type_chosen;
};

Result<Flags> read_flags(std::string_view text) {
    json::Reader reader;
    reader.scan(text);
    if (auto begun = reader.begin_object("a capture's flags"); !begun) return fail(std::move(begun.error()));
    std::optional<bool> no_classify;
    std::optional<bool> type_chosen;
    while (true) {
        auto key = reader.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        std::optional<bool>* field = **key == "no_classify" ? &no_classify
                                     : **key == "type_chosen" ? &type_chosen
                                                              : nullptr;
        if (!field) return fail(reader.error_after_last(fmt::format("unknown field `{}`", **key)));
        auto value = reader.boolean();
        if (!value) return fail(std::move(value.error()));
        *field = *value;
    }
    if (auto finished = reader.finish(); !finished) return fail(std::move(finished.error()));
    if (!no_classify) return fail(reader.error_after_last("missing field `no_classify`"));
    return Flags{*no_classify, type_chosen};
}

// Moves a record that cannot be used out of the way, so that it is reported once.
void set_aside(const Path& path, const Error& why) {
    const Path aside = path + ".broken";
    if (std::rename(path.c_str(), aside.c_str()) == 0)
        log::error("quillet", "cannot read pending capture {}: {}; kept as {}", path, why.message(), aside);
    else
        log::error("quillet", "cannot read pending capture {}: {}; cannot set it aside: {}", path, why.message(),
                   Error::os(errno).message());
}

// The system's errors arrive as their "… (os error N)" text. These say that the moment
// was wrong, not the record: a later try can read it.
bool of_the_moment(const Error& error) {
    for (int code : {EMFILE, ENFILE, ENOMEM, ENOBUFS, EINTR, EAGAIN, ENOLCK})
        if (error.message() == Error::os(code).message()) return true;
    return false;
}

struct Claimed {
    PendingCapture capture;
    Fd fd;  // holding the lock
};
struct NotNow {
    Error why;
};
struct Passed {};  // held by its live process, removed meanwhile, or set aside
using Claim = std::variant<Claimed, NotNow, Passed>;

Claim unusable(const Path& path, Error why) {
    if (of_the_moment(why)) return NotNow{std::move(why)};
    set_aside(path, why);
    return Passed{};
}

// The capture in `path`, when no live process holds it and it still exists.
Claim claim(const Path& path) {
    auto fd = open_regular_file(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        // The entry itself, not what it links to: a dangling link is a broken record.
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0 && errno == ENOENT) return Passed{};  // saved and removed meanwhile
        return unusable(path, std::move(fd.error()));
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Claim(Passed{}) : Claim(NotNow{Error::os(errno)});  // held: its process saves it
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) return NotNow{Error::os(errno)};
    // Removed between the listing and the lock: its note is stored.
    if (status.st_nlink == 0) return Passed{};
    // Told by its size, so that a huge file is never read into memory.
    if (std::uintmax_t(status.st_size) > kMaxPendingRecordBytes)
        return unusable(path, Error(fmt::format("{} bytes, more than the {} MiB a record may have", status.st_size,
                                                kMaxPendingRecordBytes >> 20)));
    auto text = read_text(fd->get());
    auto capture = text ? read_pending_record(*text) : Result<PendingCapture>(fail(std::move(text.error())));
    if (!capture) return unusable(path, std::move(capture.error()));
    return Claimed{std::move(*capture), std::move(*fd)};
}

// A temporary record that no writer holds and that has not changed for a while was
// left by a writer killed before the rename, while its popup was still open: the line
// was never accepted.
void remove_if_stale(const Path& path) {
    auto fd = open_regular_file(path, O_RDONLY | O_CLOEXEC);
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return;  // gone, or its writer is at work
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0 || status.st_nlink == 0) return;
    const auto changed = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
    if (std::chrono::system_clock::now() - changed < kStaleTemporary) return;
    if (::unlink(path.c_str()) == 0) log::info("quillet", "removed the unfinished pending capture {}", path);
    else log::warn("quillet", "cannot remove the unfinished pending capture {}: {}", path, Error::os(errno).message());
}

// The records in capture order. A folder that cannot be listed (to the end) leaves
// the rest for a later start.
std::vector<Path> list_records(const Path& folder) {
    std::vector<Path> records;
    std::vector<Path> temporaries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with('.')) {
            if (name.ends_with(kExtension)) records.push_back(it->path().string());
        } else if (name.ends_with(kTemporaryExtension)) {
            temporaries.push_back(it->path().string());
        }
    }
    for (const Path& temporary : temporaries) remove_if_stale(temporary);
    std::sort(records.begin(), records.end());
    return records;
}

}  // namespace

bool PendingCapture::type_was_chosen() const {
    if (type_chosen) return *type_chosen;
    return note_type != NoteType::parse(config->settings.default_type);
}

std::string pending_record_text(const PendingCapture& capture) {
    const Note note = Note::make(capture.id, capture.text, capture.note_type, capture.workspace, capture.created);
    const std::string chosen = capture.type_chosen ? fmt::format(",\"type_chosen\":{}", *capture.type_chosen) : "";
    return fmt::format("{}\n{{\"no_classify\":{}{}}}\n", note.to_json(), capture.no_classify, chosen);
}

Result<PendingCapture> read_pending_record(std::string_view text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return fail("a pending capture has two lines");
    auto note = Note::from_json(text.substr(0, end));
    if (!note) return fail(std::move(note.error()));
    auto flags = read_flags(text.substr(end + 1));
    if (!flags) return fail(std::move(flags.error()));
    return PendingCapture{std::move(note->id),        note->created, std::move(note->body), std::move(note->type),
                          std::move(note->workspace), nullptr,       flags->no_classify,    flags->type_chosen};
}

Result<PendingRecord> PendingRecord::write(const PendingCapture& capture) {
    auto folder = pending_folder();
    if (!folder) return fail(std::move(folder.error()));
    const Path path = join_path(*folder, record_name(capture));
    const Path temporary = join_path(*folder, "." + record_name(capture) + ".tmp");
    auto fd = open_regular_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd) return fail(std::move(fd.error()));
    Status written = lock(*fd, LOCK_EX);
    if (written) written = write_all(fd->get(), pending_record_text(capture));
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) written = fail(Error::os(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return fail(std::move(written.error()));
    }
    return PendingRecord(path, std::move(*fd));
}

void PendingRecord::remove() && {
    if (::unlink(path_.c_str()) != 0)
        log::warn("quillet", "cannot remove pending capture {}: {}", path_, Error::os(errno).message());
    // The lock goes with the descriptor, after the record: no one can take it between.
    (void)fd_.close();
}

void claim_leftovers(const std::shared_ptr<const Config>& config, const std::function<void(Leftover)>& save,
                     const std::function<bool()>& leaving,
                     const std::function<void(std::vector<std::string>)>& listed) {
    auto folder = pending_folder();
    if (!folder) return;  // then no capture could have left a record either
    const std::vector<Path> paths = list_records(*folder);
    if (listed) {
        std::vector<std::string> ids;
        for (const Path& path : paths)
            if (auto id = id_in_name(std::string_view(path).substr(path.find_last_of('/') + 1))) ids.push_back(std::move(*id));
        listed(std::move(ids));
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (leaving()) {
            log::info("quillet", "{} pending captures left for the next start", paths.size() - i);
            return;
        }
        Claim claimed = claim(paths[i]);
        // The ones after it would most likely fail the same way, and would be stored
        // before it if they did not: all wait for a later try, in their order.
        if (const auto* not_now = std::get_if<NotNow>(&claimed)) {
            log::warn("quillet", "cannot read pending capture {}: {}; it and the {} after it stay pending for a later try",
                      paths[i], not_now->why.message(), paths.size() - i - 1);
            return;
        }
        if (auto* got = std::get_if<Claimed>(&claimed)) {
            got->capture.config = config;
            save(Leftover{std::move(got->capture), PendingRecord(paths[i], std::move(got->fd))});
        }
    }
}

}  // namespace quillet
