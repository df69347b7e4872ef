/*
 * Works out where quillet's files live. The home folder comes from HOME or else the account entry,
 * and the XDG config, data and cache folders sit under it unless their variables give absolute
 * paths. Settings files go in a quillet folder inside the config folder. Paths are joined as plain
 * strings, with an absolute second part replacing the first, and a leading "~" in configured model
 * paths is expanded to the home folder.
 */
#include <quillet/config.hpp>
#include <quillet/paths.hpp>
#include <quillet/text.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillet {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The account entry's home, looked up once with the buffer size sysconf suggests.
std::optional<Path> account_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 0) size = 512;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return Path(found->pw_dir);
}

std::optional<Path> xdg_folder(const char* variable, std::string_view in_home) {
    // Relative or empty values are ignored, so XDG_CONFIG_HOME="cfg" falls back to
    // "$HOME/.config".
    if (auto value = env(variable); value && !value->empty() && value->front() == '/') return value;
    if (auto home = home_folder()) return join_path(*home, in_home);
    return std::nullopt;
}

Path settings_file(std::string_view name) {
    // With no home folder found, the literal "~/.config" is used; it is not expanded here.
    const Path folder = config_folder().value_or("~/.config");
    return join_path(join_path(folder, "quillet"), name);
}

}  // namespace

Path join_path(std::string_view a, std::string_view b) {
    // An absolute second part wins: join_path("/a", "/b") is "/b", while join_path("/a", "b") and
    // join_path("/a/", "b") are both "/a/b".
    if (b.starts_with('/')) return Path(b);
    Path out(a);
    if (!out.ends_with('/')) out += '/';
    out += b;
    return out;
}

std::optional<Path> home_folder() {
    if (auto home = env("HOME"); home && !home->empty()) return home;
    return account_home();
}

std::optional<Path> config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
std::optional<Path> data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<Path> cache_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

Path config_path() { return settings_file("quillet.toml"); }
Path style_path() { return settings_file("style.css"); }

Path expand_tilde(std::string_view text) {
    // Only "~" and "~/…" are expanded; "~user/x", and any text when no home is known, come back
    // unchanged.
    if (text != "~" && !text.starts_with("~/")) return Path(text);
    const auto home = home_folder();
    if (!home) return Path(text);
    if (text == "~") return *home;
    return join_path(*home, text.substr(2));
}

std::pair<Path, Path> ModelConfig::resolved_paths() const {
    return {expand_tilde(path), expand_tilde(tokenizer)};
}

std::optional<Path> ModelConfig::resolved_ort_dylib_path() const {
    const std::string_view trimmed = text::trim(ort_dylib_path);
    // A blank or all-space setting gives no path.
    if (trimmed.empty()) return std::nullopt;
    return expand_tilde(trimmed);
}

}  // namespace quillet
