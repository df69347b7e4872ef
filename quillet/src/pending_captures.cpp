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
#include <cstdio>
#include <filesystem>

namespace quillet {
namespace {

constexpr std::string_view kExtension = ".capture";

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

struct Claimed {
    PendingCapture capture;
    Fd fd;  // holding the lock
};

// The capture in `path`, when no live process holds it and it still exists.
std::optional<Claimed> claim(const Path& path) {
    auto fd = open_regular_file(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        std::error_code missing;
        if (!std::filesystem::exists(path, missing) && !missing) return std::nullopt;  // saved and removed meanwhile
        set_aside(path, fd.error());
        return std::nullopt;
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // its process is saving it
    struct stat status {};
    // Removed between the listing and the lock: its note is stored.
    if (::fstat(fd->get(), &status) != 0 || status.st_nlink == 0) return std::nullopt;
    auto text = read_text_file(path);
    auto capture = text ? read_pending_record(*text) : Result<PendingCapture>(fail(std::move(text.error())));
    if (!capture) {
        set_aside(path, capture.error());
        return std::nullopt;
    }
    return Claimed{std::move(*capture), std::move(*fd)};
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

std::vector<Leftover> claim_leftovers(const std::shared_ptr<const Config>& config) {
    std::vector<Leftover> leftovers;
    auto folder = pending_folder();
    if (!folder) return leftovers;  // then no capture could have left a record either
    std::vector<Path> paths;
    // A folder that cannot be listed (to the end) leaves the rest for a later start.
    std::error_code error;
    for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(kExtension) && !name.starts_with('.')) paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const Path& path : paths) {
        auto claimed = claim(path);
        if (!claimed) continue;
        claimed->capture.config = config;
        leftovers.push_back(Leftover{std::move(claimed->capture), PendingRecord(path, std::move(claimed->fd))});
    }
    return leftovers;
}

}  // namespace quillet
