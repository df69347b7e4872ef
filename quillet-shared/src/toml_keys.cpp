/*
 * Finds the keys, table headers and opening arrays of a TOML text, with their byte places, full
 * paths and nesting depth, without parsing the values themselves. Scanner walks the text once as a
 * three-state machine: read a key, skip its value, then look for what ends the value. It keeps one
 * shared path: the last header's parts, then the parts of enclosing inline tables, then the
 * current key. A stack of open brackets restores that path and the depth after each comma or
 * closing bracket. value_extent reuses Scanner only for its string reading.
 */
#include "toml_keys.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace quillet::toml_keys {
namespace {

// A run of these characters forms one bare key part: ASCII letters, digits, '_' and '-'.
bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Scanner {
public:
    // visit_ is held by reference, so the function passed in must outlive the scanner.
    Scanner(std::string_view text, const std::function<bool(const Key&)>& visit) : text_(text), visit_(visit) {}

    // The content of the string at `at`, without its quotes.
    std::pair<std::size_t, std::size_t> string_content(std::size_t at) {
        at_ = at;
        (void)string();
        // string() has moved at_, so the opening quote length is checked again at `at`; for
        // `'''ab'''` at 0 this gives {3, 5}, with 5 taken from content_end_. `at` must lie inside
        // the text.
        return {at + (text_.substr(at, 3) == std::string(3, text_[at]) ? 3 : 1), content_end_};
    }

    void run() {
        while (at_ < text_.size()) {
            skip_blanks();
            if (at_ >= text_.size()) return;
            const char c = text_[at_];
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
                continue;
            }
            // A line break ends a key's line only at top level; inside an open `{` or `[`, a value
            // may span lines and the state is kept.
            if (c == '\n' || c == '\r') {
                ++at_;
                if (open_.empty()) state_ = State::key;
                continue;
            }
            // Each handler returns false once visit has asked to stop, and run then returns at
            // once.
            const bool go_on = state_ == State::key ? key(c) : state_ == State::value ? value(c) : after_value(c);
            if (!go_on) return;
        }
    }

private:
    enum class State { key, value, after_value };
    struct Open {
        char kind;  // '{' or '['
        std::size_t path_size;  // the parts of `path_` that lead to it
        // The depth_ in force when the bracket opened, restored after each comma inside it.
        std::size_t depth;
    };

    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }

    // A basic or literal string at `at_`, one- or multi-line; its content, with the
    // escapes of a basic string resolved, so that a quoted key names what it means.
    std::string string() {
        const char quote = text_[at_];
        const bool multi = text_.substr(at_, 3) == std::string(3, quote);
        at_ += multi ? 3 : 1;
        std::string content;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Escapes exist only in basic (double-quoted) strings; a backslash that is the last
            // character of the text is kept as it stands.
            if (quote == '"' && c == '\\' && at_ + 1 < text_.size()) {
                escape(content);
                continue;
            }
            // An unclosed single-line string stops at the line break and leaves it for run() to
            // handle.
            if (!multi && c == '\n') break;
            if (c == quote && (!multi || text_.substr(at_, 3) == std::string(3, quote))) {
                content_end_ = at_;
                at_ += multi ? 3 : 1;
                return content;
            }
            content += c;
            ++at_;
        }
        // For an unclosed string, content_end_ is the line break (less a '\r' before it) or, for a
        // multi-line string, the end of the text; value_extent reports this end.
        content_end_ = at_ > 0 && !multi && text_[at_ - 1] == '\r' ? at_ - 1 : at_;
        return content;
    }

    // The escape at `at_` (its backslash) onto `content`. One that the TOML reader refuses
    // is taken as the character after the backslash: that file never gets as far as a
    // duplicate key.
    void escape(std::string& content) {
        const char letter = text_[at_ + 1];
        // letters[i] maps to characters[i], so `\t` becomes a tab.
        static constexpr std::string_view letters = "btnfr\"\\", characters = "\b\t\n\f\r\"\\";
        if (const auto i = letters.find(letter); i != std::string_view::npos) {
            content += characters[i];
            at_ += 2;
            return;
        }
        if (letter == 'u' || letter == 'U') {
            const std::size_t digits = letter == 'u' ? 4 : 8;
            const std::string_view hex = text_.substr(at_ + 2, digits);
            std::uint32_t code = 0;
            const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
            if (hex.size() == digits && ec == std::errc() && end == hex.data() + hex.size() && code <= 0x10FFFF &&
                (code < 0xD800 || code > 0xDFFF)) {
                char buffer[U8_MAX_LENGTH];
                std::size_t length = 0;
                U8_APPEND_UNSAFE(buffer, length, code);
                content.append(buffer, length);
                at_ += 2 + digits;
                return;
            }
        }
        content += letter;
        at_ += 2;
    }

    // The parts of a dotted key onto `path_`; how many (none when no key starts here).
    std::size_t key_parts() {
        // For `a . "b.c" = 1` this pushes "a" and "b.c" and returns 2, with end_ just after the
        // closing quote.
        const std::size_t before = path_.size();
        while (at_ < text_.size()) {
            skip_blanks();
            if (at_ >= text_.size()) break;
            const char c = text_[at_];
            if (c == '"' || c == '\'') {
                path_.push_back(string());
            } else if (is_bare(c)) {
                const std::size_t from = at_;
                while (at_ < text_.size() && is_bare(text_[at_])) ++at_;
                path_.emplace_back(text_.substr(from, at_ - from));
            } else {
                break;
            }
            end_ = at_;
            skip_blanks();
            if (at_ >= text_.size() || text_[at_] != '.') break;
            ++at_;
        }
        return path_.size() - before;
    }

    // Back to the path of the table or the inline value the scanner is in.
    void leave_to(std::size_t size) { path_.resize(size); }

    bool key(char c) {
        // Headers are read only at top level; a '[' inside an inline value never reaches here.
        if (open_.empty() && c == '[') return header();
        if (c == '}' && !open_.empty() && open_.back().kind == '{') {
            open_.pop_back();
            ++at_;
            state_ = State::after_value;
            return true;
        }
        // Any other character is skipped one at a time.
        if (c != '"' && c != '\'' && !is_bare(c)) {
            ++at_;
            return true;
        }
        // The path restarts at the header's parts, or at those of the enclosing inline value, so
        // sibling keys do not pile up.
        leave_to(open_.empty() ? table_size_ : open_.back().path_size);
        Key found;
        found.begin = at_;
        const std::size_t parts = key_parts();
        found.end = end_;
        found.path = path_;
        // Under `[a.b]`, the key `c.d = 1` gets depth 2 + 2 = 4.
        found.depth = (open_.empty() ? table_depth_ : open_.back().depth) + parts;
        skip_blanks();
        // A missing '=' still moves on to the value, which starts after any blanks.
        if (at_ < text_.size() && text_[at_] == '=') ++at_;
        skip_blanks();
        found.value = at_;
        depth_ = found.depth;
        state_ = State::value;
        return !visit_(found);
    }

    bool header() {
        Key found;
        found.kind = Kind::header;
        found.begin = found.value = at_;
        // An array of tables counts one level more, so `[[x.y]]` has depth 3.
        const bool array = text_.substr(at_, 2) == "[[";
        at_ += array ? 2 : 1;
        // A header path is absolute, so the whole shared path is dropped first.
        leave_to(0);
        const std::size_t parts = key_parts();
        skip_blanks();
        while (at_ < text_.size() && text_[at_] == ']') ++at_;
        found.end = at_;
        found.depth = parts + (array ? 1 : 0);
        found.path = path_;
        // Keys that follow take this header as their prefix and base depth.
        table_size_ = parts;
        table_depth_ = found.depth;
        state_ = State::after_value;
        return !visit_(found);
    }

    bool value(char c) {
        if (c == '{') {
            // Keys inside an inline table extend the path of the key that holds it.
            open_.push_back({c, path_.size(), depth_});
            ++at_;
            state_ = State::key;
            return true;
        }
        if (c == '[') {
            // The array counts as a level before its items; its Key's end is one past the "[".
            ++depth_;
            open_.push_back({c, path_.size(), depth_});
            state_ = State::value;
            const Key found{Kind::array, path_, at_, at_ + 1, at_, depth_};
            ++at_;
            return !visit_(found);
        }
        // A ']' here closes an empty array or one with a trailing comma.
        if (c == ']' && !open_.empty() && open_.back().kind == '[') return close();
        if (c == '"' || c == '\'') {
            (void)string();
        } else {
            // Other values (numbers, dates, booleans) run to the next delimiter; if at_ already
            // sits on one, it does not move, and after_value deals with it.
            while (at_ < text_.size() && std::string_view(",]}\n\r# \t").find(text_[at_]) == std::string_view::npos)
                ++at_;
        }
        state_ = State::after_value;
        return true;
    }

    bool after_value(char c) {
        if (c == ',' && !open_.empty()) {
            ++at_;
            // After a comma, an inline table expects a key and an array expects a value; path and
            // depth return to the bracket's.
            state_ = open_.back().kind == '{' ? State::key : State::value;
            leave_to(open_.back().path_size);
            depth_ = open_.back().depth;
            return true;
        }
        if ((c == ']' || c == '}') && !open_.empty() && open_.back().kind == (c == ']' ? '[' : '{')) return close();
        ++at_;
        return true;
    }

    bool close() {
        open_.pop_back();
        ++at_;
        state_ = State::after_value;
        return true;
    }

    std::string_view text_;
    const std::function<bool(const Key&)>& visit_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::size_t content_end_ = 0;  // of the last string read
    State state_ = State::key;
    // The path of the last key, header or inline value, whose first `table_size_` parts
    // name the table of the last header.
    std::vector<std::string> path_;
    std::size_t table_size_ = 0;
    std::size_t table_depth_ = 0;
    // The depth of the current key or array; a bracket opened in its value counts from it.
    std::size_t depth_ = 0;
    std::vector<Open> open_;
};

}  // namespace

void for_each_key(std::string_view text, const std::function<bool(const Key&)>& visit) {
    Scanner(text, visit).run();
}

std::pair<std::size_t, std::size_t> value_extent(std::string_view text, std::size_t value) {
    // A value at or past the end of the text has an empty extent at the end.
    if (value >= text.size()) return {text.size(), text.size()};
    if (text[value] == '"' || text[value] == '\'') {
        // string_content never calls the visitor; `none` exists only to fill the reference and
        // lives through the call.
        const std::function<bool(const Key&)> none = [](const Key&) { return true; };
        return Scanner(text, none).string_content(value);
    }
    std::size_t end = std::min(text.find('\n', value), text.size());
    for (std::size_t hash = text.find('#', value); hash < end; hash = text.find('#', hash + 1)) {
        // A '#' starts a comment only at the value's start or after a blank, so `a#b` is kept
        // whole, while for `1 # x` the extent is {value, value + 1} after trimming.
        if (hash == value || text[hash - 1] == ' ' || text[hash - 1] == '\t') {
            end = hash;
            break;
        }
    }
    while (end > value && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
    return {value, end};
}

}  // namespace quillet::toml_keys
