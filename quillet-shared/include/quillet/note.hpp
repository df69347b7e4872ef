#pragma once
// The note record, its type and its one-line JSON form.

#include <quillet/error.hpp>
#include <quillet/local_time.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

class NoteType {
public:
    enum class Kind { Todo, Reminder, Idea, Note, Question, Tag };

    NoteType() = default;  // Note
    static NoteType todo() { return NoteType(Kind::Todo); }
    static NoteType reminder() { return NoteType(Kind::Reminder); }
    static NoteType idea() { return NoteType(Kind::Idea); }
    static NoteType note() { return NoteType(Kind::Note); }
    static NoteType question() { return NoteType(Kind::Question); }
    static NoteType tag(std::string text) { return NoteType(Kind::Tag, std::move(text)); }

    // A typed or configured type word: full Unicode lower-casing, then the five names;
    // anything else is a tag holding the lower-cased text. Never fails.
    static NoteType parse(std::string_view word);

    Kind kind() const { return kind_; }
    // The lower-case name, or a tag's own text.
    std::string_view as_str() const;
    // "Todo", ..., or Tag("text") with Rust-style escapes.
    std::string debug_name() const;

    bool operator==(const NoteType&) const = default;

private:
    explicit NoteType(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind_ = Kind::Note;
    std::string text_;  // tags only
};

struct Note {
    std::string id;
    std::string body;
    NoteType type;
    std::optional<Instant> time;
    std::optional<std::string> rrule;
    bool done = false;
    std::optional<std::string> workspace;
    Instant created{};
    std::optional<Instant> snoozed_until;
    std::optional<Instant> completed;
    std::vector<std::string> tags;
    std::optional<std::string> caldav_uid;

    // A fresh note with a random 12-hex-digit identifier and `created` now. When the
    // system's random source fails, the process ends with an error (no predictable id).
    static Note make(std::string body, NoteType type, std::optional<std::string> workspace);
    static Note make(std::string body, NoteType type, std::optional<std::string> workspace,
                     Instant now);
    // A fresh note under an identifier drawn earlier with `fresh_id`, created `created`.
    static Note make(std::string id, std::string body, NoteType type, std::optional<std::string> workspace,
                     Instant created);
    // A random 12-hex-digit identifier, as `make` draws one.
    static std::string fresh_id();

    void mark_done();
    void mark_done(Instant now);

    // The compact JSON object, without line end.
    std::string to_json() const;
    // One line of the note file; errors read "{message} at line 1 column {n}".
    static Result<Note> from_json(std::string_view text);

    bool operator==(const Note&) const = default;
};

// The instant a reminder is due: `snoozed_until` when set, else `time`.
inline std::optional<Instant> due_instant(const Note& note) {
    return note.snoozed_until ? note.snoozed_until : note.time;
}

}  // namespace quillet
