#include "display_loss.hpp"

#include "save_pipeline.hpp"

#include <quillet/log.hpp>

#include <string_view>

namespace quillet {
namespace {

// The messages after which GDK's Wayland back end ends the process.
bool ends_the_process(std::string_view message) {
    return message.starts_with("Error flushing display: ") || message.starts_with("Error reading events from display: ") ||
           message.starts_with("Lost connection to Wayland compositor") ||
           (message.starts_with("Error ") && message.ends_with(" dispatching to Wayland display."));
}

void on_glib_message(log::Level, std::string_view domain, std::string_view message) {
    if (domain != "Gdk" || !ends_the_process(message)) return;
    // Only the records tell what was accepted; they stay, and the next start stores them.
    if (saves_pending())
        log::error("quillet",
                   "lost the display ({}): GTK ends the process with status 1; the captures not yet stored stay "
                   "pending for the next start",
                   message);
    else log::error("quillet", "lost the display ({}): GTK ends the process with status 1", message);
}

}  // namespace

void report_display_loss() { log::watch_glib_messages(on_glib_message); }

}  // namespace quillet
