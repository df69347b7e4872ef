#pragma once
// The command line: a word table, no options syntax beyond it, no help text.

#include <quillet/error.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct CliArgs {
    std::optional<std::string> type_name;
    std::optional<std::string> fire_id;
    std::optional<std::string> list_uid;  // empty text: list everything
    bool no_classify = false;
    bool status = false;
    bool download_model = false;
    bool model_info = false;
    bool calendar_test = false;
    bool operator==(const CliArgs&) const = default;
};

// The arguments after the program name, compared whole and case-sensitively.
CliArgs parse_args(const std::vector<std::string>& args);
// The process's arguments; an argument that is not valid UTF-8 is an error.
Result<CliArgs> parse_args(int argc, char** argv);

enum class Command { status, download_model, model_info, fire, calendar_test, calendar_list_uid, capture };

// The first command of the dispatch order that the arguments ask for.
Command choose_command(const CliArgs& args);

}  // namespace quillet
