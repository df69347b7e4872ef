#pragma once
// What happens to a submitted line after the popup has closed: classify, store,
// schedule. Every failure is logged; nothing is shown.

#include "pending_captures.hpp"

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <optional>

namespace quillet {

// True when the note file holds the note afterwards. With `ending` set, the language
// model is not asked while it is true, and a request in flight is given up once it
// turns true. With `overdue` set, a wait for another process's lock on the note file is
// given up once it turns true, and the note is not stored. `kept_pending` says that the
// capture's record stays when the note is not stored: a wait given up then loses
// nothing, the next start stores the note, and it is logged as such, not as a failure.
bool save_capture(const PendingCapture& capture, const std::atomic<bool>* ending = nullptr,
                  const std::atomic<bool>* overdue = nullptr, bool kept_pending = false);

// Runs `save_capture` on one worker thread, in the order of the calls, so that the main
// loop stays free: a slow model or language-model server must not keep the next launch
// from being served. `record` is removed once the note is stored; a `leftover` whose
// note the store already holds is not stored again, only its timer asked for again.
// Takes over one hold of `app`, given back on the main loop once the save has ended, so
// the application's run cannot end before its notes are stored.
void save_off_main_loop(PendingCapture capture, std::optional<PendingRecord> record, bool leftover,
                        GApplication* held_app);

// Stores what earlier processes left pending, in capture order, on the same worker and
// so before any save asked for after this call. Takes over one hold of `app` as above.
void store_leftovers_off_main_loop(std::shared_ptr<const Config> config, GApplication* held_app);

// Whether saves have been asked for and not yet ended.
bool saves_pending();

// The process is asked to end: the queued saves go on without the language model (a
// request in flight is given up at once), each logged as it ends.
void hurry_saves();
bool saves_hurried();
// Saves that have not started yet are left pending for the next start, and the one
// under way gives up a wait for the note file's lock. Safe from any thread.
void leave_unstarted_saves();

}  // namespace quillet
