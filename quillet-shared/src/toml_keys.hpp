#pragma once
// The keys, table headers and arrays of a TOML text with their places and full paths,
// read by a small tokeniser of our own: the TOML library reports neither the table of a
// key defined twice nor a key nested too deep for it (its recursion then overflows).

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace quillet::toml_keys
