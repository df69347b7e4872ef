#include <quillet/json.hpp>
#include <quillet/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <iterator>

namespace quillet::json {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The SAX parser does not say where a token ends, so it reads through this iterator,
// which leaves behind how far it was read and whether the parser asked for more.
struct Progress {
    const char* reached;
    bool ran_out = false;
};

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, Progress* progress) : at_(at), progress_(progress) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        progress_->reached = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // The parser compares with the end only to ask for the next byte.
    bool operator==(const CountingIterator& other) const {
        if (at_ != other.at_) return false;
        progress_->ran_out = true;
        return true;
    }

private:
    const char* at_;
    Progress* progress_;
};

enum class Frame : std::uint8_t { object_first, object_after_key, object_after_value,
                                  array_first, array_after_value };

}  // namespace

// Turns the SAX events into the reader's tokens and a syntax error into its serde form.
class Scanner final : public nlohmann::json_sax<nlohmann::json> {
public:
    Scanner(Reader& reader, std::string_view text)
        : reader_(reader), text_(text), progress_{text.data()} {}

    Progress* progress() { return &progress_; }

    bool null() override { return add(Kind::null); }
    bool boolean(bool value) override {
        add(Kind::boolean);
        reader_.tokens_.back().boolean = value;
        return true;
    }
    bool number_integer(number_integer_t value) override {
        add_number(value < 0 ? Kind::integer : Kind::unsigned_integer);
        auto& token = reader_.tokens_.back();
        token.integer = value;
        token.unsigned_integer = static_cast<std::uint64_t>(value);
        token.floating = static_cast<double>(value);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        add_number(Kind::unsigned_integer);
        auto& token = reader_.tokens_.back();
        token.unsigned_integer = value;
        token.integer = static_cast<std::int64_t>(value);
        token.floating = static_cast<double>(value);
        return true;
    }
    bool number_float(number_float_t value, const string_t&) override {
        add_number(Kind::floating);
        reader_.tokens_.back().floating = value;
        return true;
    }
    bool string(string_t& value) override {
        add(Kind::string);
        keep_text(value);
        return true;
    }
    bool binary(binary_t&) override { return false; }  // JSON text never has one
    bool start_object(std::size_t) override {
        add(Kind::begin_object);
        frames_.push_back(Frame::object_first);
        return true;
    }
    bool key(string_t& value) override {
        add(Kind::key);
        keep_text(value);
        frames_.back() = Frame::object_after_key;
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return add(Kind::end_object);
    }
    bool start_array(std::size_t) override {
        add(Kind::begin_array);
        frames_.push_back(Frame::array_first);
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return add(Kind::end_array);
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        fail(classify(ex));
        return false;
    }

    // The text held one value; the end token marks it.
    void finish() {
        Reader::Token token{Kind::end};
        token.begin = token.end = text_.size();
        reader_.tokens_.push_back(token);
    }

    // A fault found before the parser runs.
    void fail_at(std::size_t consumed, std::string_view message) {
        error_consumed_ = consumed;
        fail(message);
    }

    bool failed() const { return failed_; }

private:
    std::size_t consumed() const { return static_cast<std::size_t>(progress_.reached - text_.data()); }

    std::size_t previous_end() const {
        return reader_.tokens_.empty() ? 0 : reader_.tokens_.back().end;
    }

    // The first byte of the token after `from`: past white space and one separator.
    std::size_t token_begin(std::size_t from) const {
        while (from < text_.size() && is_json_space(text_[from])) ++from;
        if (from < text_.size() && (text_[from] == ',' || text_[from] == ':')) {
            ++from;
            while (from < text_.size() && is_json_space(text_[from])) ++from;
        }
        return from;
    }

    bool add(Kind kind) {
        Reader::Token token{kind};
        token.begin = token_begin(previous_end());
        token.end = consumed();
        reader_.tokens_.push_back(token);
        after_value();
        return true;
    }

    // A number is known to end only when the byte after it has been read; that byte is
    // never a digit, so a digit at the last byte read means the text ran out instead.
    void add_number(Kind kind) {
        std::size_t end = consumed();
        if (end > 0 && !(end == text_.size() && text_[end - 1] >= '0' && text_[end - 1] <= '9')) --end;
        Reader::Token token{kind};
        token.begin = token_begin(previous_end());
        token.end = end;
        reader_.tokens_.push_back(token);
        after_value();
    }

    void after_value() {
        if (frames_.empty()) return;
        const Kind last = reader_.tokens_.back().kind;
        if (last == Kind::key || last == Kind::begin_object || last == Kind::begin_array) return;
        Frame& frame = frames_.back();
        if (frame == Frame::object_after_key) frame = Frame::object_after_value;
        else if (frame == Frame::array_first) frame = Frame::array_after_value;
    }

    void keep_text(const std::string& value) {
        auto& token = reader_.tokens_.back();
        token.text_begin = reader_.arena_.size();
        token.text_size = value.size();
        reader_.arena_ += value;
    }

    void fail(std::string_view message) {
        Reader::Token token{Kind::error};
        token.begin = token.end = error_consumed_;
        token.text_begin = reader_.arena_.size();
        token.text_size = message.size();
        reader_.arena_ += message;
        reader_.tokens_.push_back(token);
        failed_ = true;
    }

    bool at_eof() const { return progress_.ran_out; }

    enum class Expect { value, first_element, element, key, first_key, colon, object_more,
                        array_more, nothing };

    // What the parser was looking for when it stopped, from where the events left off and
    // the context that its message names.
    Expect expectation(std::string_view what) const {
        auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        if (frames_.empty()) return reader_.tokens_.empty() ? Expect::value : Expect::nothing;
        switch (frames_.back()) {
            case Frame::object_first: return Expect::first_key;
            case Frame::object_after_key: return has("object separator") ? Expect::colon : Expect::value;
            case Frame::object_after_value: return has("object key") ? Expect::key : Expect::object_more;
            case Frame::array_first: return Expect::first_element;
            case Frame::array_after_value: return has("parsing array") ? Expect::array_more : Expect::element;
        }
        return Expect::value;
    }

    // The message for a token that cannot stand where it is, pointing at its first byte
    // (or at the end of the text).
    std::string_view unexpected(Expect expect) {
        const std::size_t begin = token_begin(previous_end());
        const bool eof = begin >= text_.size();
        const char c = eof ? '\0' : text_[begin];
        error_consumed_ = eof ? text_.size() : begin + 1;
        switch (expect) {
            case Expect::value: return eof ? "EOF while parsing a value" : "expected value";
            case Expect::first_element: return eof ? "EOF while parsing a list" : "expected value";
            case Expect::element:
                if (eof) return "EOF while parsing a value";
                return c == ']' ? "trailing comma" : "expected value";
            case Expect::first_key: return eof ? "EOF while parsing an object" : "key must be a string";
            case Expect::key:
                if (eof) return "EOF while parsing a value";
                return c == '}' ? "trailing comma" : "key must be a string";
            case Expect::colon: return eof ? "EOF while parsing an object" : "expected `:`";
            case Expect::object_more: return eof ? "EOF while parsing an object" : "expected `,` or `}`";
            case Expect::array_more: return eof ? "EOF while parsing a list" : "expected `,` or `]`";
            case Expect::nothing: return "trailing characters";
        }
        return "expected value";
    }

    // Chooses the message and sets where it points (`error_consumed_`).
    std::string_view classify(const nlohmann::detail::exception& ex) {
        const std::string_view what = ex.what();
        auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        const Expect expect = expectation(what);
        const bool wants_value = expect == Expect::value || expect == Expect::first_element ||
                                 expect == Expect::element;
        const bool wants_string = wants_value || expect == Expect::key || expect == Expect::first_key;
        // Faults inside a token point at the byte where the lexer stopped.
        error_consumed_ = consumed();
        if (ex.id == 406) return "number out of range";
        if (!has("last read:")) return unexpected(expect);
        if (has("invalid string") && wants_string) {
            if (has("missing closing quote")) return "EOF while parsing a string";
            if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
            if (has("ill-formed UTF-8")) return "invalid unicode code point";
            if (has("must be followed by 4 hex digits"))
                return at_eof() ? "EOF while parsing a string" : "invalid escape";
            if (has("U+D800..U+DBFF must be followed")) return "lone leading surrogate in hex escape";
            if (has("must follow U+D800")) return "invalid unicode code point";
            return "invalid escape";
        }
        if (has("invalid number") && wants_value)
            return at_eof() ? "EOF while parsing a value" : "invalid number";
        // A word that is not true, false or null: serde's "ident".
        const std::size_t begin = token_begin(previous_end());
        const bool word = begin < text_.size() &&
                          (text_[begin] == 't' || text_[begin] == 'f' || text_[begin] == 'n');
        if (has("invalid literal") && wants_value && word) {
            if (at_eof()) {
                error_consumed_ = text_.size();
                return "EOF while parsing a value";
            }
            return "expected ident";
        }
        return unexpected(expect);
    }

    Reader& reader_;
    std::string_view text_;
    Progress progress_;
    std::vector<Frame> frames_;
    std::size_t error_consumed_ = 0;
    bool failed_ = false;
};

void Reader::scan(std::string_view text) {
    text_ = text;
    tokens_.clear();
    arena_.clear();
    next_ = 0;
    last_end_ = 0;
    Scanner scanner(*this, text);
    // The SAX parser would pass over a byte-order mark; JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        scanner.fail_at(1, "expected value");
        return;
    }
    CountingIterator first(text.data(), scanner.progress());
    CountingIterator last(text.data() + text.size(), scanner.progress());
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &scanner, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;  // the parser reports through the handler; this is out-of-memory only
    }
    if (ok) scanner.finish();
    else if (!scanner.failed()) scanner.fail_at(text.size(), "expected value");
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

Error Reader::error_after_last(std::string_view message) const { return error_at(last_end_, message); }

Error Reader::error_at_next(std::string_view message) const {
    const Token& token = tokens_[next_];
    return error_at(std::min(token.begin + 1, text_.size()), message);
}

Error Reader::syntax_error() const {
    const Token& token = tokens_[next_];
    return error_at(token.end, token_text(token));
}

namespace {

// Shortest text that reads back the same, always with a decimal point or an exponent.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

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
        return error_at(token.begin, message);  // before the bracket, as it was not entered
    if (token.kind == Kind::end || token.kind == Kind::end_array || token.kind == Kind::end_object ||
        token.kind == Kind::key)
        return error_at_next(message);
    last_end_ = token.end;
    ++next_;
    return error_after_last(message);
}

Result<std::string> Reader::string(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::string) return fail(invalid_type(expected));
    last_end_ = token.end;
    ++next_;
    return std::string(token_text(token));
}

Result<bool> Reader::boolean(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::boolean) return fail(invalid_type(expected));
    last_end_ = token.end;
    ++next_;
    return token.boolean;
}

Result<std::int64_t> Reader::integer(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::integer) {
        last_end_ = token.end;
        ++next_;
        return token.integer;
    }
    if (token.kind == Kind::unsigned_integer) {
        last_end_ = token.end;
        ++next_;
        if (token.unsigned_integer > static_cast<std::uint64_t>(INT64_MAX))
            return fail(error_after_last(fmt::format("invalid value: integer `{}`, expected {}",
                                                     token.unsigned_integer, expected)));
        return token.integer;
    }
    return fail(invalid_type(expected));
}

Result<double> Reader::number(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::integer && token.kind != Kind::unsigned_integer && token.kind != Kind::floating)
        return fail(invalid_type(expected));
    last_end_ = token.end;
    ++next_;
    if (token.kind == Kind::integer) return static_cast<double>(token.integer);
    if (token.kind == Kind::unsigned_integer) return static_cast<double>(token.unsigned_integer);
    return token.floating;
}

bool Reader::null() {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::null) return false;
    last_end_ = token.end;
    ++next_;
    return true;
}

Status Reader::begin_object(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::begin_object) return fail(invalid_type(expected));
    last_end_ = token.end;
    ++next_;
    return {};
}

Result<std::optional<std::string_view>> Reader::next_key() {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::error) return fail(syntax_error());
    last_end_ = token.end;
    ++next_;
    if (token.kind == Kind::end_object) return std::nullopt;
    return token_text(token);  // the scanner gives nothing but a key or the end here
}

Status Reader::begin_array(std::string_view expected) {
    const Token& token = tokens_[next_];
    if (token.kind != Kind::begin_array) return fail(invalid_type(expected));
    last_end_ = token.end;
    ++next_;
    return {};
}

Result<bool> Reader::next_element() {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::error) return fail(syntax_error());
    if (token.kind != Kind::end_array) return true;
    last_end_ = token.end;
    ++next_;
    return false;
}

Status Reader::skip() {
    std::size_t depth = 0;
    do {
        const Token& token = tokens_[next_];
        if (token.kind == Kind::error) return fail(syntax_error());
        if (token.kind == Kind::end) return fail(error_at_next("expected value"));
        if (token.kind == Kind::begin_object || token.kind == Kind::begin_array) ++depth;
        if (token.kind == Kind::end_object || token.kind == Kind::end_array) --depth;
        last_end_ = token.end;
        ++next_;
    } while (depth > 0);
    return {};
}

Status Reader::finish() {
    const Token& token = tokens_[next_];
    if (token.kind == Kind::end) return {};
    if (token.kind == Kind::error) return fail(syntax_error());
    return fail(error_at_next("trailing characters"));
}

std::vector<Kind> Reader::kinds_since(std::size_t mark) const {
    std::vector<Kind> kinds;
    for (std::size_t i = mark; i < next_; ++i) kinds.push_back(tokens_[i].kind);
    return kinds;
}

std::string_view Reader::text_at(std::size_t mark, std::size_t index) const {
    return token_text(tokens_[mark + index]);
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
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
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

}  // namespace quillet::json
