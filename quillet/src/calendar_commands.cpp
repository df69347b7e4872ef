// `calendar test` and `calendar list-uid`: check the connection, and compare the notes
// with the calendar's events. Neither writes a file nor uploads a note.
#include "calendar_commands.hpp"
#include "commands.hpp"

#include <quillet/caldav.hpp>
#include <quillet/calendar_push.hpp>
#include <quillet/ical.hpp>
#include <quillet/store.hpp>

#include <fmt/format.h>

#include <cstdio>

namespace quillet {
namespace {

void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

using namespace std::chrono_literals;

// Someone waits at the terminal: a server that takes the connection and never answers,
// or drips its reply, must not hold the command for good. A calendar of notes is a few
// kilobytes, so half a minute covers a slow link many times over.
constexpr CalDavTimeouts command_timeouts{10s, 30s};

// A client on a copy of the [calendar] settings, made only while it is enabled.
CalDavClient command_client(const Config& config) {
    return CalDavClient::make(
        CalendarConfig{true, config.calendar.url, config.calendar.username, config.calendar.password},
        command_timeouts);
}

Status print_note_uid(const std::string& id) {
    Result<Store> store = Store::make();
    if (!store) return fail(std::move(store.error()));
    Result<std::optional<Note>> note = store->find(id);
    if (!note) return fail(std::move(note.error()));
    if (!*note) print_line(fmt::format("note '{}' not found", id));
    else print_line(event_uid(**note));
    return {};
}

void print_server_events(const Config& config) {
    const Result<std::vector<CalDavEvent>> events = command_client(config).list_events();
    if (!events) {
        print_line(fmt::format("CalDAV list failed: {}", events.error().message()));
        return;
    }
    if (events->empty()) print_line("No events found on CalDAV server.");
    for (const CalDavEvent& event : *events) print_line(fmt::format("{}\t{}", event.uid, event.summary));
}

Status print_scheduled_notes() {
    Result<Store> store = Store::make();
    if (!store) return fail(std::move(store.error()));
    Result<std::vector<Note>> notes = store->load();
    if (!notes) return fail(std::move(notes.error()));
    const auto scheduled = scheduled_notes(*notes);
    if (scheduled.empty()) print_line("No notes with scheduled times or recurrence rules.");
    for (const Note& note : scheduled) print_line(fmt::format("{}\t{}", event_uid(note), note.body));
    return {};
}

}  // namespace

std::vector<std::reference_wrapper<const Note>> scheduled_notes(const std::vector<Note>& notes) {
    std::vector<std::reference_wrapper<const Note>> scheduled;
    for (const Note& note : notes)
        if (is_scheduled(note)) scheduled.emplace_back(note);
    return scheduled;
}

Status cmd_calendar_test(const Config& config) {
    if (!config.calendar.enabled) {
        print_line("Calendar integration is disabled. Set [calendar] enabled = true in quillet.toml.");
        return {};
    }
    const Status tested = command_client(config).test_connection();
    if (tested) print_line("CalDAV connection OK");
    else print_line(fmt::format("CalDAV connection failed: {}", tested.error().message()));
    return {};
}

Status cmd_calendar_list_uid(const std::string& id, const Config& config) {
    if (!id.empty()) return print_note_uid(id);
    if (!config.calendar.enabled) return print_scheduled_notes();
    print_server_events(config);
    return {};
}

}  // namespace quillet
