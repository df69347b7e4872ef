/*
 * Tests for the command-line parser: lists of words go through parse_args, and choose_command
 * picks one command from the parsed flags in a fixed order of precedence. The tests also check the
 * values taken from the words after -t/--type, fire and calendar list-uid, and that the argc/argv
 * form refuses an argument that is not UTF-8 with a report that names its position.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

using quillet::CliArgs;
using quillet::Command;
using quillet::parse_args;

// The cases fix the precedence: --status beats the rest, download-model beats model-info,
// model-info and fire beat calendar test, and a command needs its exact lower-case words, with no
// --flag=value or -tvalue forms.
TEST(CommandLine, WordsAndDispatchOrder) {
    struct Case {
        std::vector<std::string> args;
        Command command;
        std::optional<std::string> type_name = std::nullopt;
        // Empty and none differ: a bare calendar list-uid gives "", and a word after list-uid is
        // taken as its value even when it is calendar.
        std::optional<std::string> list_uid = std::nullopt;
    };
    const Case cases[] = {
        {{}, Command::capture},
        {{"--no-classify"}, Command::capture},
        {{"-t"}, Command::capture},
        {{"--status", "download-model"}, Command::status},
        {{"model-info", "download-model"}, Command::download_model},
        {{"fire", "--status"}, Command::fire},  // --status is fire's value
        {{"--status", "fire"}, Command::status},
        {{"fire"}, Command::capture},
        {{"-t", "idea", "-t"}, Command::capture},
        {{"-t", "idea", "--type", "question"}, Command::capture, "question"},
        {{"--type", "--status"}, Command::capture, "--status"},
        {{"calendar", "test", "list-uid"}, Command::calendar_test},
        {{"calendar", "foo", "list-uid", "3e8a51f0c6d2"}, Command::capture},
        {{"calendar", "list-uid"}, Command::calendar_list_uid, std::nullopt, ""},
        {{"calendar", "list-uid", "3e8a51f0c6d2"}, Command::calendar_list_uid, std::nullopt, "3e8a51f0c6d2"},
        {{"calendar"}, Command::capture},
        {{"--STATUS", "Fire", "x"}, Command::capture},
        {{"--status=1", "-tidea"}, Command::capture},
        {{"fire", "abc", "calendar", "test"}, Command::fire},
        {{"calendar", "test", "model-info"}, Command::model_info},
        {{"calendar", "list-uid", "a", "calendar", "list-uid", "b"}, Command::calendar_list_uid, std::nullopt, "b"},
        {{"calendar", "list-uid", "calendar", "test"}, Command::calendar_list_uid, std::nullopt, "calendar"},
    };
    // The words are joined only to say which case failed.
    for (const auto& c : cases) {
        const CliArgs args = parse_args(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(quillet::choose_command(args), c.command) << joined;
        EXPECT_EQ(args.type_name, c.type_name) << joined;
        EXPECT_EQ(args.list_uid, c.list_uid) << joined;
    }
}

// Flags and values are gathered independently of the command chosen.
TEST(CommandLine, ValuesAndFlags) {
    const CliArgs args = parse_args({"--no-classify", "-t", "Idea", "fire", "3e8a51f0c6d2", "fire"});
    EXPECT_TRUE(args.no_classify);
    EXPECT_EQ(args.type_name, "Idea");
    EXPECT_EQ(args.fire_id, std::nullopt);  // the last `fire` has no word after it
    // Once fire has taken its word, a --status that follows is a flag again.
    EXPECT_EQ(parse_args({"fire", "x", "--status"}).fire_id, "x");
    EXPECT_TRUE(parse_args({"fire", "x", "--status"}).status);
}

TEST(CommandLine, AnArgumentThatIsNotUtf8IsAnError) {
    // The second string is a valid two-byte UTF-8 sequence; \xff never starts one.
    char program[] = "quillet", type[] = "--type", bad[] = "\xff", good[] = "caf\xc3\xa9";
    char* bad_args[] = {program, type, bad, nullptr};
    // Position 2 in the report counts argv from the program name at 0, and the bad byte is shown
    // escaped.
    auto refused = quillet::parse_args(3, bad_args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().report(), "argument 2 is not valid UTF-8: \"\\xff\"");
    char* good_args[] = {program, type, good, nullptr};
    auto taken = quillet::parse_args(3, good_args);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->type_name, "caf\xc3\xa9");
}
