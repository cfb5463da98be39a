// The dashboard's entry and main loop: the refusals, the shared state and its workers, the
// full-screen view with its key reader, a new frame every TICK, and `x` running `execute`
// on the plain terminal in between two showings.
//
// The terminal is given back on every way out: the key reader (cbreak mode) and the live
// display (alternate screen, hidden cursor) are scoped, and closed in that order whether
// the loop returns, raises, or meets Ctrl-C, SIGTERM or SIGHUP (all three reach the loop
// through the interrupt bridge; the handlers only set a flag and wake it).
// support/terminal_rescue covers the ends that skip every scope, and Ctrl-Z.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "support/sync.h"
#include "support/text.h"
#include "tarrow/cli/cli.h"
#include "tarrow/cli/dispatch.h"
#include "tarrow/dashboard/dashboard.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"
#include "term/console.h"
#include "term/keyboard.h"
#include "term/screen.h"

namespace tarrow::dashboard {

namespace {

using Seconds = std::chrono::duration<double>;

// The view's frames: drawn at whatever size the terminal has when the display paints.
// The snapshot holds as many log lines as the screen shows now (a larger screen by the
// time of painting gets the rest with the next frame).
term::Drawing frame_of(const term::Console& screen, DashboardState& state) {
    const std::size_t rows = screen.size().second;
    auto snap = std::make_shared<const Snapshot>(
        state.snapshot(static_cast<std::size_t>(log_height(rows))));
    return
        [snap](std::size_t width, std::size_t height) { return draw_frame(*snap, width, height); };
}

// Runs the view until the user quits (none) or asks for an action.
std::optional<Action> show(term::Console& screen, DashboardState& state) {
    // The key reader's cbreak mode drops what was typed before the view opened, so it
    // starts before the first frame is shown: a key pressed once the view is visible is
    // never dropped. It still closes before the display does.
    std::optional<term::Live> live;
    term::KeyReader keys(STDIN_FILENO, std::string(KEYS_THREAD_NAME));
    live.emplace(screen, frame_of(screen, state), 1.0 / TICK);
    for (;;) {
        support::interrupt::raise_if_pending();
        if (state.stopping())
            return std::nullopt;
        for (const term::Key& key : keys.take())
            handle_key(key_text(key), state);
        if (keys.ended()) {
            // End of input (the terminal hung up): nobody can type q any more.
            state.quit();
            return std::nullopt;
        }
        if (auto action = state.take_request())
            return action;
        if (state.stopping())
            return std::nullopt;
        live->update(frame_of(screen, state));
        support::interrupt::sleep_for(Seconds(TICK));
    }
}

// Reads one line from standard input; false at end of input or on Ctrl-C.
bool wait_for_enter() {
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n')
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR && !support::interrupt::pending())
            continue;
        return false;
    }
}

void say_prompt(std::string_view text) {
    ui::detail::write_human(text, true);
}

// Ends a quit caused by a signal: a Ctrl-C is the user's quit and is consumed; SIGTERM
// and SIGHUP stay pending so that whoever opened the dashboard ends too.
void consume_interrupt() {
    if (support::interrupt::signal_number() == SIGINT)
        support::interrupt::clear();
}

}  // namespace

namespace detail {

void run_execute(DashboardState& state, const std::function<int()>& execute,
                 const std::function<bool()>& enter) {
    const std::optional<fs::path>& project = state.project();
    ui::header(std::string(identity::CLI_COMMAND) + " execute");
    std::error_code ec;
    ui::dim("in " + (project ? project->string() : fs::current_path(ec).string()));
    const int code = execute();
    // SIGTERM or SIGHUP while execute ran: execute has put everything back, and the
    // dashboard ends too instead of waiting at the prompt for a key that will not come.
    if (support::interrupt::terminating())
        throw support::Interrupted{};
    // Ctrl-C leaves the terminal's "^C" echo where the note would begin.
    ui::fresh_row();
    if (code != 0)
        ui::note("exit " + std::to_string(code));
    // A new run of the attached notebook begins a new log: attaching again empties the
    // pane and makes the streamer start from the first line, where it would otherwise skip
    // as many lines of the new run as the old one had printed.
    const auto [attached, generation] = state.attachment();
    (void)generation;
    if (attached && attached == project_ref(project))
        state.attach(attached);
    say_prompt("\nPress Enter to return to the dashboard… ");
    if (!enter()) {
        say_prompt("\n");
        consume_interrupt();
        state.quit();
    }
    state.request_refresh();
}

void report_stop(const std::exception& error) {
    const std::string kind = support::error_kind(error);
    if (dispatch::traceback_enabled()) {
        const std::string text = support::text::strip(error.what());
        ui::error("The dashboard stopped: " + (text.empty() ? kind : kind + ": " + text));
        return;
    }
    ui::error("The dashboard stopped: " + brief(error));
    ui::note("Set " + std::string(dispatch::TRACEBACK_ENV_VAR) + "=1 for the full traceback.");
}

}  // namespace detail

int run(const Opening& opening) {
    if (!ui::is_rich() || ui::console() == nullptr) {
        ui::error("The dashboard needs the styled terminal renderer, which this build leaves out.");
        ui::info("Build tarrow with  cmake -DTARROW_STYLED=ON  to have it.");
        return EXIT_FAILED;
    }
    if (!cli::detail::interactive_ok()) {
        ui::error("The dashboard needs a terminal — it paints a full screen.");
        ui::note(
            "It wants a terminal on stdin and stdout, TERM other than 'dumb', and "
            "TARROW_NO_REPL unset.");
        const std::string cmd(identity::CLI_COMMAND);
        ui::note("Without one:  " + cmd + " notebooks, " + cmd + " status, " + cmd + " logs");
        return EXIT_NO_TERMINAL;
    }
    std::optional<fs::path> folder =
        opening.project && !opening.project->empty() ? opening.project : opening.session_project;
    if (folder && folder->empty())
        folder.reset();
    auto state = std::make_shared<DashboardState>(folder, project_ref(folder));
    start_workers(state, opening.interval, opening.timings);

    // Frames go to the terminal on standard output itself, never through the console that
    // JSON mode points at standard error (which may be a pipe).
    term::Console screen(term::stream_target(STDOUT_FILENO));
    support::interrupt::Route hangup(SIGHUP);
    int code = EXIT_OK;
    try {
        while (!state->stopping()) {
            const std::optional<Action> action = show(screen, *state);
            if (action != Action::execute)
                break;
            detail::run_execute(
                *state,
                [&state] {
                    dispatch::Options options;
                    if (state->project())
                        options.project = state->project()->string();
                    return dispatch::dispatch({"execute"}, options);
                },
                wait_for_enter);
        }
    } catch (const support::Interrupted&) {
        consume_interrupt();
    } catch (const support::ProcessExit&) {
        state->quit();
        throw;
    } catch (const std::exception& error) {
        detail::report_stop(error);
        code = EXIT_FAILED;
    }
    state->quit();
    // A termination request ends whoever opened the dashboard with the status a shell
    // expects of the signal, never with success.
    if (support::interrupt::terminating())
        return 128 + support::interrupt::signal_number();
    // A view whose keyboard ended because its terminal went away (the window closed) ends
    // as that hang-up, whether or not a SIGHUP follows.
    if (code == EXIT_OK && support::interrupt::terminal_hung_up())
        return 128 + SIGHUP;
    return code;
}

}  // namespace tarrow::dashboard
