/*
 * Finds the user's cache folder from XDG_CACHE_HOME or the home folder, and joins path pieces.
 */
#include "folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace sorrel {
namespace {

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    // sysconf gives -1 when it has no limit to report, so 512 bytes are tried instead; a lookup
    // that fails for any reason, a short buffer included, gives none.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 0) size = 512;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::string join_path(std::string_view a, std::string_view b) {
    if (b.starts_with('/')) return std::string(b);
    std::string joined(a);
    if (!joined.ends_with('/')) joined += '/';
    joined += b;
    return joined;
}

std::optional<std::string> cache_folder() {
    // Only an absolute XDG_CACHE_HOME is taken; a relative or empty one falls through to the home
    // folder.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return std::string(cache);
    if (auto home = home_folder()) return join_path(*home, ".cache");
    return std::nullopt;
}

}  // namespace sorrel
