#pragma once
// Where quillet's files lie. Stateless: every call reads the environment again.

#include <optional>
#include <string>
#include <string_view>

namespace quillet {

using Path = std::string;  // byte string, as the environment gives it

// A joined with B: "/" between unless A ends with one; B absolute gives B alone.
Path join_path(std::string_view a, std::string_view b);

std::optional<Path> home_folder();
std::optional<Path> config_folder();
std::optional<Path> data_folder();
std::optional<Path> cache_folder();

Path config_path();  // .../quillet/quillet.toml
Path style_path();   // .../quillet/style.css

// A leading "~" or "~/" replaced by the home folder; anything else unchanged.
Path expand_tilde(std::string_view text);

}  // namespace quillet
