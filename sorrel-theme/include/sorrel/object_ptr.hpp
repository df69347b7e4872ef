#pragma once
// Owning pointer for one reference of a GObject.

#include <glib-object.h>

#include <memory>

namespace sorrel {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

}  // namespace sorrel
