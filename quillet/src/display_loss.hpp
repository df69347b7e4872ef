#pragma once
// GDK ends the process with status 1, from inside the main loop, when its connection
// to the display fails: the compositor went away, or no file descriptor was left for a
// message that carries one (each capture waiting for the note file holds its record
// open). It says why only in a message of its own, which the log filters out.

namespace quillet {

// From now on such an end is reported in one line of the program's own, at ERROR
// level, just before the process goes.
void report_display_loss();

}  // namespace quillet
