#pragma once
// The compositor's active workspace, recorded with each captured note.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// `hyprctl activeworkspace -j`, started at once and answered later, so that the tool
// runs while the rest of the program starts up. Its answer is what it printed by the
// time it ended. A tool that has not ended within the time limit (counted from the
// start) gives no workspace: a hung compositor must never keep the popup from
// appearing. Either way, whatever the tool started and left behind is ended with it.
class WorkspaceQuery {
public:
    // The real tool answers in a few milliseconds, and a shell-script stand-in in tens
    // of milliseconds, or up to about 300 on a heavily loaded machine; since the
    // limit runs alongside GTK's own start-up, a hung tool delays the popup by less.
    static constexpr std::chrono::milliseconds kTimeLimit{500};

    explicit WorkspaceQuery(std::chrono::milliseconds limit = kTimeLimit);
    ~WorkspaceQuery();
    WorkspaceQuery(const WorkspaceQuery&) = delete;
    WorkspaceQuery& operator=(const WorkspaceQuery&) = delete;

    // Blocks until the tool has ended or the time limit has passed; the same answer on
    // every call.
    std::optional<std::string> wait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Asks `hyprctl activeworkspace -j` and waits; none when it cannot run, gives no integer
// "id" or does not answer within the time limit.
std::optional<std::string> query_active_workspace();

// The decimal "id" of the compositor's answer: one JSON object whose "id" is an integer
// within the signed 64-bit range; anything else gives none.
std::optional<std::string> workspace_from_answer(std::string_view answer);

}  // namespace quillet
