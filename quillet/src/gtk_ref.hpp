#pragma once
// Small owning helpers for GTK's C objects and signal handler states.

#include <gtk/gtk.h>

#include <utility>

namespace quillet {

// One strong reference to a GObject; copying takes another. Not for the state of a
// handler on a widget that the referenced object contains (a window and the widgets in
// it): the container would then keep itself alive, and closing a window frees nothing.
// Such a state points at the widgets without owning them.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {
        if (object_) g_object_ref(object_);
    }
    Ref(const Ref& other) : Ref(other.object_) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) g_object_unref(object_);
    }
    T* get() const { return object_; }

private:
    T* object_ = nullptr;
};

// Connects `handler` with a heap copy of `state`, owned by the connection: GTK frees it
// when it drops the connection (when the widget is destroyed).
template <class State>
gulong connect_with_state(gpointer instance, const char* signal, GCallback handler, State state) {
    return g_signal_connect_data(
        instance, signal, handler, new State(std::move(state)),
        [](gpointer data, GClosure*) { delete static_cast<State*>(data); }, GConnectFlags(0));
}

}  // namespace quillet
