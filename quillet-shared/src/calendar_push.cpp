#include <quillet/calendar_push.hpp>

#include <quillet/caldav.hpp>
#include <quillet/log.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace quillet {
namespace {

constexpr std::string_view log_target = "quillet_shared::store";

// The notes whose upload threads are still running, for the wait before the process
// exits. Never destroyed: a thread cut off at exit may still touch it while statics go.
struct Uploads {
    std::mutex mutex;
    std::condition_variable idle;
    std::multiset<std::string> running;  // note identifiers, one per thread
    bool exiting = false;  // the wait ran out; the process is ending
};

Uploads& uploads() {
    static Uploads* const tracked = new Uploads;
    return *tracked;
}

void upload_started(const std::string& id) {
    std::lock_guard lock(uploads().mutex);
    uploads().running.insert(id);
}

void upload_ended(const std::string& id) {
    Uploads& u = uploads();
    {
        std::lock_guard lock(u.mutex);
        u.running.erase(u.running.find(id));
    }
    u.idle.notify_all();
}

// Waits, under `lock` on the uploads' mutex, until none is running or `limit` passed.
bool none_running_within(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
    Uploads& u = uploads();
    return u.idle.wait_for(lock, limit, [&u] { return u.running.empty(); });
}

// How often the exit wait looks at its flag: a signal handler can set it, but cannot
// wake the wait.
constexpr std::chrono::milliseconds cut_short_interval{20};

// Waits like `none_running_within`, also ending once `*cut_short` is set (logged);
// true when uploads are still running then.
bool waited_out(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                const std::atomic<bool>* cut_short) {
    if (!cut_short) return !none_running_within(lock, limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (none_running_within(lock, std::clamp(left, std::chrono::milliseconds(0), cut_short_interval))) return false;
        if (left <= cut_short_interval) return true;
        if (cut_short->load()) {
            log::info(log_target, "CalDAV: no longer waiting for uploads: the process was asked to end");
            return true;
        }
    }
}

}  // namespace

bool is_scheduled(const Note& note) { return note.time.has_value() || note.rrule.has_value(); }

void push_after_write(const std::optional<CalendarConfig>& calendar, const Note& note) {
    if (!calendar || !calendar->enabled || !is_scheduled(note)) return;
    spawn_calendar_push(note, CalendarConfig{true, calendar->url, calendar->username, calendar->password});
}

void spawn_calendar_push(Note note, CalendarConfig calendar) {
    const std::string id = note.id;
    upload_started(id);
    try {
        std::thread([id, note = std::move(note), calendar = std::move(calendar)]() mutable {
            run_calendar_push(std::move(note), std::move(calendar));
            upload_ended(id);
        }).detach();
    } catch (const std::system_error& error) {
        upload_ended(id);
        log::warn(log_target, "CalDAV: failed to start the upload thread: {}", error.what());
    }
}

void run_calendar_push(Note note, CalendarConfig calendar) {
    const Result<std::string> uid = CalDavClient::make(std::move(calendar)).push_note(note);
    // Once the exit wait has given up, its warning stands for this upload.
    std::lock_guard lock(uploads().mutex);
    if (uploads().exiting) return;
    if (uid) log::info(log_target, "CalDAV: pushed note {} as {}", note.id, *uid);
    else log::warn(log_target, "CalDAV: push failed for note {}: {}", note.id, uid.error().message());
}

bool wait_for_calendar_pushes(std::chrono::milliseconds limit) {
    std::unique_lock lock(uploads().mutex);
    return none_running_within(lock, limit);
}

int finish_calendar_pushes(int exit_status, std::chrono::milliseconds limit, const std::atomic<bool>* cut_short) {
    Uploads& u = uploads();
    std::unique_lock lock(u.mutex);
    if (!waited_out(lock, limit, cut_short)) return exit_status;
    u.exiting = true;
    for (const std::string& id : u.running)
        log::warn(log_target, "CalDAV: push failed for note {}: upload cut off when the process ended", id);
    // Running static destructors under a thread still inside libcurl is not safe, so
    // the process ends here, as it would have a moment later.
    std::fflush(nullptr);
    std::_Exit(exit_status);
}

}  // namespace quillet
