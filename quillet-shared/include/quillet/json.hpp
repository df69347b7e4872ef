#pragma once
// The strict JSON reader every decoder of outside JSON stands on, and the string writer
// of the exact-bytes writers.
//
// `Reader::scan` checks the text's syntax once and keeps its values as a flat list of
// tokens; a decoder then pulls typed values off the front in
// text order. The first fault in text order wins, whether a syntax error or a wrong
// kind, and every error reads "{message} at line {line} column {column}", with the
// messages in the familiar serde forms: "invalid type: integer `5`, expected a string",
// "missing field `id`", "duplicate field `id`", "trailing characters", "expected value",
// "EOF while parsing an object", ...

#include <quillet/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::json {

enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,           // negative whole number
    unsigned_integer,  // non-negative whole number
    floating,
    string,
    begin_object,
    key,
    end_object,
    begin_array,
    end_array,
    end,    // the text ended after one value (only white space after it)
    error,  // a syntax error; nothing follows it
};

class Reader {
public:
    // Checks `text` and readies the first token. Reuse one reader for many texts to keep
    // its buffers. The reader refers to `text`, which must outlive the reading.
    void scan(std::string_view text);

    Kind peek() const { return tokens_[next_].kind; }

    // Scalars. Each takes the next value when it has the kind, else fails with
    // "invalid type: {what it is}, expected {expected}" (or the syntax error found there).
    Result<std::string> string(std::string_view expected = "a string");
    Result<bool> boolean(std::string_view expected = "a boolean");
    Result<std::int64_t> integer(std::string_view expected = "i64");
    Result<double> number(std::string_view expected = "f64");
    // Takes a null and says so; anything else stays.
    bool null();

    // Objects: `begin_object`, then `next_key` until it gives none (the closing brace is
    // then taken), reading or skipping each value in between.
    Status begin_object(std::string_view expected);
    Result<std::optional<std::string_view>> next_key();
    // Arrays: `begin_array`, then `next_element` while it says true (false takes the
    // closing bracket).
    Status begin_array(std::string_view expected);
    Result<bool> next_element();

    // Passes over the next value, whatever it is (syntax errors still count).
    Status skip();
    // After the top value: fails with "trailing characters" when more than white space
    // follows.
    Status finish();

    // Position marks for decoders that look at a whole value before they judge it.
    std::size_t mark() const { return next_; }
    // The kinds of the tokens from `mark` up to the next one.
    std::vector<Kind> kinds_since(std::size_t mark) const;
    // The text of a string or key token taken since `mark` (index counted from it).
    std::string_view text_at(std::size_t mark, std::size_t index) const;

    // "{message} at line {} column {}" where the last value taken ended.
    Error error_after_last(std::string_view message) const;
    // The same, where the next value begins (its first byte counted).
    Error error_at_next(std::string_view message) const;
    // "invalid type: {}, expected {}" for the next value, which is taken when it is a
    // scalar; a syntax error there is returned instead.
    Error invalid_type(std::string_view expected);
    // The syntax error that the next token holds.
    Error syntax_error() const;

    struct Token {
        Kind kind = Kind::null;
        bool boolean = false;
        union {
            std::int64_t integer = 0;  // by kind
            std::uint64_t unsigned_integer;
            double floating;
        };
        std::size_t text_begin = 0;  // string, key and error text, in the reader's arena
        std::size_t text_size = 0;
        std::size_t end = 0;  // offset just past the token; for an error, where it points
    };

private:
    friend class Scanner;
    std::string_view token_text(const Token& token) const {
        return std::string_view(arena_).substr(token.text_begin, token.text_size);
    }
    Error error_at(std::size_t consumed, std::string_view message) const;
    // Where token `index` begins and ends in the text (tokens lie next to each other,
    // with only white space and one separator between them).
    std::size_t begin_of(std::size_t index) const;
    std::size_t end_of(std::size_t index) const;
    void take();
    std::string describe(const Token& token) const;

    std::string_view text_;
    std::vector<Token> tokens_;
    std::string arena_;
    std::size_t next_ = 0;
};

// Appends `text` as a JSON string: quote and backslash escaped, U+0000-U+001F as \b \t
// \n \f \r or \u00xx (lower-case hex), everything else as it stands.
void append_string(std::string& out, std::string_view text);

}  // namespace quillet::json
