#include "workspace.hpp"

#include <quillet/process.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace quillet {

std::optional<std::string> workspace_from_answer(std::string_view answer) {
    const auto value = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // also what a parse error gives
    const auto id = value.find("id");
    if (id == value.end()) return std::nullopt;
    if (id->is_number_unsigned()) {
        const auto n = id->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(n);
    }
    if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> query_active_workspace() {
    auto outcome = process::run({"hyprctl", "activeworkspace", "-j"},
                                process::Streams{.empty_stdin = true, .capture_stdout = true, .capture_stderr = true});
    // Its exit status is not looked at: only what it printed counts.
    if (!outcome) return std::nullopt;
    return workspace_from_answer(outcome->output);
}

}  // namespace quillet
