// Commands whose modules have not landed yet. Each ends with an error that says so;
// the module that builds a command removes its entry here.
#include "commands.hpp"

namespace quillet {

Status cmd_fire(const std::string&, const Config&) { return fail("the `fire` command is not built yet"); }
Status run_capture_app(std::optional<std::string>, bool, std::shared_ptr<const Config>) {
    return fail("the capture popup is not built yet");
}

}  // namespace quillet
