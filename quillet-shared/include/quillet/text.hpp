#pragma once
// Unicode text helpers over ICU, shared by every module that reads people's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillet::text {

// Full Unicode lower-casing (not only ASCII).
std::string lowercase(std::string_view utf8);

// `utf8` without Unicode White_Space at either end.
std::string_view trim(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// The first `count` characters (code points) of well-formed `utf8`, the whole text when
// it has no more; never ends inside a multi-byte character.
std::string_view first_chars(std::string_view utf8, std::size_t count);

// Well-formed `utf8` with every grapheme cluster (a letter with its marks, an emoji
// sequence: what a reader takes for one character) of more than `max_chars` code points
// cut to its first `max_chars`, followed by `mark`.
std::string cap_clusters(std::string_view utf8, std::size_t max_chars, std::string_view mark);

// `utf8` between double quotes for log and error lines: `"` and `\` behind a backslash,
// \n \r \t \0 for those four, \u{hex} for other characters that do not print
// (controls, format characters, separators other than the space, unassigned).
std::string debug_quoted(std::string_view utf8);

// An optional "+", then ASCII digits only, with a value that fits in 32 bits unsigned.
std::optional<std::uint32_t> parse_unsigned(std::string_view text);

// The user part of a URL, the part that an error or a log line never shows: from after
// "://" (or the start, without one) to the last "@", as byte offsets; none without an
// "@". Parsed as user information or not, since a password may hold "@", "/", "?" or
// "#"; the user name goes too, as it may itself be a token.
std::optional<std::pair<std::size_t, std::size_t>> url_user_part(std::string_view url);

// What errors and log lines show in place of a secret.
inline constexpr std::string_view redacted = "***";

// The URL as an error or a log line may show it: its user part becomes `redacted`.
std::string redact_url(std::string_view url);

}  // namespace quillet::text
