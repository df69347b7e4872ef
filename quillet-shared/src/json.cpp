/*
 * Reads JSON in two passes and writes JSON strings. Reader::scan runs a Scanner once over the
 * whole text. The Scanner checks the text and fills the Reader's flat token list: each token's
 * kind, the offset just past it, its scalar value, or a span of the shared arena holding an
 * unescaped string, key or error message. Reader's typed methods then walk that list through the
 * index next_, each checking the kind at next_ and taking the token. A syntax fault ends the scan
 * with one error token, so a method meets it only on reaching that point, and reports it with a
 * line and column worked out from offsets.
 */
#include <quillet/json.hpp>
#include <quillet/text.hpp>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>

namespace quillet::json {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte of the token after offset `from`: past white space and one separator.
std::size_t first_byte_after(std::string_view text, std::size_t from) {
    while (from < text.size() && is_json_space(text[from])) ++from;
    // Only one separator is skipped, since tokens keep only their end offset. In `{"a": 1}` the
    // key ends at offset 4; the ':' and the space are skipped, and the value begins at 6.
    if (from < text.size() && (text[from] == ',' || text[from] == ':')) {
        ++from;
        while (from < text.size() && is_json_space(text[from])) ++from;
    }
    return from;
}

// -1 for anything but a hex digit; hex4 turns it into "invalid escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// U8_APPEND_UNSAFE does no checking. escape passes only non-surrogate code points up to 0x10FFFF
// (the largest pair, D8FF DFFF... DBFF DFFF, gives exactly 0x10FFFF), so four bytes always
// suffice.
void append_utf8(std::string& out, std::uint32_t code_point) {
    char buffer[4];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, code_point);
    out.append(buffer, length);
}

}  // namespace

// Checks the text once, front to back, and leaves its values as the reader's tokens:
// RFC 8259 JSON, nothing more (no comments, no byte-order mark, no trailing commas), and
// at the first fault an error token with the message and place in serde's forms. The
// note file is read through here line by line, so it is built for speed: runs of plain
// string bytes are copied whole, and nothing is allocated per token.
class Scanner {
public:
    // The Scanner writes straight into the Reader's tokens_ and arena_, so scan clears both before
    // building it.
    Scanner(Reader& reader, std::string_view text) : reader_(reader), text_(text) {}

    // Spaces are skipped before each step, so a state sees only the next significant byte or the
    // end. The result is true only after the end token is added, and false after exactly one error
    // token.
    bool run() {
        while (true) {
            skip_space();
            const bool eof = at_ >= text_.size();
            const char c = eof ? '\0' : text_[at_];
            switch (state_) {
                case State::value:
                case State::first_element:
                case State::element:
                    // The message names the innermost construct: a list just opened, or a value
                    // still expected.
                    if (eof) return fail_at_end(state_ == State::first_element ? "EOF while parsing a list"
                                                                               : "EOF while parsing a value");
                    if (c == ']' && state_ == State::first_element) {
                        close(Kind::end_array);
                        break;
                    }
                    // The element state is reached only after a comma, so "[1,]" fails here,
                    // pointing past the bracket.
                    if (c == ']' && state_ == State::element) return fail_here("trailing comma");
                    if (!value(c)) return false;
                    break;
                case State::first_key:
                case State::key:
                    if (eof) return fail_at_end(state_ == State::first_key ? "EOF while parsing an object"
                                                                           : "EOF while parsing a value");
                    if (c == '}' && state_ == State::first_key) {
                        close(Kind::end_object);
                        break;
                    }
                    if (c == '}') return fail_here("trailing comma");
                    if (c != '"') return fail_here("key must be a string");
                    if (!string(Kind::key)) return false;
                    // A key is always followed by the colon state, whatever comes next.
                    state_ = State::colon;
                    break;
                case State::colon:
                    if (eof) return fail_at_end("EOF while parsing an object");
                    if (c != ':') return fail_here("expected `:`");
                    ++at_;
                    state_ = State::value;
                    break;
                case State::object_more:
                case State::array_more: {
                    const bool object = state_ == State::object_more;
                    if (eof) return fail_at_end(object ? "EOF while parsing an object" : "EOF while parsing a list");
                    if (c == ',') {
                        ++at_;
                        // A comma never closes anything; it only moves to the state that refuses a
                        // closing bracket as a trailing comma.
                        state_ = object ? State::key : State::element;
                    } else if (c == (object ? '}' : ']')) {
                        close(object ? Kind::end_object : Kind::end_array);
                    } else {
                        return fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
                    }
                    break;
                }
                case State::done:
                    if (!eof) return fail_here("trailing characters");
                    add(Kind::end);
                    return true;
            }
        }
    }

private:
    // Nesting deeper than any reply or note holds; beyond it the text is refused.
    static constexpr std::size_t max_depth = 128;

    // first_element and first_key are the states just after an opening bracket, where the closing
    // bracket is allowed. element and key come after a comma, where it is not.
    enum class State { value, first_element, element, first_key, key, colon, object_more, array_more, done };

    void skip_space() {
        while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
    }

    // end is taken from at_, so each caller moves at_ past the token first. begin_of and the error
    // positions rely on that.
    Reader::Token& add(Kind kind) {
        Reader::Token& token = reader_.tokens_.emplace_back();
        token.kind = kind;
        token.end = at_;
        return token;
    }

    // With no open container the value was the top-level one, and only the end may follow.
    void after_value() {
        if (containers_.empty()) state_ = State::done;
        else state_ = containers_.back() == Kind::begin_object ? State::object_more : State::array_more;
    }

    // at_ moves past the bracket before add, so the token's end lies after it.
    void open(Kind kind) {
        ++at_;
        add(kind);
        containers_.push_back(kind);
        state_ = kind == Kind::begin_object ? State::first_key : State::first_element;
    }

    void close(Kind kind) {
        ++at_;
        add(kind);
        // close is reached only from states that exist inside a container, so containers_ is never
        // empty here.
        containers_.pop_back();
        after_value();
    }

    // A value starting with `c` at `at_`; false after an error.
    bool value(char c) {
        // Since containers_.size() must stay below 128, the 129th nested opening bracket is
        // refused.
        switch (c) {
            case '{':
            case '[':
                // A line of brackets must cost an error, not memory and time in
                // proportion to its length.
                if (containers_.size() >= max_depth) return fail_here("recursion limit exceeded");
                open(c == '{' ? Kind::begin_object : Kind::begin_array);
                return true;
            case '"':
                if (!string(Kind::string)) return false;
                break;
            case 't':
            case 'f':
            case 'n':
                if (!literal(c)) return false;
                break;
            default:
                // JSON has no leading '+' or '.', so such text fails here, not in number.
                if (c != '-' && !is_digit(c)) {
                    fail_here("expected value");
                    return false;
                }
                if (!number()) return false;
        }
        after_value();
        return true;
    }

    bool literal(char c) {
        // Only the letters are checked. What follows is left to the next state, so "truex" at the
        // top level ends in "trailing characters".
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (at_ + i >= text_.size()) return fail_at_end("EOF while parsing a value");
            // The error points past the wrong letter: for "nul1", at the '1'.
            if (text_[at_ + i] != word[i]) return fail_at(at_ + i + 1, "expected ident");
        }
        at_ += word.size();
        Reader::Token& token = add(c == 'n' ? Kind::null : Kind::boolean);
        token.boolean = c == 't';
        return true;
    }

    bool number() {
        const std::size_t begin = at_;
        const bool negative = text_[at_] == '-';
        if (negative) ++at_;
        auto digits = [&]() -> bool {  // one or more
            if (at_ >= text_.size()) return fail_at_end("EOF while parsing a value");
            if (!is_digit(text_[at_])) return fail_at(at_ + 1, "invalid number");
            while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
            return true;
        };
        // A lone "0" or "-0" is read, but "01" is refused, with the error placed past the second
        // digit.
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
            if (at_ < text_.size() && is_digit(text_[at_])) return fail_at(at_ + 1, "invalid number");
        } else if (!digits()) {
            return false;
        }
        // A number is whole only if it has neither a fraction nor an exponent; only whole numbers
        // may become integer tokens.
        bool whole = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            whole = false;
            if (!digits()) return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            whole = false;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        const char* const first = text_.data() + begin;
        const char* const last = text_.data() + at_;
        if (whole) {
            if (!negative) {
                std::uint64_t value = 0;
                // from_chars fails above 18446744073709551615, and such a number falls through to
                // the floating-point read.
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    add(Kind::unsigned_integer).unsigned_integer = value;
                    return true;
                }
            } else {
                std::int64_t value = 0;
                // from_chars also fails below INT64_MIN. The zero test sends "-0" to the float
                // path so that its sign is kept.
                if (std::from_chars(first, last, value).ec == std::errc() && value != 0) {
                    add(Kind::integer).integer = value;
                    return true;
                }
            }
        }
        // Fractions, exponents, whole numbers past 64 bits and minus zero read as floats.
        double value = 0;
        // The whole span, sign and exponent included, is read as a double. "1e400" overflows and
        // fails at the end of the number.
        const auto read = std::from_chars(first, last, value);
        if (read.ec != std::errc() || !std::isfinite(value)) return fail_at(at_, "number out of range");
        add(Kind::floating).floating = value;
        return true;
    }

    // A string or key at `at_` (its opening quote), unescaped into the arena.
    bool string(Kind kind) {
        // Steps past the opening quote. The text of this one token is appended to the arena
        // contiguously from text_begin on.
        ++at_;
        std::string& arena = reader_.arena_;
        const std::size_t text_begin = arena.size();
        while (true) {
            const std::size_t run = at_;
            while (at_ < text_.size()) {
                const auto byte = static_cast<unsigned char>(text_[at_]);
                // Printable ASCII other than quote and backslash is copied in one append per run.
                // Any other byte stops the run for its own handling.
                if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
                ++at_;
            }
            arena.append(text_.data() + run, at_ - run);
            if (at_ >= text_.size()) return fail_at_end("EOF while parsing a string");
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                ++at_;
                break;
            }
            // Raw control bytes must be escaped in JSON strings, so one here is refused.
            if (byte < 0x20) return fail_at(at_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
            if (byte >= 0x80) {
                if (!multibyte()) return false;
                continue;
            }
            if (!escape()) return false;
        }
        Reader::Token& token = add(kind);
        token.text_begin = text_begin;
        token.text_size = arena.size() - text_begin;
        return true;
    }

    bool multibyte() {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text_.data());
        // U8_NEXT is given at most four bytes, the longest UTF-8 sequence, and never more than
        // remain. An ill-formed or truncated sequence gives c < 0, and offset then marks how far
        // it read.
        const std::size_t rest = std::min<std::size_t>(text_.size() - at_, 4);
        int32_t offset = 0;
        UChar32 c;
        U8_NEXT(bytes + at_, offset, static_cast<int32_t>(rest), c);
        if (c < 0) return fail_at(at_ + static_cast<std::size_t>(offset), "invalid unicode code point");
        // A well-formed sequence is copied as it stands, not re-encoded.
        reader_.arena_.append(text_.data() + at_, static_cast<std::size_t>(offset));
        at_ += static_cast<std::size_t>(offset);
        return true;
    }

    // Four hex digits after "\u"; -1 after an error.
    long hex4() {
        long value = 0;
        for (int i = 0; i < 4; ++i) {
            // The comma operator records the error token and then returns -1.
            if (at_ >= text_.size()) return fail_at_end("EOF while parsing a string"), -1;
            const int digit = hex_value(text_[at_]);
            if (digit < 0) return fail_at(at_ + 1, "invalid escape"), -1;
            value = value * 16 + digit;
            ++at_;
        }
        return value;
    }

    bool escape() {
        ++at_;  // the backslash
        if (at_ >= text_.size()) return fail_at_end("EOF while parsing a string");
        const char c = text_[at_++];
        std::string& arena = reader_.arena_;
        switch (c) {
            case '"': arena += '"'; return true;
            case '\\': arena += '\\'; return true;
            case '/': arena += '/'; return true;
            case 'b': arena += '\b'; return true;
            case 'f': arena += '\f'; return true;
            case 'n': arena += '\n'; return true;
            case 'r': arena += '\r'; return true;
            case 't': arena += '\t'; return true;
            case 'u': break;
            // at_ is already past the escape letter, so "\x" is reported past the 'x'.
            default: return fail_at(at_, "invalid escape");
        }
        const long first = hex4();
        if (first < 0) return false;
        // A trailing surrogate with no leading one before it is refused.
        if (first >= 0xDC00 && first <= 0xDFFF) return fail_at(at_, "invalid unicode code point");
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(arena, static_cast<std::uint32_t>(first));
            return true;
        }
        // A leading surrogate needs its trailing half right after it.
        if (at_ >= text_.size()) return fail_at_end("EOF while parsing a string");
        if (text_[at_] != '\\') return fail_at(at_ + 1, "lone leading surrogate in hex escape");
        ++at_;
        if (at_ >= text_.size()) return fail_at_end("EOF while parsing a string");
        if (text_[at_] != 'u') return fail_at(at_ + 1, "unexpected end of hex escape");
        ++at_;
        const long second = hex4();
        if (second < 0) return false;
        if (second < 0xDC00 || second > 0xDFFF) return fail_at(at_, "lone leading surrogate in hex escape");
        append_utf8(arena, static_cast<std::uint32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
        return true;
    }

    // Errors point past the offending byte (`fail_here`), or at the end of the text.
    bool fail_here(std::string_view message) { return fail_at(at_ + 1, message); }
    bool fail_at_end(std::string_view message) { return fail_at(text_.size(), message); }
    // The message goes into the arena like string text, so token_text reads it back, and end keeps
    // the place that syntax_error reports.
    bool fail_at(std::size_t consumed, std::string_view message) {
        Reader::Token& token = reader_.tokens_.emplace_back();
        token.kind = Kind::error;
        token.end = std::min(consumed, text_.size());
        token.text_begin = reader_.arena_.size();
        token.text_size = message.size();
        reader_.arena_ += message;
        return false;
    }

    Reader& reader_;
    std::string_view text_;
    std::size_t at_ = 0;
    State state_ = State::value;
    std::vector<Kind> containers_;
};

// After this the token list always ends in exactly one end or error token.
void Reader::scan(std::string_view text) {
    text_ = text;
    tokens_.clear();
    arena_.clear();
    next_ = 0;
    // run's result is not needed; a failure is already recorded as the last token.
    Scanner(*this, text).run();
}

Error Reader::error_at(std::size_t consumed, std::string_view message) const {
    consumed = std::min(consumed, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error(fmt::format("{} at line {} column {}", message, line, consumed - line_start));
}

std::size_t Reader::end_of(std::size_t index) const { return tokens_[index].end; }

// A token's start is recovered from the previous token's end, as tokens store no start of their
// own.
std::size_t Reader::begin_of(std::size_t index) const {
    return first_byte_after(text_, index == 0 ? 0 : end_of(index - 1));
}

void Reader::take() { ++next_; }

Error Reader::error_after_last(std::string_view message) const {
    return error_at(next_ == 0 ? 0 : end_of(next_ - 1), message);
}

// The +1 points past the first byte of the next token, the same place fail_here uses.
Error Reader::error_at_next(std::string_view message) const {
    return error_at(std::min(begin_of(next_) + 1, text_.size()), message);
}

// Expects the token at next_ to be an error token; it reports that token's message at that token's
// end.
Error Reader::syntax_error() const {
    const Token& token = tokens_[next_];
    return error_at(end_of(next_), token_text(token));
}

namespace {

// Shortest text that reads back the same, always with a decimal point or an exponent.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Names the token found for "invalid type" messages; float_text makes 1.0 show as `1.0`, not `1`.
std::string Reader::describe(const Token& token) const {
    switch (token.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return fmt::format("boolean `{}`", token.boolean);
        case Kind::integer: return fmt::format("integer `{}`", token.integer);
        case Kind::unsigned_integer: return fmt::format("integer `{}`", token.unsigned_integer);
        case Kind::floating: return fmt::format("floating point `{}`", float_text(token.floating));
        case Kind::string: return "string " + text::debug_quoted(token_text(token));
        case Kind::begin_array: return "sequence";
        case Kind::begin_object: return "map";
        default: return "value";
    }
}

Error Reader::invalid_type(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::error) return syntax_error();
    const std::string message = fmt::format("invalid type: {}, expected {}", describe(token), expected);
    if (token.kind == Kind::begin_array || token.kind == Kind::begin_object)
        return error_at(begin_of(next_), message);  // before the bracket, as it was not entered
    // Keys and closing tokens are not taken, so next_ stays where it was; the place is past their
    // first byte.
    if (token.kind == Kind::end || token.kind == Kind::end_array || token.kind == Kind::end_object ||
        token.kind == Kind::key)
        return error_at_next(message);
    // A mismatched scalar is taken, and the error points just after it.
    take();
    return error_after_last(message);
}

// Copies the text out of the arena. Any mismatch, including an error token, goes through
// invalid_type.
Result<std::string> Reader::string(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::string) return fail(invalid_type(expected));
    take();
    return std::string(token_text(token));
}

Result<bool> Reader::boolean(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::boolean) return fail(invalid_type(expected));
    take();
    return token.boolean;
}

// An unsigned token such as 9223372036854775808 is taken and then refused as out of range for
// int64.
Result<std::int64_t> Reader::integer(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::integer) {
        take();
        return token.integer;
    }
    if (token.kind == Kind::unsigned_integer) {
        take();
        if (token.unsigned_integer > static_cast<std::uint64_t>(INT64_MAX))
            return fail(error_after_last(fmt::format("invalid value: integer `{}`, expected {}",
                                                     token.unsigned_integer, expected)));
        return static_cast<std::int64_t>(token.unsigned_integer);
    }
    return fail(invalid_type(expected));
}

// Any numeric kind is accepted. Integers above 2^53 may lose precision in the cast.
Result<double> Reader::number(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::integer && token.kind != Kind::unsigned_integer && token.kind != Kind::floating)
        return fail(invalid_type(expected));
    take();
    if (token.kind == Kind::integer) return static_cast<double>(token.integer);
    if (token.kind == Kind::unsigned_integer) return static_cast<double>(token.unsigned_integer);
    return token.floating;
}

// A test rather than a read: when the token is not null it is left in place and nothing fails.
bool Reader::null() {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::null) return false;
    take();
    return true;
}

Status Reader::begin_object(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::begin_object) return fail(invalid_type(expected));
    take();
    return {};
}

// The returned view points into the arena, which stays unchanged until the next scan. The key
// token is taken, so the value comes next.
Result<std::optional<std::string_view>> Reader::next_key() {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::error) return fail(syntax_error());
    take();
    if (token.kind == Kind::end_object) return std::nullopt;
    return token_text(token);  // the scanner gives nothing but a key or the end here
}

Status Reader::begin_array(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::begin_array) return fail(invalid_type(expected));
    take();
    return {};
}

// The element itself is not taken; the caller reads it next. Only the closing bracket is consumed
// here.
Result<bool> Reader::next_element() {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::error) return fail(syntax_error());
    if (token.kind != Kind::end_array) return true;
    take();
    return false;
}

// depth counts the containers entered. A scalar at depth 0 ends the loop after one take, and
// inside a container keys are taken along with their values.
Status Reader::skip() {
    std::size_t depth = 0;
    do {
        const Token& token = tokens_[next_];
        if (token.kind == Kind::error) return fail(syntax_error());
        if (token.kind == Kind::end) return fail(error_at_next("expected value"));
        if (token.kind == Kind::begin_object || token.kind == Kind::begin_array) ++depth;
        if (token.kind == Kind::end_object || token.kind == Kind::end_array) --depth;
        take();
    } while (depth > 0);
    return {};
}

// Succeeds only when every token up to the end has been taken.
Status Reader::finish() {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::end) return {};
    if (token.kind == Kind::error) return fail(syntax_error());
    return fail(error_at_next("trailing characters"));
}

// mark is a token index taken from next_ earlier; these are the kinds of the tokens taken since
// then.
std::vector<Kind> Reader::kinds_since(std::size_t mark) const {
    std::vector<Kind> kinds;
    for (std::size_t i = mark; i < next_; ++i) kinds.push_back(tokens_[i].kind);
    return kinds;
}

// index counts from mark, so 0 is the token at mark itself.
std::string_view Reader::text_at(std::size_t mark, std::size_t index) const {
    return token_text(tokens_[mark + index]);
}

// Writes text as a JSON string literal. Bytes 0x7F and above are copied unchanged, and runs that
// need no escaping are appended whole.
void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Quote, backslash and control bytes below 0x20 end the plain run.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    // Copies the run left after the last escaped byte, or the whole text if none was escaped.
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

}  // namespace quillet::json
