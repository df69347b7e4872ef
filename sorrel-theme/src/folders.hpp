#pragma once
// The user's cache folder, found the XDG way. The library keeps its own look-up so
// that it depends on no application.

#include <optional>
#include <string>
#include <string_view>

namespace sorrel {

// A joined with B: "/" between unless A ends with one; an absolute B gives B alone.
std::string join_path(std::string_view a, std::string_view b);

// XDG_CACHE_HOME when absolute, else .cache in the home folder (HOME when not empty,
// else the account entry's); none without a home folder.
std::optional<std::string> cache_folder();

}  // namespace sorrel
