#pragma once
// The keys, table headers and arrays of a TOML text with their places and full paths,
// read by a small tokeniser of our own: the TOML library reports neither the table of a
// key defined twice nor a key nested too deep for it (its recursion then overflows), nor
// where the value of a key lies in a text that it cannot read.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillet::toml_keys {

enum class Kind { key, header, array };

struct Key {
    Kind kind = Kind::key;
    // From the document root, the key's own parts last (quoted parts with their escapes
    // resolved); for an array, the path of the key whose value holds it. Valid only
    // while `visit` runs: the scanner keeps one path for all keys, so that a long
    // table name is not copied for every key below it.
    std::span<const std::string> path;
    std::size_t begin = 0;  // the key as written; for a header the whole "[...]"; for an array its "["
    std::size_t end = 0;
    std::size_t value = 0;  // where its value starts; for a header or an array, `begin`
    std::size_t depth = 0;  // tables and arrays from the root down to the key, the array itself included
};

// Calls `visit` with each key, header and opening array in text order until it returns
// true. Only tokenises: faults are the TOML reader's to find. Nothing bounds the depth
// here; a caller that refuses deep nesting stops at the first item past its limit, which
// also bounds the work done.
void for_each_key(std::string_view text, const std::function<bool(const Key&)>& visit);

// Where the value that starts at `value` lies, as far as a broken text lets one tell,
// as offsets: for a string its content between the quotes, up to the end of the line (of
// the text, for a multi-line string) when it is not closed; for anything else the rest
// of the line, less a comment after a blank and the blanks before it.
std::pair<std::size_t, std::size_t> value_extent(std::string_view text, std::size_t value);

}  // namespace quillet::toml_keys
