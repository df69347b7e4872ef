#include <quillet/config.hpp>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_env.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using quillet::Config;
using quillet::testing::read_file;
using quillet::testing::TempHome;

namespace {

const char* const kDefaultFile =
    "[settings]\n"
    "default_type = \"note\"\n"
    "workspace_tag = true\n"
    "snooze_options = [\n"
    "    \"15m\",\n"
    "    \"1h\",\n"
    "    \"tomorrow_morning\",\n"
    "]\n"
    "archive_after_days = 30\n"
    "\n"
    "[model]\n"
    "path = \"~/.local/share/quillet/model/classifier.onnx\"\n"
    "tokenizer = \"~/.local/share/quillet/model/tokenizer.json\"\n"
    "ort_dylib_path = \"\"\n"
    "\n"
    "[model.ollama]\n"
    "endpoint = \"http://127.0.0.1:11434\"\n"
    "model = \"fastflowlm\"\n"
    "confidence_threshold = 0.6000000238418579\n"
    "enabled = true\n"
    "\n"
    "[reminders]\n"
    "default_morning = \"08:00\"\n"
    "missed_grace_minutes = 60\n"
    "\n"
    "[calendar]\n"
    "enabled = false\n"
    "url = \"\"\n"
    "username = \"\"\n"
    "password = \"\"\n";

std::string error_of(std::string_view toml) {
    auto result = Config::from_toml(toml);
    EXPECT_FALSE(result) << toml;
    return result ? "" : result.error().report();
}

}  // namespace

TEST(ConfigFile, MissingFileIsWrittenWithTheDefaultsPrivately) {
    TempHome home;
    auto config = Config::load();
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(*config, Config{});
    const auto path = home.config() / "quillet" / "quillet.toml";
    EXPECT_EQ(read_file(path), kDefaultFile);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Config{}.to_toml(), kDefaultFile);
}

TEST(ConfigFile, AnExistingFileIsNeverRewritten) {
    TempHome home;
    const auto path = home.config() / "quillet" / "quillet.toml";
    for (const char* text : {"", "# only a comment\n", "[settings]\ndefault_type = \"todo\"\n"}) {
        std::filesystem::create_directories(path.parent_path());
        { std::ofstream(path) << text; }
        ASSERT_TRUE(Config::load());
        EXPECT_EQ(read_file(path), text);
    }
}

TEST(ConfigFile, ReadErrorsAreSystemErrors) {
    TempHome home;
    const auto path = home.config() / "quillet" / "quillet.toml";
    std::filesystem::create_directories(path);  // a folder where the file should be
    auto result = Config::load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "Is a directory (os error 21)");
    std::filesystem::remove(path);
    { std::ofstream(path) << "a = \"\xff\"\n"; }
    result = Config::load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "stream did not contain valid UTF-8");
}

TEST(ConfigFile, WritingTheDefaultsCanFail) {
    TempHome home;
    // The settings folder's place is taken by a file: the folder cannot be made.
    { std::ofstream(home.config() / "quillet") << "x"; }
    auto result = Config::load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "Not a directory (os error 20)");
}

TEST(ConfigFile, AFifoIsRefusedWithoutWaiting) {
    TempHome home;
    const auto path = home.config() / "quillet" / "quillet.toml";
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    auto result = Config::load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), path.string() + " is not a regular file");
}

// A disk that fills up while the defaults are written leaves no settings file, rather
// than a cut-short one that would be read as it stands from then on.
TEST(ConfigFile, DefaultsThatCannotBeWrittenWholeAreNotWrittenAtAll) {
    TempHome home;
    const auto folder = home.config() / "quillet";
    const int status = quillet::testing::run_in_child([] {
        quillet::testing::limit_file_size(100);
        auto result = Config::load();
        if (result) return 1;
        return result.error().report() == "File too large (os error 27)" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no settings file and no temporary file";
    ASSERT_TRUE(Config::load());  // with room again, the defaults are written
    EXPECT_EQ(read_file(folder / "quillet.toml"), kDefaultFile);
}

// A settings file kept elsewhere through a link (a dotfiles folder) that is not there
// yet: the defaults go to the link's target and the link stays.
TEST(ConfigFile, ADanglingLinkGetsItsTargetWritten) {
    TempHome home;
    namespace fs = std::filesystem;
    const auto path = home.config() / "quillet" / "quillet.toml";
    fs::create_directories(path.parent_path());
    fs::create_directories(home.home() / "dotfiles");
    fs::create_symlink("../../dotfiles/quillet.toml", path);  // relative, as ln -s makes it
    ASSERT_TRUE(Config::load());
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(home.home() / "dotfiles" / "quillet.toml"), kDefaultFile);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    // A chain of links that never ends is an error, and the link stays.
    fs::remove(path);
    fs::create_symlink("quillet.toml", path);
    auto result = Config::load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST(ConfigReading, LenientRules) {
    struct Case {
        const char* toml;
        Config expected;
    };
    auto with = [](auto change) {
        Config c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"", Config{}},
        {"[settings]\ndefault_type = \"todo\"\n", with([](Config& c) { c.settings.default_type = "todo"; })},
        {"settings = { default_type = \"todo\" }\n", with([](Config& c) { c.settings.default_type = "todo"; })},
        {"settings.default_type = \"todo\"\n", with([](Config& c) { c.settings.default_type = "todo"; })},
        {"[calendar]\nenabled = true\n", with([](Config& c) { c.calendar.enabled = true; })},
        {"[calendar]\nurl = \" \\thttp://127.0.0.1:1/my cal/\\u00a0\"\n",
         with([](Config& c) { c.calendar.url = "http://127.0.0.1:1/my cal/"; })},
        {"[model.ollama]\nmodel = \"m\"\n", with([](Config& c) { c.model.ollama.model = "m"; })},
        {"[model]\nollama.enabled = false\n", with([](Config& c) { c.model.ollama.enabled = false; })},
        // Unknown tables and keys, and names in another case, are ignored.
        {"[Settings]\ndefault_type = \"x\"\n[ui]\ntheme = 1\n[settings]\nDefault_type = \"y\"\ntheme = [1, {a = 2}]\n",
         Config{}},
        {"default_type = \"todo\"\n", Config{}},
        {"[model.ollama]\nconfidence_threshold = 1\n", with([](Config& c) { c.model.ollama.confidence_threshold = 1.0f; })},
        {"[reminders]\nmissed_grace_minutes = -5\n[settings]\narchive_after_days = 0\nsnooze_options = []\n",
         with([](Config& c) {
             c.reminders.missed_grace_minutes = -5;
             c.settings.archive_after_days = 0;
             c.settings.snooze_options = {};
         })},
    };
    for (const auto& c : cases) {
        auto result = Config::from_toml(c.toml);
        ASSERT_TRUE(result) << c.toml << "\n" << result.error().report();
        EXPECT_EQ(*result, c.expected) << c.toml;
    }
}

TEST(ConfigReading, ThirtyTwoBitFloats) {
    const std::pair<const char*, float> cases[] = {
        {"1e300", INFINITY}, {"-1e300", -INFINITY}, {"inf", INFINITY}, {"0.1", 0.1f}, {"3.4028235e38", 3.4028235e38f}};
    for (auto [text, value] : cases) {
        auto c = Config::from_toml(std::string("[model.ollama]\nconfidence_threshold = ") + text + "\n");
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(c->model.ollama.confidence_threshold, value) << text;
    }
    auto nan = Config::from_toml("[model.ollama]\nconfidence_threshold = nan\n");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->model.ollama.confidence_threshold));

    const std::pair<float, const char*> written[] = {
        {1.0f, "1.0"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
        {-NAN, "nan"}, {0.6f, "0.6000000238418579"}, {1e20f, "100000002004087734272.0"}};
    for (auto [value, text] : written) {
        Config c;
        c.model.ollama.confidence_threshold = value;
        EXPECT_NE(c.to_toml().find(std::string("confidence_threshold = ") + text + "\n"), std::string::npos) << text;
    }
}

TEST(ConfigWriting, ListsAndEscapes) {
    Config c;
    c.settings.snooze_options = {"15m"};
    c.settings.default_type = "a\"b\\c\n";
    const std::string text = c.to_toml();
    EXPECT_NE(text.find("snooze_options = [\"15m\"]\n"), std::string::npos);
    EXPECT_NE(text.find("default_type = \"a\\\"b\\\\c\\n\"\n"), std::string::npos);
    c.settings.snooze_options = {};
    EXPECT_NE(c.to_toml().find("snooze_options = []\n"), std::string::npos);
    auto back = Config::from_toml(c.to_toml());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
}

TEST(ConfigReading, TypeErrorsAreReportedWithCarets) {
    const std::pair<const char*, const char*> cases[] = {
        {"[settings]\nworkspace_tag = \"yes\"\n",
         "TOML parse error at line 2, column 17\n"
         "  |\n"
         "2 | workspace_tag = \"yes\"\n"
         "  |                 ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean\n"},
        {"[reminders]\nmissed_grace_minutes = 1.5\n",
         "TOML parse error at line 2, column 24\n"
         "  |\n"
         "2 | missed_grace_minutes = 1.5\n"
         "  |                        ^^^\n"
         "invalid type: floating point `1.5`, expected i64\n"},
        {"[settings]\nsnooze_options = \"15m\"\n",
         "TOML parse error at line 2, column 18\n"
         "  |\n"
         "2 | snooze_options = \"15m\"\n"
         "  |                  ^^^^^\n"
         "invalid type: string \"15m\", expected a sequence\n"},
        {"settings = 5\n",
         "TOML parse error at line 1, column 12\n"
         "  |\n"
         "1 | settings = 5\n"
         "  |            ^\n"
         "invalid type: integer `5`, expected struct Settings\n"},
        {"[settings]\ndefault_type = \"todo\"\ndefault_type = \"idea\"\n",
         "TOML parse error at line 3, column 1\n"
         "  |\n"
         "3 | default_type = \"idea\"\n"
         "  | ^^^^^^^^^^^^\n"
         "duplicate key `default_type` in table `settings`\n"},
        {"settings = {default_type=\"a\", default_type=\"b\"}\n",
         "TOML parse error at line 1, column 31\n"
         "  |\n"
         "1 | settings = {default_type=\"a\", default_type=\"b\"}\n"
         "  |                               ^^^^^^^^^^^^\n"
         "duplicate key `default_type` in table `settings`\n"},
        {"[settings]\ndefault_type = \"a\"\n\"default_type\"=\"b\"\n",
         "TOML parse error at line 3, column 1\n"
         "  |\n"
         "3 | \"default_type\"=\"b\"\n"
         "  | ^^^^^^^^^^^^^^\n"
         "duplicate key `default_type` in table `settings`\n"},
        {"[reminders]\nmissed_grace_minutes = 1.0\n",
         "TOML parse error at line 2, column 24\n"
         "  |\n"
         "2 | missed_grace_minutes = 1.0\n"
         "  |                        ^^^\n"
         "invalid type: floating point `1.0`, expected i64\n"},
    };
    for (auto [toml, report] : cases) EXPECT_EQ(error_of(toml), report) << toml;
}

TEST(ConfigReading, OtherTypeAndSyntaxErrors) {
    const std::pair<const char*, const char*> messages[] = {
        {"[model]\nollama = 3\n", "invalid type: integer `3`, expected struct OllamaConfig\n"},
        {"[model.ollama]\nconfidence_threshold = \"x\"\n", "invalid type: string \"x\", expected f32\n"},
        {"[settings]\nsnooze_options = [\"a\", true]\n", "invalid type: boolean `true`, expected a string\n"},
        {"[settings]\ndefault_type = 1979-05-27\n", "invalid type: map, expected a string\n"},
        {"[settings]\ndefault_type = [\"a\"]\n", "invalid type: sequence, expected a string\n"},
        {"calendar = \"x\"\n", "invalid type: string \"x\", expected struct CalendarConfig\n"},
        {"[settings]\n[settings]\n", "duplicate key `settings` in document root\n"},
        {"a = 1\na = 2\n", "duplicate key `a` in document root\n"},
        {"model = {ollama = {model=\"a\", model=\"b\"}}\n", "duplicate key `model` in table `model.ollama`\n"},
        {"[model]\nollama.model = \"a\"\nollama . model = \"b\"\n", "duplicate key `model` in table `model.ollama`\n"},
        {"[model]\n[\"model\"]\n", "duplicate key `model` in document root\n"},
        // A quoted key is named as it reads, with a control character escaped.
        {"[settings]\ndefault_type = \"a\"\n\"de\\u0066ault_type\" = \"b\"\n",
         "duplicate key `default_type` in table `settings`\n"},
        {"\"a\\tb\" = 1\n'a\tb' = 2\n", "duplicate key `a\\tb` in document root\n"},
        {"[\"x\\\\y\\U0001F600\"]\nk = 1\nk = 2\n", "duplicate key `k` in table `x\\\\y\U0001F600`\n"},
        {"[reminders]\nmissed_grace_minutes = 99999999999999999999\n", "64"},
    };
    for (auto [toml, message] : messages) {
        const std::string report = error_of(toml);
        EXPECT_TRUE(report.starts_with("TOML parse error at line ")) << report;
        EXPECT_NE(report.find(message), std::string::npos) << toml << "\n" << report;
    }
    // A syntax error: the reader's own message, one mark at the place.
    const std::string report = error_of("[settings]\ndefault_type = \n");
    EXPECT_TRUE(report.starts_with("TOML parse error at line 2, column 16\n  |\n2 | default_type = \n  |                ^\n"))
        << report;
}

// Typos on which the TOML reader's own internal checks once stopped a debug build.
TEST(ConfigReading, OneCharacterTyposAreReportedInEveryBuild) {
    const std::pair<const char*, const char*> cases[] = {
        {"[\n",
         "TOML parse error at line 1, column 2\n"
         "  |\n"
         "1 | [\n"
         "  |  ^\n"
         "Error while parsing key: expected bare key starting character or string delimiter, saw '\\n'\n"},
        {"[",
         "TOML parse error at line 1, column 2\n"
         "  |\n"
         "1 | [\n"
         "  |  ^\n"
         "Error while parsing table header: encountered end-of-file\n"},
        {"x = [}\n",
         "TOML parse error at line 1, column 6\n"
         "  |\n"
         "1 | x = [}\n"
         "  |      ^\n"
         "Error while parsing value: could not determine value type\n"},
        {"x = 1979-05-27T&7:\n",
         "TOML parse error at line 1, column 16\n"
         "  |\n"
         "1 | x = 1979-05-27T&7:\n"
         "  |                ^\n"
         "Error while parsing time: expected 2-digit hour, saw '&'\n"},
    };
    for (auto [toml, report] : cases) EXPECT_EQ(error_of(toml), report) << toml;
}

TEST(ConfigReading, KeysNestedTooDeepAreAnErrorNotACrash) {
    auto parts = [](std::size_t n) {
        std::string key = "a";
        for (std::size_t i = 1; i < n; ++i) key += ".a";
        return key;
    };
    EXPECT_TRUE(Config::from_toml(parts(128) + " = 1\n"));
    EXPECT_TRUE(Config::from_toml("[" + parts(64) + "]\n" + parts(64) + " = 1\n"));
    const std::string deep[] = {
        parts(129) + " = 1\n",
        "[" + parts(40000) + "]\n",
        "[[" + parts(40000) + "]]\n",
        "x = 1\n" + parts(40000) + " = 1\n",
        "[" + parts(100) + "]\n" + parts(29) + " = 1\n",  // the header's depth counts
        "x = {" + parts(100) + " = {" + parts(29) + " = 1}}\n",
    };
    for (const std::string& toml : deep) {
        const std::string report = error_of(toml);
        EXPECT_TRUE(report.starts_with("TOML parse error at line ")) << report.substr(0, 200);
        EXPECT_TRUE(report.ends_with("\nkey nested deeper than 128 levels\n")) << report.substr(0, 200);
    }
}

// Deep arrays are refused too: past them a deep key would still reach the reader's
// recursion, however deep the arrays themselves may go for the reader.
TEST(ConfigReading, ArraysNestedTooDeepAreAnErrorNotACrash) {
    auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    std::string deep_key = "a";
    for (int i = 1; i < 40000; ++i) deep_key += ".a";
    // The key and its arrays make 128 levels.
    EXPECT_TRUE(Config::from_toml("x = " + arrays(127) + "\n" + "y = [{z = " + arrays(125) + "}]\n"));
    const std::string deep[] = {
        "x = " + arrays(129) + "\n" + deep_key + " = 1\n",
        "x = " + arrays(129) + "\n[" + deep_key + "]\n",
        "x = " + arrays(128) + "\n",
        "y = [{z = " + arrays(126) + "}]\n",
        "[" + deep_key.substr(0, 2 * 100 - 1) + "]\nx = " + arrays(28) + "\n",
        "x = " + std::string(40000, '['),
    };
    for (const std::string& toml : deep) {
        const std::string report = error_of(toml);
        EXPECT_TRUE(report.starts_with("TOML parse error at line ")) << report.substr(0, 200);
        EXPECT_TRUE(report.ends_with("\narray nested deeper than 128 levels\n")) << report.substr(0, 200);
    }
    EXPECT_EQ(error_of("x = [[1], [" + arrays(127) + "]]\n"),
              "TOML parse error at line 1, column 137\n"
              "  |\n"
              "1 | x = [[1], [" + arrays(127) + "]]\n"
              "  |" + std::string(137, ' ') + "^\n"
              "array nested deeper than 128 levels\n");
}

// Characters past ASCII outside strings, which the TOML reader's blank test once took
// into undefined behaviour: refused with the usual report, and read where TOML allows
// them.
TEST(ConfigReading, NonAsciiTextOutsideStrings) {
    const std::pair<const char*, const char*> refused[] = {
        {"ключ = 1\n", "TOML parse error at line 1, column 1\n  |\n1 | ключ = 1\n  | ^\n"},
        {"[é]\n", "TOML parse error at line 1, column 2\n  |\n1 | [é]\n  |  ^\n"},
        {"[settings]\ndefault_type = \"a\" § \n", "TOML parse error at line 2, column 20\n"},
        {"x = [1, \u3001]\n", "TOML parse error at line 1, column 9\n"},
    };
    for (auto [toml, start] : refused) EXPECT_TRUE(error_of(toml).starts_with(start)) << error_of(toml);

    // A line-ending backslash drops the line end and the blanks after it, and stops at the
    // first other character.
    const std::pair<const char*, const char*> read[] = {
        {"[settings]\ndefault_type = \"\"\"a\\\n§b\"\"\"\n", "a§b"},
        {"[settings]\ndefault_type = \"\"\"a\\\n  \u3042b\"\"\"\n", "a\u3042b"},
        {"[settings] # ключ\ndefault_type = \"ключ\"\n", "ключ"},
    };
    for (auto [toml, value] : read) {
        auto c = Config::from_toml(toml);
        ASSERT_TRUE(c) << toml << "\n" << c.error().report();
        EXPECT_EQ(c->settings.default_type, value) << toml;
    }
}

// The report goes to standard error and, from a timer, to the journal: a typo on a
// secret's line shows where and what is wrong without the secret, in the quoted line
// and in the message. The marks stay on what they mark.
TEST(ConfigReading, ReportsNeverShowASecret) {
    struct Case {
        const char* toml;
        const char* secret;
        const char* report;
    };
    const Case cases[] = {
        {"[calendar]\npassword = hunter2\n", "hunter2",
         "TOML parse error at line 2, column 12\n"
         "  |\n"
         "2 | password = ***\n"
         "  |            ^^^\n"
         "Error while parsing value: could not determine value type\n"},
        {"[calendar]\npassword = hunter2 # the work one\n", "hunter2",
         "TOML parse error at line 2, column 12\n"
         "  |\n"
         "2 | password = *** # the work one\n"
         "  |            ^^^\n"
         "Error while parsing value: could not determine value type\n"},
        {"[calendar]\npassword = \"abc\\q\"\n", "abc",
         "TOML parse error at line 2, column 17\n"
         "  |\n"
         "2 | password = \"***\"\n"
         "  |             ^^^\n"
         "Error while parsing string: unknown escape sequence '***'\n"},
        {"[calendar]\npassword = 'hunter2\nusername = \"bob\"\n", "hunter2",
         "TOML parse error at line 2, column 20\n"
         "  |\n"
         "2 | password = '***\n"
         "  |                ^\n"
         "Error while parsing literal string: control characters other than TAB (U+0009) are explicitly prohibited\n"},
        {"[calendar]\npassword = \"\"\"hunter\n2\\q\"\"\"\n", "2\\q",
         "TOML parse error at line 3, column 3\n"
         "  |\n"
         "3 | ***\"\"\"\n"
         "  | ^^^\n"
         "Error while parsing string: unknown escape sequence '***'\n"},
        {"[calendar]\npassword = 12345\n", "12345",
         "TOML parse error at line 2, column 12\n"
         "  |\n"
         "2 | password = ***\n"
         "  |            ^^^\n"
         "invalid type: integer `***`, expected a string\n"},
        {"[calendar]\npassword = 99999999999999999999\n", "99999",
         "TOML parse error at line 2, column 32\n"
         "  |\n"
         "2 | password = ***\n"
         "  |               ^\n"
         "Error while parsing decimal integer: '***' is not representable in 64 bits\n"},
        {"[calendar]\npassword = 1_0.5e9_999\n", "10.5",
         "TOML parse error at line 2, column 23\n"
         "  |\n"
         "2 | password = ***\n"
         "  |               ^\n"
         "Error while parsing floating-point: '***' could not be interpreted as a value\n"},
        {"calendar.\"password\" = tsecret\n", "sec",
         "TOML parse error at line 1, column 24\n"
         "  |\n"
         "1 | calendar.\"password\" = ***\n"
         "  |                       ^^^\n"
         "Error while parsing boolean: expected 'true', saw '***'\n"},
        // A mark after a secret moves with the shorter line; one before it stays.
        {"calendar = { password = \"hunter2\" x = 1 }\n", "hunter2",
         "TOML parse error at line 1, column 35\n"
         "  |\n"
         "1 | calendar = { password = \"***\" x = 1 }\n"
         "  |                               ^\n"
         "Error while parsing inline table: expected comma or closing '}', saw 'x'\n"},
        {"[calendar]\npassword = \"hunter2\"\npassword = \"hunter3\"\n", "hunter",
         "TOML parse error at line 3, column 1\n"
         "  |\n"
         "3 | password = \"***\"\n"
         "  | ^^^^^^^^\n"
         "duplicate key `password` in table `calendar`\n"},
        // The user part of a URL, under any key, and in a found text as well.
        {"[model.ollama]\nendpoint = http://bob:s3cret@127.0.0.1:11434\n", "s3cret",
         "TOML parse error at line 2, column 12\n"
         "  |\n"
         "2 | endpoint = http://***@127.0.0.1:11434\n"
         "  |            ^\n"
         "Error while parsing value: could not determine value type\n"},
        {"calendar = \"https://bob:s3cret@127.0.0.1/cal/\"\n", "s3cret",
         "TOML parse error at line 1, column 12\n"
         "  |\n"
         "1 | calendar = \"https://***@127.0.0.1/cal/\"\n"
         "  |            ^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
         "invalid type: string \"https://***@127.0.0.1/cal/\", expected struct CalendarConfig\n"},
        {"[calendar]\nurl = \"http://bob:s3\\cret@127.0.0.1/\"\n", "s3",
         "TOML parse error at line 2, column 22\n"
         "  |\n"
         "2 | url = \"http://***@127.0.0.1/\"\n"
         "  |               ^^^\n"
         "Error while parsing string: unknown escape sequence '***'\n"},
    };
    for (const auto& c : cases) {
        const std::string report = error_of(c.toml);
        EXPECT_EQ(report.find(c.secret), std::string::npos) << report;
        EXPECT_EQ(report, c.report) << c.toml;
    }
}
