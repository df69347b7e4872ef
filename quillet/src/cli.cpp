/*
 * Turns the process's arguments into CliArgs and picks one command from them: the argc/argv
 * overload checks each argument is UTF-8, the word-table scan sets fields, and choose_command
 * reads those fields in a fixed priority order.
 */
#include "cli.hpp"

#include <quillet/path_text.hpp>
#include <quillet/text.hpp>

#include <fmt/format.h>

namespace quillet {

CliArgs parse_args(const std::vector<std::string>& args) {
    CliArgs out;
    const auto n = args.size();
    // The word after position i, consumed; none past the end.
    auto next = [&](std::size_t& i) -> std::optional<std::string> {
        // At the last word this gives nullopt without moving i, so "fire" as the final word leaves
        // fire_id empty and the capture command runs.
        if (i + 1 >= n) return std::nullopt;
        return args[++i];
    };
    // Unrecognised words are skipped silently, and a repeated option keeps its last value.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& word = args[i];
        if (word == "-t" || word == "--type") {
            out.type_name = next(i);
        } else if (word == "fire") {
            out.fire_id = next(i);
        } else if (word == "--status") {
            out.status = true;
        } else if (word == "calendar") {
            const auto sub = next(i);
            // With no following word the comparison is false, so a bare "calendar" sets nothing;
            // "calendar list-uid" alone stores empty text.
            if (sub == "test") out.calendar_test = true;
            else if (sub == "list-uid") out.list_uid = next(i).value_or("");
        } else if (word == "model-info") {
            out.model_info = true;
        } else if (word == "--no-classify") {
            out.no_classify = true;
        } else if (word == "download-model") {
            out.download_model = true;
        }
    }
    return out;
}

Result<CliArgs> parse_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // A value that is not text (a preset type, a note identifier) would end up raw
        // in the note file, which then cannot be read.
        if (!text::is_valid_utf8(argv[i]))
            return fail(fmt::format("argument {} is not valid UTF-8: {}", i, quoted_path(argv[i])));
        args.emplace_back(argv[i]);
    }
    return parse_args(args);
}

Command choose_command(const CliArgs& args) {
    // Earlier checks win: "--status fire x" runs status and ignores the id.
    if (args.status) return Command::status;
    if (args.download_model) return Command::download_model;
    if (args.model_info) return Command::model_info;
    if (args.fire_id) return Command::fire;
    if (args.calendar_test) return Command::calendar_test;
    if (args.list_uid) return Command::calendar_list_uid;
    return Command::capture;
}

}  // namespace quillet
