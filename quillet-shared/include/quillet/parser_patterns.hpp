#pragma once
// The rule parser's fixed vocabulary: its eleven case-insensitive patterns, the type
// prefixes, and the small text functions the parser and the capture popup share.

#include <quillet/note.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// A UTF-8 text prepared once for any number of searches: its UTF-16 form and, for each
// UTF-16 unit, the byte where its character starts. Ill-formed bytes search as U+FFFD
// and are never split. Keeps a view of `utf8`, which must outlive it and its matches.
class SearchText {
public:
    explicit SearchText(std::string_view utf8);

    std::string_view utf8() const { return utf8_; }
    const std::u16string& utf16() const { return utf16_; }
    // Byte offset of UTF-16 index `unit` (0 to utf16().size()).
    std::size_t byte_offset(std::size_t unit) const { return offsets_[unit]; }

private:
    std::string_view utf8_;
    std::u16string utf16_;
    std::vector<std::size_t> offsets_;
};

// One match: byte ranges into the searched UTF-8 text, which it views.
class Match {
public:
    struct Span {
        std::size_t start;
        std::size_t end;
    };

    Match(std::string_view source, std::vector<std::optional<Span>> spans);

    std::string_view text() const { return group(0).value(); }
    std::size_t start() const { return spans_[0]->start; }
    std::size_t end() const { return spans_[0]->end; }
    // Group `n` (0 is the whole match); none when it took no part in the match or
    // the pattern has no such group.
    std::optional<std::string_view> group(std::size_t n) const;

private:
    std::string_view source_;
    std::vector<std::optional<Span>> spans_;
};

// A compiled case-insensitive pattern. Read-only after construction: any number of
// threads may search with it at once.
class Pattern {
public:
    // The text must be valid; an invalid one is a programming error and ends the process.
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // The pattern text as written (before it was adapted to the engine).
    const std::string& source() const { return source_; }

    // The leftmost match, or none.
    std::optional<Match> find(const SearchText& text) const;
    std::optional<Match> find(std::string_view utf8) const;
    // Every match, left to right, none overlapping.
    std::vector<Match> find_all(const SearchText& text) const;

private:
    struct Compiled;
    std::string source_;
    std::unique_ptr<Compiled> compiled_;
};

struct ParserPatterns {
    Pattern at_time;
    Pattern in_amount;
    Pattern in_fuzzy;
    Pattern tomorrow_phrase;
    Pattern next_weekday;
    Pattern tonight_phrase;
    Pattern every_weekday;
    Pattern every_named_day;
    Pattern every_week;
    Pattern every_day;
    Pattern part_of_day;
};

// The shared patterns, compiled on the first call (safe against concurrent first calls)
// and valid for the rest of the process.
const ParserPatterns& parser_patterns();
// Compiles the eleven patterns; called through `parser_patterns`.
ParserPatterns compile_parser_patterns();

struct Prefix {
    std::string_view text;
    NoteType (*type)();
};

inline constexpr std::array<Prefix, 5> PREFIXES{{
    {"td:", &NoteType::todo},
    {"rem:", &NoteType::reminder},
    {"idea:", &NoteType::idea},
    {"note:", &NoteType::note},
    {"q:", &NoteType::question},
}};

struct PrefixSplit {
    NoteType type;
    // What follows the prefix in the left-trimmed text, its own leading white space
    // removed; trailing white space stays. A view into the given text.
    std::string_view rest;
};

// The typed prefix at the start of `text`, after leading White_Space, compared on the
// fully lower-cased text; none when no row of PREFIXES matches.
std::optional<PrefixSplit> split_prefix(std::string_view text);
std::optional<NoteType> detect_prefix(std::string_view text);

// `text` without White_Space and commas at either end (a view into it).
std::string_view trim_body(std::string_view text);

// The matched text, fully lower-cased.
std::string lowercase_match(const Match& match);

}  // namespace quillet
