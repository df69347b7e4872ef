#pragma once
// The keys and table headers of a TOML text with their places and full paths, read by
// a small tokeniser of our own: the TOML library reports neither the table of a key
// defined twice nor a key nested too deep for it (its recursion then overflows).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::toml_keys {

struct Key {
    std::vector<std::string> path;  // from the document root, the key's own parts last
    std::size_t begin = 0;          // the key as written; for a header the whole "[...]"
    std::size_t end = 0;
    std::size_t value = 0;  // where its value starts; for a header, `begin`
    std::size_t depth = 0;  // tables and arrays from the root down to the key
    bool header = false;
};

// Calls `visit` with each key and header in text order until it returns true. Only
// tokenises: faults are the TOML reader's to find. Gives up past `max_depth` open
// arrays and inline tables, a depth the TOML reader refuses by itself.
void for_each_key(std::string_view text, std::size_t max_depth, const std::function<bool(const Key&)>& visit);

}  // namespace quillet::toml_keys
