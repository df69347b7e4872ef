#include "cli.hpp"
#include "commands.hpp"
#include "display_loss.hpp"
#include "process_end.hpp"

#include <quillet/calendar_push.hpp>
#include <quillet/config.hpp>
#include <quillet/log.hpp>

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

quillet::Status dispatch(const quillet::CliArgs& args, std::shared_ptr<const quillet::Config> config) {
    using quillet::Command;
    switch (quillet::choose_command(args)) {
        case Command::status: return quillet::cmd_status(*config);
        case Command::download_model: return quillet::cmd_download_model(*config);
        case Command::model_info: return quillet::cmd_model_info(*config);
        case Command::fire: return quillet::cmd_fire(*args.fire_id, *config);
        case Command::calendar_test: return quillet::cmd_calendar_test(*config);
        case Command::calendar_list_uid: return quillet::cmd_calendar_list_uid(*args.list_uid, *config);
        case Command::capture: return quillet::run_capture_app(args.type_name, args.no_classify, std::move(config));
    }
    return {};
}

// A launcher's signal state survives exec, and some (hotkey daemons among them) leave
// SIGCHLD ignored, so that the kernel reaps our children before we can learn how they
// ended, or signals blocked, so that no thread ever sees the SIGTERM, SIGINT or SIGHUP
// that ends the capture process politely. Nothing here wants a signal blocked at the
// start, so the whole mask goes; other ignored signals stay ignored (SIGHUP under nohup
// is the launcher's choice, and the capture process handles the ending signals
// itself). Done before any thread exists, so that every thread inherits it.
void start_from_known_signals() {
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Past a file-size limit a write must fail with EFBIG, not kill us between a short
    // write and the cut-back that keeps the note file whole.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    start_from_known_signals();
    if (!quillet::log::install(quillet::log::options_from_env())) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::abort();
    }
    quillet::report_display_loss();
    const auto args = quillet::parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr, "Error: %s\n", args.error().report(quillet::log::escape_controls).c_str());
        return 1;
    }
    auto config = quillet::Config::load();
    const quillet::Status result =
        config ? dispatch(*args, std::make_shared<const quillet::Config>(std::move(*config)))
               : quillet::Status(std::unexpected(config.error()));
    // Escaped as the log lines are: an id or a server's answer in the report must not
    // forge a line of its own under a timer's journal.
    if (!result) std::fprintf(stderr, "Error: %s\n", result.error().report(quillet::log::escape_controls).c_str());
    // Calendar uploads that the store started get up to 10 s in all to finish, less when
    // the process was asked to end.
    return quillet::finish_calendar_pushes(result ? 0 : 1, quillet::exit_wait_limit(std::chrono::seconds(10)),
                                           quillet::exit_wait_cut());
}
