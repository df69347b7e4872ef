#pragma once
// How an error in a TOML text is shown: its place, the line quoted with marks under what
// is wrong, and the message. The settings file holds a password, and the report goes to
// standard error and the journal: a report never shows the value of a key named
// "password" nor the user part of a URL, in the quoted line or in the message.

#include <quillet/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillet::toml_report {

// The report of `width` characters from the 1-based `line` and character `column`. The
// marks never run past the end of the line, and there is always one. A secret on the
// quoted line is shown as "***", and the marks stay on what they mark (on the "***" for
// a mark inside a secret), though they then no longer sit `column` places in. When the
// place lies in a secret, the pieces of the message that quote it become "***" too.
Error report(std::string_view text, std::uint32_t line, std::uint32_t column, std::size_t width,
             std::string_view message);

// The same for the text from byte `begin` to byte `end`, on the line of `begin`.
Error report_bytes(std::string_view text, std::size_t begin, std::size_t end, std::string_view message);

// `text` with the user part of each URL in it as "***".
std::string mask_urls(std::string_view text);

// The byte offset of a 1-based line and character column.
std::size_t offset_of(std::string_view text, std::uint32_t line, std::uint32_t column);

}  // namespace quillet::toml_report
