#pragma once
// The note file notes.jsonl: one note per line, read whole for every look-up.
// Appends and rewrites hold an exclusive flock on the note file for their whole
// read-modify-write, so concurrent captures and reminders never lose a note. A failed
// append leaves the file as it was; a rewrite keeps the lines it cannot read (not UTF-8
// among them) byte for byte in their places; a note whose text is not UTF-8 is never
// written.

#include <quillet/config.hpp>
#include <quillet/error.hpp>
#include <quillet/note.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

class Store {
public:
    // The store in data_folder()/quillet; "no XDG data dir" without a data folder.
    static Result<Store> make();
    // The store in `folder` (created with its parents).
    static Result<Store> open(const Path& folder);

    Store with_calendar(CalendarConfig calendar) &&;
    Store with_config(const Config& config) &&;
    // A write that waits for another process's lock on the note file gives up, with
    // "gave up waiting for the note file's lock", once `*abandon` is set; a free lock is
    // still taken. Without it (the default) the wait has no limit. The flag must outlive
    // the store's calls.
    Store with_abandon(const std::atomic<bool>* abandon) &&;

    Result<std::vector<Note>> load() const;
    Result<std::optional<Note>> find(std::string_view id) const;
    Status append(const Note& note) const;
    Status update(const Note& note) const;
    // Changes one note in one locked read and rewrite: `change` is applied to the first
    // stored note with the id of `note` (to a copy of `note` itself when none is stored,
    // which is then not added), and the result replaces every stored note of that id.
    // A change another process makes meanwhile is therefore never undone. Returns the
    // changed note, which the calendar upload takes as after an update. Lines it cannot
    // read are put back as they stand, without a warning: it skips none of them.
    Result<Note> modify(const Note& note, const std::function<void(Note&)>& change) const;

    const Path& notes_path() const { return notes_path_; }
    const std::optional<CalendarConfig>& calendar() const { return calendar_; }

private:
    Store(Path notes_path) : notes_path_(std::move(notes_path)) {}
    // Runs after every successful write; starts the calendar upload when enabled.
    void after_write(const Note& note) const;

    Path notes_path_;
    std::optional<CalendarConfig> calendar_;
    const std::atomic<bool>* abandon_ = nullptr;
};

// The whole note file: malformed lines (not UTF-8 among them) are logged and skipped,
// and a note file that is no regular file (a FIFO, a device) is an error.
Result<std::vector<Note>> read_notes(const Path& notes_path);
// Rewrites through notes.tmp, flushed to disk, renamed over the note file; through a
// symbolic link the link's target is rewritten, in its own folder, keeping its mode.
Status write_notes(const Path& notes_path, const std::vector<Note>& notes);

// For an exit that cannot wait for the store's callers: from now on no append or
// rewrite of this process begins to write (they fail with "the process is ending:
// nothing more is written to the note file"), and this waits until those writing have
// finished or cut back what they wrote. Safe from any thread; never undone.
void close_note_writes();
// The error of a write that gave up waiting for another process's lock (`with_abandon`).
bool gave_up_waiting(const Error& error);

// The stored notes of a few wanted ids, looked up again and again while the file grows
// (each leftover capture of a round asks whether its note is stored). The file is read
// whole once; after that a look-up reads only the lines appended since, or nothing when
// the file is as it was, and reads it whole again only when it was replaced or cut (a
// rewrite, a hand edit). Holds the wanted notes and the note file open, not the rest.
class WantedNotes {
public:
    WantedNotes(const Store& store, std::vector<std::string> ids);
    WantedNotes(WantedNotes&&) noexcept;
    WantedNotes& operator=(WantedNotes&&) noexcept;
    ~WantedNotes();

    // As `Store::find` at this moment. An id that was not wanted is from now on, at the
    // cost of a whole read.
    Result<std::optional<Note>> find(const std::string& id);
    // How often the file has been read whole.
    std::size_t whole_reads() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillet
