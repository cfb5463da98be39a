#include "tarrow/main.h"

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "support/detached.h"
#include "support/errors.h"
#include "support/notices.h"
#include "support/sync.h"
#include "tarrow/cli/cli.h"
#include "tarrow/cli/startup.h"
#include "tarrow/ui/ui.h"

namespace tarrow {

void main(int argc, char** argv) {
    // First of all, before anything opens a file: closed standard descriptors and the
    // signals that would kill a write half-way.
    startup::prepare_process();
    // Ctrl-C becomes a flag that commands notice (and the framework turns into its abort)
    // instead of killing the process in the middle of a write.
    support::interrupt::install();
    // What the lower layers go on without (a lock file, the sign-in cache) is said as a
    // warning, once.
    support::notices::set_sink([](const std::string& text) { ui::warn(text); });
    // A wait that lasts (a store lock another process holds) is said on standard error, so
    // it never mixes with what a command writes for a pipe.
    support::notices::set_wait_sink([](const std::string& text) { ui::note(text); });
    try {
        startup::run();
    } catch (const support::Interrupted&) {
        // Ctrl-C during start-up ends the program, as a shell expects of an interrupt.
        support::detached::end_process(
            support::interrupt::terminating() ? 128 + support::interrupt::signal_number() : 130);
    }
    const cmd::Group& root = cli::root();

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    cmd::RunOptions options;
    // The process's streams with their terminal flags: colour reaches a terminal only, and
    // a secret typed at a hidden prompt is not echoed.
    options.io = cmd::Io::standard();
    // Usage lines name the program as it was started; the version line always says tarrow.
    options.prog_name = argc > 0 && argv[0] && *argv[0]
                            ? std::filesystem::path(argv[0]).filename().string()
                            : std::string("tarrow");
    // In JSON mode stdout holds the envelope alone, even when stderr fails.
    options.out_holds_data = [] { return ui::is_json(); };
    // SIGTERM or SIGHUP ended the command after its clean-ups, or the command failed on a
    // terminal that hung up under it, its SIGHUP perhaps not come yet: the process ends as a
    // shell expects of the signal (143, 129). Work that was done ends with 0 all the same.
    const int status = support::interrupt::ending_status(cmd::main_status(root, args, options));
    // A detached thread may still be running or ending (a log stream blocked in a read,
    // the shell's quota refresher in a request, a completion lookup stuck on a file that
    // never answers, a dashboard's poller): once one was started, the process ends at
    // once, its libraries and static objects left standing.
    support::detached::end_process(status);
}

}  // namespace tarrow
