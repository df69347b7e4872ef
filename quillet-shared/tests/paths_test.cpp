/*
 * Tests how folder and file locations are derived from HOME, the XDG variables and the account
 * entry, and how a leading tilde is expanded. Each test sets the variables it depends on through
 * ScopedEnv objects, so rows in one loop see only the values they name. The last test needs a
 * child process because it has to give up the user id of the test run.
 */
#include <quillet/config.hpp>
#include <quillet/paths.hpp>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_env.hpp"

#include <pwd.h>
#include <unistd.h>

using quillet::testing::ScopedEnv;

namespace {

// Home folder from the password entry of the real user id, or an empty string when there is no
// entry or it has no folder; the fallback tests compare against it.
std::string account_home() {
    passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

}  // namespace

// An absolute second part replaces the first, an empty one leaves a trailing slash, and a slash
// already ending the first part is not doubled.
TEST(Paths, JoinRule) {
    EXPECT_EQ(quillet::join_path("/a", "b"), "/a/b");
    EXPECT_EQ(quillet::join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(quillet::join_path("/a", ""), "/a/");
    EXPECT_EQ(quillet::join_path("/a", "/etc/x"), "/etc/x");
}

TEST(Paths, SettingsAndStylePathsFollowTheFolderRules) {
    struct Case {
        std::optional<std::string> xdg_config;
        std::optional<std::string> home;
        std::string settings;
    };
    // XDG_CONFIG_HOME counts only when absolute, with a trailing slash trimmed; relative, empty or
    // unset values fall back to HOME/.config, and a relative HOME is used as it stands.
    const Case cases[] = {
        {"/tmp/cfg", "/home/u", "/tmp/cfg/quillet/quillet.toml"},
        {"/tmp/cfg/", "/home/u", "/tmp/cfg/quillet/quillet.toml"},
        {"cfg", "/home/u", "/home/u/.config/quillet/quillet.toml"},
        {"", "/home/u", "/home/u/.config/quillet/quillet.toml"},
        {std::nullopt, "/home/u", "/home/u/.config/quillet/quillet.toml"},
        {std::nullopt, "relative/dir", "relative/dir/.config/quillet/quillet.toml"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"XDG_CONFIG_HOME", c.xdg_config}, {"HOME", c.home}};
        EXPECT_EQ(quillet::config_path(), c.settings);
        std::string style = c.settings;
        // Swaps the trailing file name for style.css, so /tmp/cfg/quillet/quillet.toml becomes
        // /tmp/cfg/quillet/style.css: the style file must sit beside the settings file.
        style.replace(style.size() - std::string("quillet.toml").size(), std::string::npos, "style.css");
        EXPECT_EQ(quillet::style_path(), style);
    }
}

TEST(Paths, EmptyHomeFallsBackToTheAccountEntry) {
    // An empty HOME is treated like a missing one and the account entry supplies the folder, while
    // an absolute XDG_CACHE_HOME is still used unchanged.
    ScopedEnv env{{"HOME", ""}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", "/abs/cache"}};
    const std::string home = account_home();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(quillet::home_folder(), home);
    EXPECT_EQ(quillet::data_folder(), quillet::join_path(home, ".local/share"));
    EXPECT_EQ(quillet::cache_folder(), "/abs/cache");
}

TEST(Paths, ExpandTilde) {
    ScopedEnv env{{"HOME", "/home/u"}};
    // Only a bare ~ or a ~/ prefix is expanded; ~user and $HOME stay literal, and ~//etc/x gives
    // /etc/x because the rest is absolute and the join rule lets it win.
    const std::pair<const char*, const char*> cases[] = {
        {"~", "/home/u"},        {"~/", "/home/u/"},   {"~/m.onnx", "/home/u/m.onnx"},
        {"~//etc/x", "/etc/x"},  {"~user/x", "~user/x"}, {"/abs/x", "/abs/x"},
        {"rel/x", "rel/x"},      {"", ""},             {"$HOME/x", "$HOME/x"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(quillet::expand_tilde(in), out) << in;
    ScopedEnv relative{{"HOME", "relative/dir"}};
    EXPECT_EQ(quillet::expand_tilde("~/m.onnx"), "relative/dir/m.onnx");
}

TEST(Paths, ModelPaths) {
    ScopedEnv env{{"HOME", "/home/u"}};
    quillet::ModelConfig model;
    EXPECT_EQ(model.resolved_paths(), (std::pair<std::string, std::string>{
                                          "/home/u/.local/share/quillet/model/classifier.onnx",
                                          "/home/u/.local/share/quillet/model/tokenizer.json"}));
    EXPECT_EQ(model.resolved_ort_dylib_path(), std::nullopt);
    // The library path is trimmed, Unicode white space included, and becomes none when nothing is
    // left; the model path itself is not trimmed, as the last check shows.
    model.ort_dylib_path = " \t ";
    EXPECT_EQ(model.resolved_ort_dylib_path(), std::nullopt);
    model.ort_dylib_path = " ~/lib/libonnxruntime.so ";
    EXPECT_EQ(model.resolved_ort_dylib_path(), "/home/u/lib/libonnxruntime.so");
    model.ort_dylib_path = "\u3000/opt/ort.so\u00a0";  // Unicode white space too
    EXPECT_EQ(model.resolved_ort_dylib_path(), "/opt/ort.so");
    model.path = " m.onnx ";
    EXPECT_EQ(model.resolved_paths().first, " m.onnx ");
}

TEST(Paths, NoHomeAtAllGivesTheLiteralTildeFolder) {
    // A user id without an account entry, HOME unset: only a child process can be that.
    if (getuid() != 0) GTEST_SKIP() << "needs root to take on a user id without an account entry";
    // Runs in a child so that switching to another user id leaves the test process as it was; 2
    // means the setup failed, 1 a wrong result.
    const int status = quillet::testing::run_in_child([] {
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        // 54321 must have no account entry, otherwise there is nothing to test and the child
        // reports a setup failure.
        if (setuid(54321) != 0 || getpwuid(54321)) return 2;
        // With neither HOME nor an account entry the folders are empty, the settings paths keep a
        // literal ~, and expand_tilde leaves ~ untouched.
        const bool ok = !quillet::home_folder() && !quillet::data_folder() &&
                        quillet::config_path() == "~/.config/quillet/quillet.toml" &&
                        quillet::style_path() == "~/.config/quillet/style.css" &&
                        quillet::expand_tilde("~/x") == "~/x" && quillet::expand_tilde("~") == "~";
        return ok ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}
