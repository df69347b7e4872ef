#pragma once
// The compositor's active workspace, recorded with each captured note.

#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Asks `hyprctl activeworkspace -j`; none when it cannot run or gives no integer "id".
std::optional<std::string> query_active_workspace();

// The decimal "id" of the compositor's answer: one JSON object whose "id" is an integer
// within the signed 64-bit range; anything else gives none.
std::optional<std::string> workspace_from_answer(std::string_view answer);

}  // namespace quillet
