/*
 * Holds a pattern as either a literal string or a compiled ICU regex, and the regex is present
 * exactly when regex() built the pattern. regex() rewrites `\s` and `\S` into ICU's White_Space
 * property before compiling, and read accepts only a one-key object naming the kind. find_all
 * returns byte offsets for both kinds: literals come from string search, and regexes come from
 * running ICU over a UText that reads the UTF-8 input in place, whose native indices are byte
 * offsets.
 */
#include "pattern.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace subword {

namespace {

// Oniguruma's \s and \S cover every White_Space character; ICU's leave out a few.
std::string to_icu_dialect(std::string_view source) {
    std::string out;
    out.reserve(source.size() + 16);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // An escape and the character after it are copied as a pair, so in `\\s` the `s` belongs
        // to the escaped backslash and is left alone; a trailing lone backslash falls through and
        // is copied as is.
        if (source[i] == '\\' && i + 1 < source.size()) {
            char c = source[i + 1];
            if (c == 's') out += "\\p{White_Space}";
            else if (c == 'S') out += "\\P{White_Space}";
            else {
                out += '\\';
                out += c;
            }
            ++i;
            continue;
        }
        out += source[i];
    }
    return out;
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

Pattern Pattern::literal(std::string text) {
    Pattern p;
    p.literal_ = std::move(text);
    return p;
}

Result<Pattern> Pattern::regex(std::string_view source) {
    std::string translated = to_icu_dialect(source);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(translated), 0, where, status));
    // The message carries only ICU's error name, not the position in where.
    if (U_FAILURE(status) || !compiled)
        return std::unexpected("invalid regex `" + std::string(source) + "`: " + u_errorName(status));
    Pattern p;
    // The owned pointer moves into a shared_ptr, so copies of a Pattern share one compiled,
    // read-only pattern.
    p.regex_ = std::move(compiled);
    return p;
}

Result<Pattern> Pattern::read(const Json& value, std::string_view what) {
    // Exactly one key is allowed, so an object naming both String and Regex is rejected.
    if (value.is_object() && value.size() == 1) {
        auto it = value.begin();
        if (it.value().is_string()) {
            if (it.key() == "String") return literal(it.value().get<std::string>());
            if (it.key() == "Regex") return regex(it.value().get<std::string>());
        }
    }
    return std::unexpected(std::string(what) + ": `pattern` must be {\"String\": ...} or {\"Regex\": ...}");
}

std::vector<Span> Pattern::find_all(std::string_view text) const {
    std::vector<Span> found;
    if (!regex_) {
        // An empty literal yields no spans; each search resumes at the end of the previous match,
        // so "aa" in "aaaa" gives [0,2) and [2,4).
        if (literal_.empty()) return found;
        for (std::size_t at = text.find(literal_); at != std::string_view::npos;
             at = text.find(literal_, at + literal_.size()))
            found.emplace_back(at, at + literal_.size());
        return found;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> input(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::RegexMatcher> matcher(regex_->matcher(status));
    // A failure while setting up the matcher gives an empty list rather than an error.
    if (U_FAILURE(status)) return found;
    matcher->reset(input.get());
    while (matcher->find(status) && U_SUCCESS(status)) {
        auto first = static_cast<std::size_t>(matcher->start64(status));
        auto last = static_cast<std::size_t>(matcher->end64(status));
        found.emplace_back(first, last);
    }
    return found;
}

}  // namespace subword
