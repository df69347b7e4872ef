#pragma once
// Captures that the popup has accepted and the note file does not hold yet. Each one
// is a record in the folder "pending" beside notes.jsonl, written before the popup
// goes away and removed once its note is appended, so that an accepted line outlives
// a killed process; the next capture process saves what is left.

#include <quillet/config.hpp>
#include <quillet/error.hpp>
#include <quillet/file.hpp>
#include <quillet/note.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// A submitted line, as the save pipeline takes it.
struct PendingCapture {
    std::string id;     // the note's identifier, drawn at Enter
    Instant created{};  // the moment of Enter: the note's `created`, the "now" of its time rules
    std::string text;   // exactly as typed
    NoteType note_type;
    std::optional<std::string> workspace;
    std::shared_ptr<const Config> config;  // not part of the record
    bool no_classify = false;
    // Whether the user chose `note_type` (a chip, a prefix, a preset), decided at Enter;
    // none in records written before the choice was kept.
    std::optional<bool> type_chosen{};

    // `type_chosen`, else whether `note_type` differs from the configured default type
    // now. Needs `config`.
    bool type_was_chosen() const;
};

struct Leftover;

// One capture's record. While it lives this process holds a lock on it, so another
// capture process never takes it for a leftover of its own.
class PendingRecord {
public:
    // Through a temporary name (no torn record), mode 0600, without a disk sync: a
    // killed process loses nothing, a power cut may.
    static Result<PendingRecord> write(const PendingCapture& capture);

    // Once its note is stored. A record that cannot be deleted is logged; the next
    // start finds its note stored and deletes it then.
    void remove() &&;

    const Path& path() const { return path_; }

private:
    friend void claim_leftovers(const std::shared_ptr<const Config>&, const std::function<void(Leftover)>&,
                                const std::function<bool()>&, const std::function<void(std::vector<std::string>)>&);
    PendingRecord(Path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    Path path_;
    Fd fd_;
};

struct Leftover {
    PendingCapture capture;  // with `config`
    PendingRecord record;
};

// A record is read whole; none written by a capture comes near this size.
constexpr std::uintmax_t kMaxPendingRecordBytes = std::uintmax_t(16) << 20;

// Hands `save` the records that no live process holds, in capture order, one at a time:
// each is opened, locked and read just before its turn, and its lock goes when `save`
// lets go of the record, so no descriptor is held for a record still waiting. A record
// that cannot be used is logged and renamed aside (".broken" appended), so it is
// reported once and never stands in a capture's way. A failure of the moment (out of
// descriptors or memory, interrupted) sets nothing aside: that record and the ones
// after it stay for a later try, as they do once `leaving` says so. Temporary records
// that a killed writer left behind are removed on the way. Before the first, `listed`
// (when given) learns the ids that the records' names carry, all at once.
void claim_leftovers(const std::shared_ptr<const Config>& config, const std::function<void(Leftover)>& save,
                     const std::function<bool()>& leaving,
                     const std::function<void(std::vector<std::string>)>& listed = {});

// The record's text: the note as the note file would hold it before classification,
// then a line {"no_classify":…,"type_chosen":…} ("type_chosen" only when known). And
// back (without `config`).
std::string pending_record_text(const PendingCapture& capture);
Result<PendingCapture> read_pending_record(std::string_view text);

}  // namespace quillet
