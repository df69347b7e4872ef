/*
 * TempDir makes a unique folder with mkdtemp and removes it recursively, without throwing, on
 * destruction. ScopedEnv records each variable's value on its first change only and restores every
 * recorded one on destruction. TempHome builds on both: it creates its subfolders, then points
 * HOME and the XDG variables at them. ScopedTz keeps its ScopedEnv in an optional so the old TZ
 * can be restored before tzset runs again.
 */
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillet::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "quillet-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so path_ is taken from the buffer after the call.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // Errors go into ec because a destructor must not throw; the loop stops at the first error.
    std::error_code ec;
    // Tests may leave folders without write or search permission behind.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Adds owner permissions so remove_all can enter and delete every folder.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p.string();
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change records the old value: with HOME=/a, set /b and then /c, destruction
    // restores /a.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

TempHome::TempHome() {
    // The folders exist before the variables point at them.
    for (const auto& sub : {config(), data(), cache(), runtime()}) fs::create_directories(sub);
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", config().string());
    env_.set("XDG_DATA_HOME", data().string());
    env_.set("XDG_CACHE_HOME", cache().string());
    env_.set("XDG_RUNTIME_DIR", runtime().string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ScopedTz::ScopedTz(const std::string& zone) {
    env_.emplace();
    env_->set("TZ", zone);
    tzset();
}

ScopedTz::~ScopedTz() {
    // Resetting the optional runs ~ScopedEnv first, so tzset reads the restored TZ.
    env_.reset();  // restores TZ before tzset reads it again
    tzset();
}

}  // namespace quillet::testing
