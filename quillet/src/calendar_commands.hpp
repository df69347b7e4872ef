#pragma once
// What the calendar commands share with their tests.

#include <quillet/note.hpp>

#include <functional>
#include <vector>

namespace quillet {

// The notes that have a time or a recurrence rule, in file order.
std::vector<std::reference_wrapper<const Note>> scheduled_notes(const std::vector<Note>& notes);

}  // namespace quillet
