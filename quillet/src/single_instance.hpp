#pragma once
// quillet's two GTK applications are single-instance per session bus. A later launch
// does not just activate the running process, which would know nothing of it: it hands
// its own launch to the running one as a named application action with a parameter.

#include "gtk_ref.hpp"

#include <quillet/error.hpp>

#include <gtk/gtk.h>

#include <functional>
#include <utility>

namespace quillet {

// Connects GTK to the display, as the application's start-up would, but fails with
// "cannot open display" where GTK would end the process from inside the run, before
// the exit wait and with its own message filtered out of the log.
Status open_display();

// Adds the action `name` with a parameter of `parameter_type` to `app`, its "activate"
// connected to `handler` (GSimpleAction*, GVariant* parameter, State*) with `state`
// owned by the connection. Must come before the application registers. The state
// holds the application, if at all, without a reference: the action lives in it.
template <class State>
void add_launch_action(GApplication* app, const char* name, const char* parameter_type, GCallback handler,
                       State state) {
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE(parameter_type));
    connect_with_state(action, "activate", handler, std::move(state));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
}

// Makes the application afresh (the same identifier, handlers and actions); the
// caller's reference is taken over.
using AppMaker = std::function<GApplication*()>;
// Makes the launch handed to a running instance (a floating reference is taken).
using LaunchMaker = std::function<GVariant*()>;

// Registers an application from `make_app` on the session bus. The first instance runs
// it (its "activate" serves its own launch) and gives the run's status. A later one
// activates the action `action` of the running instance with the launch, made only
// then, and waits for the answer; when the running one is ending (its action removed)
// or ended before it served the launch, it registers afresh and tries again, so that
// the launch is served by a process either way, and gives 0. A registration that fails
// is the error, and so is a launch that no instance took within 3 s (one frozen, one
// ending that keeps its name), "no instance took the launch within 3 s" with the
// reason as its cause.
Result<int> run_single_instance(const AppMaker& make_app, const char* action, const LaunchMaker& make_launch);

// For an instance that ends while it is still busy: it serves no later launch (the
// action `action` is removed, so an activation is refused) and lets its name go at
// once, so that the next launch becomes the first instance and serves itself rather
// than waiting for this end.
void stop_serving_launches(GApplication* app, const char* action);

}  // namespace quillet
