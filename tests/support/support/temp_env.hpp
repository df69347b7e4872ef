#pragma once
// Test fixtures that keep every test away from the real home folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillet::testing {

// A fresh temporary folder, removed with everything in it at the end of its life.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes `content` to path()/relative (parents created) and returns the full path.
    std::string write(const std::string& relative, const std::string& content) const;
private:
    std::filesystem::path path_;
};

// Sets (or, with none, unsets) environment variables and restores them on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value);
private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR inside it, all restored afterwards.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path config() const { return home() / "config"; }
    std::filesystem::path data() const { return home() / "data"; }
    std::filesystem::path cache() const { return home() / "cache"; }
    std::filesystem::path runtime() const { return home() / "runtime"; }
    ScopedEnv& env() { return env_; }
private:
    TempDir dir_;
    ScopedEnv env_;
};

// Reads a whole file (empty when missing).
std::string read_file(const std::filesystem::path& path);

// Sets TZ and calls tzset; restores both on destruction.
class ScopedTz {
public:
    explicit ScopedTz(const std::string& zone);
    ~ScopedTz();
private:
    std::optional<ScopedEnv> env_;
};

}  // namespace quillet::testing
