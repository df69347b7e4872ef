#pragma once
// The patterns of Split and Replace: a literal string or a regular expression in the
// reference library's (Oniguruma) dialect, run by ICU with `\s` read as White_Space.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/regex.h>

#include "fields.hpp"

namespace subword {

using Span = std::pair<std::size_t, std::size_t>;  // byte offsets [first, second)

class Pattern {
public:
    // Reads {"String": "..."} or {"Regex": "..."}.
    static Result<Pattern> read(const Json& value, std::string_view what);
    static Result<Pattern> regex(std::string_view source);
    static Pattern literal(std::string text);

    // Every match, leftmost first, not overlapping.
    std::vector<Span> find_all(std::string_view text) const;

private:
    std::string literal_;
    std::shared_ptr<const icu::RegexPattern> regex_;
};

}  // namespace subword
