#include <quillet/parser_patterns.hpp>

#include <quillet/log.hpp>
#include <quillet/text.hpp>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>

namespace quillet {

namespace {

// The next code point of `text` at byte `i`, which moves past it; ill-formed bytes
// give a negative value and are skipped as the longest ill-formed prefix.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    return c;
}

bool is_white_space(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool is_white_space_or_comma(UChar32 c) {
    return c == ',' || is_white_space(c);
}

template <class Pred>
std::string_view trim_start_if(std::string_view text, Pred pred) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (!pred(next_code_point(text, next))) break;
        i = next;
    }
    return text.substr(i);
}

template <class Pred>
std::string_view trim_end_if(std::string_view text, Pred pred) {
    // Decoding forwards keeps ill-formed bytes whole; texts here are one line.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!pred(next_code_point(text, i))) keep = i;
    }
    return text.substr(0, keep);
}

// "\b" as a plain transition between a word character and anything else. The engine's
// own "\b" steps over marks and format characters when it looks at the neighbours, so
// "x\u00ADat" would hide the word "at". Its "\w" is the set wanted here (Alphabetic,
// marks, decimal digits, connector punctuation and the join controls) and, unlike a
// spelled-out property set, costs nothing to compile.
constexpr std::string_view WORD_BOUNDARY = R"((?:(?<=\w)(?!\w)|(?<!\w)(?=\w)))";

// What the engine is given for a pattern text: every "\s" is White_Space (spelled out so
// that no engine release can narrow it) and every "\b" outside a set is WORD_BOUNDARY.
std::string adapt_pattern(std::string_view source) {
    std::string out;
    out.reserve(source.size() * 2);
    int class_depth = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            const char e = source[++i];
            if (e == 's') {
                out += R"(\p{White_Space})";
            } else if (e == 'b' && class_depth == 0) {
                out += WORD_BOUNDARY;
            } else {
                out += c;
                out += e;
            }
            continue;
        }
        if (c == '[') ++class_depth;
        if (c == ']' && class_depth > 0) --class_depth;
        out += c;
    }
    return out;
}

[[noreturn]] void invalid_pattern(std::string_view source, UErrorCode status) {
    log::error("quillet_shared::parser", "invalid pattern {}: {}", source, u_errorName(status));
    std::abort();
}

// A UText over the prepared UTF-16, for a matcher to search; native indices are
// UTF-16 indices, 64 bits wide.
class Utf16Text {
public:
    explicit Utf16Text(const std::u16string& text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUChars(&text_, text.data(), static_cast<std::int64_t>(text.size()), &status);
    }
    ~Utf16Text() { utext_close(&text_); }
    Utf16Text(const Utf16Text&) = delete;
    Utf16Text& operator=(const Utf16Text&) = delete;
    UText* get() { return &text_; }

private:
    UText text_ = UTEXT_INITIALIZER;
};

}  // namespace

SearchText::SearchText(std::string_view utf8) : utf8_(utf8) {
    utf16_.reserve(utf8.size());
    offsets_.reserve(utf8.size() + 1);
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        UChar32 c = next_code_point(utf8, i);
        if (c < 0) c = 0xFFFD;
        if (U_IS_BMP(c)) {
            utf16_.push_back(static_cast<char16_t>(c));
            offsets_.push_back(start);
        } else {
            utf16_.push_back(U16_LEAD(c));
            utf16_.push_back(U16_TRAIL(c));
            offsets_.push_back(start);
            offsets_.push_back(start);
        }
    }
    offsets_.push_back(utf8.size());
}

Match::Match(std::string_view source, std::vector<std::optional<Span>> spans)
    : source_(source), spans_(std::move(spans)) {}

std::optional<std::string_view> Match::group(std::size_t n) const {
    if (n >= spans_.size() || !spans_[n]) return std::nullopt;
    return source_.substr(spans_[n]->start, spans_[n]->end - spans_[n]->start);
}

struct Pattern::Compiled {
    std::unique_ptr<icu::RegexPattern> regex;
};

Pattern::Pattern(std::string_view source)
    : source_(source), compiled_(std::make_unique<Compiled>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    compiled_->regex.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(adapt_pattern(source)), 0, where, status));
    if (U_FAILURE(status)) invalid_pattern(source, status);
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

namespace {

Match current_match(const icu::RegexMatcher& matcher, const SearchText& text) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t groups = matcher.groupCount();
    std::vector<std::optional<Match::Span>> spans(static_cast<std::size_t>(groups) + 1);
    for (int32_t g = 0; g <= groups; ++g) {
        const std::int64_t start = matcher.start64(g, status);
        const std::int64_t end = matcher.end64(g, status);
        if (U_FAILURE(status) || start < 0) continue;
        spans[static_cast<std::size_t>(g)] =
            Match::Span{text.byte_offset(static_cast<std::size_t>(start)),
                        text.byte_offset(static_cast<std::size_t>(end))};
    }
    return Match(text.utf8(), std::move(spans));
}

// Runs `each` on every match until it returns false.
template <class Each>
void search(const icu::RegexPattern& regex, const SearchText& text, Each each) {
    UErrorCode status = U_ZERO_ERROR;
    Utf16Text input(text.utf16());
    std::unique_ptr<icu::RegexMatcher> matcher(regex.matcher(status));
    if (U_FAILURE(status)) return;
    matcher->reset(input.get());
    while (matcher->find(status) && U_SUCCESS(status)) {
        if (!each(current_match(*matcher, text))) break;
    }
}

}  // namespace

std::optional<Match> Pattern::find(const SearchText& text) const {
    std::optional<Match> found;
    search(*compiled_->regex, text, [&](Match m) {
        found.emplace(std::move(m));
        return false;
    });
    return found;
}

std::optional<Match> Pattern::find(std::string_view utf8) const {
    return find(SearchText(utf8));
}

std::vector<Match> Pattern::find_all(const SearchText& text) const {
    std::vector<Match> found;
    search(*compiled_->regex, text, [&](Match m) {
        found.push_back(std::move(m));
        return true;
    });
    return found;
}

ParserPatterns compile_parser_patterns() {
    return ParserPatterns{
        .at_time = Pattern(R"((?i)\bat\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)"),
        .in_amount = Pattern(R"((?i)\bin\s+(\d+)\s+(second|minute|hour|day|week)s?)"),
        .in_fuzzy = Pattern(
            R"((?i)\bin\s+(?:an?\s+hour|a\s+couple\s+of\s+hours?|a\s+few\s+hours?|half\s+an?\s+hour|an?\s+minutes?|a\s+couple\s+of\s+minutes?))"),
        .tomorrow_phrase = Pattern(R"((?i)\btomorrow(?:\s+morning|\s+evening|\s+afternoon)?)"),
        .next_weekday = Pattern(
            R"((?i)\bnext\s+(monday|tuesday|wednesday|thursday|friday|saturday|sunday))"),
        .tonight_phrase = Pattern(R"((?i)\b(?:tonight|this\s+evening)\b)"),
        .every_weekday = Pattern(
            R"((?i)\bevery\s+weekday(?:\s+(?:at\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?|(morning|afternoon|evening)))?)"),
        .every_named_day = Pattern(
            R"((?i)\bevery\s+(monday|tuesday|wednesday|thursday|friday|saturday|sunday)(?:\s+at\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)?)"),
        .every_week = Pattern(R"((?i)\bevery\s+week\b(?:\s+at\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)?)"),
        .every_day = Pattern(R"((?i)\bevery\s+day(?:\s+at\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)?)"),
        .part_of_day = Pattern(
            R"((?i)\b(?:this\s+(?:morning|evening|afternoon|night)|tonight|morning|evening|afternoon|night)\b)"),
    };
}

const ParserPatterns& parser_patterns() {
    // Never released: searches may still run while the process shuts down.
    static const ParserPatterns* const patterns = new ParserPatterns(compile_parser_patterns());
    return *patterns;
}

std::optional<PrefixSplit> split_prefix(std::string_view text) {
    const std::string_view trimmed = trim_start_if(text, is_white_space);
    const std::string lower = text::lowercase(trimmed);
    for (const Prefix& prefix : PREFIXES) {
        if (!lower.starts_with(prefix.text)) continue;
        // Only ASCII letters lower-case to the prefixes' letters (U+212A gives "k" and
        // U+0130 "i" with a combining dot), so the prefix is the same bytes up front.
        const std::string_view rest = trimmed.substr(prefix.text.size());
        return PrefixSplit{prefix.type(), trim_start_if(rest, is_white_space)};
    }
    return std::nullopt;
}

std::optional<NoteType> detect_prefix(std::string_view text) {
    if (auto split = split_prefix(text)) return split->type;
    return std::nullopt;
}

std::string_view trim_body(std::string_view text) {
    return trim_end_if(trim_start_if(text, is_white_space_or_comma), is_white_space_or_comma);
}

std::string lowercase_match(const Match& match) {
    return text::lowercase(match.text());
}

}  // namespace quillet
