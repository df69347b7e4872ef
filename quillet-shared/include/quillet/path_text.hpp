#pragma once
// The two ways a path is shown to people. Paths are byte strings; these never fail.

#include <quillet/paths.hpp>

#include <string>
#include <string_view>

namespace quillet {

// The path as text: every byte sequence that is not valid UTF-8 becomes U+FFFD.
// Log lines and plain reports use this form.
std::string plain_path(std::string_view path);

// The path between double quotes: backslash and double quote escaped, line feed, tab
// and carriage return as \n \t \r, other control and unprintable characters as
// \u{hex}, and each byte that is not valid UTF-8 as \xHH.
std::string quoted_path(std::string_view path);

}  // namespace quillet
