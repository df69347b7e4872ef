#include <quillet/calendar_push.hpp>

#include <quillet/caldav.hpp>
#include <quillet/log.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillet {
namespace {

constexpr std::string_view log_target = "quillet_shared::store";

// Counts the upload threads still running, for the wait before the process exits.
// Never destroyed: a thread cut off at exit may still touch it while statics go.
struct Uploads {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
};

Uploads& uploads() {
    static Uploads* const tracked = new Uploads;
    return *tracked;
}

void upload_ended() {
    Uploads& u = uploads();
    {
        std::lock_guard lock(u.mutex);
        --u.running;
    }
    u.idle.notify_all();
}

}  // namespace

bool is_scheduled(const Note& note) { return note.time.has_value() || note.rrule.has_value(); }

void push_after_write(const std::optional<CalendarConfig>& calendar, const Note& note) {
    if (!calendar || !calendar->enabled || !is_scheduled(note)) return;
    spawn_calendar_push(note, CalendarConfig{true, calendar->url, calendar->username, calendar->password});
}

void spawn_calendar_push(Note note, CalendarConfig calendar) {
    {
        std::lock_guard lock(uploads().mutex);
        ++uploads().running;
    }
    try {
        std::thread([note = std::move(note), calendar = std::move(calendar)]() mutable {
            run_calendar_push(std::move(note), std::move(calendar));
            upload_ended();
        }).detach();
    } catch (const std::system_error& error) {
        upload_ended();
        log::warn(log_target, "CalDAV: failed to start the upload thread: {}", error.what());
    }
}

void run_calendar_push(Note note, CalendarConfig calendar) {
    const CalDavClient client = CalDavClient::make(std::move(calendar));
    const Result<std::string> uid = client.push_note(note);
    if (uid) log::info(log_target, "CalDAV: pushed note {} as {}", note.id, *uid);
    else log::warn(log_target, "CalDAV: push failed for note {}: {}", note.id, uid.error().message());
}

bool wait_for_calendar_pushes(std::chrono::milliseconds limit) {
    Uploads& u = uploads();
    std::unique_lock lock(u.mutex);
    return u.idle.wait_for(lock, limit, [&u] { return u.running == 0; });
}

int finish_calendar_pushes(int exit_status, std::chrono::milliseconds limit) {
    if (wait_for_calendar_pushes(limit)) return exit_status;
    // Running static destructors under a thread still inside libcurl is not safe, so
    // the process ends here, as it would have a moment later.
    std::fflush(nullptr);
    std::_Exit(exit_status);
}

}  // namespace quillet
