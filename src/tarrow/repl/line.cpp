// One typed line: a builtin or a command through the dispatcher, the adoption of the
// folder `init` created, and the notes after a line (next-step hint, leaked log streams).
#include "support/errors.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/cli/dispatch.h"
#include "tarrow/repl/repl.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/ui/ui.h"

namespace tarrow::repl {

static_assert(STREAM_THREAD_NAME == cli_runs::LOG_STREAM_THREAD);

namespace {

// Runs a builtin. Only the loop may end the shell: a builtin that fails in a way it does
// not report itself (a removed working folder, a folder it may not examine, a link loop)
// gives one error line and 1, and an interrupt while it runs gives 130, as a command's
// would through the dispatcher; a termination request passes on to the loop.
int run_builtin(detail::Builtin builtin, Session& session, const std::vector<std::string>& args) {
    try {
        return builtin(session, args);
    } catch (const support::Interrupted&) {
        if (support::interrupt::terminating())
            throw;  // SIGTERM or SIGHUP ends the shell, not just the line
        support::interrupt::clear();
        return 130;
    } catch (const support::WriteError&) {
        throw;  // our own output failing is the loop's business
    } catch (const std::exception& error) {
        const std::string message = support::text::strip(error.what());
        ui::error(message.empty() ? support::error_kind(error)
                                  : support::text::split_lines(message).front());
        return 1;
    }
}

}  // namespace

std::optional<int> run_line(std::string_view line, Session& session, const cmd::Group* group) {
    if (support::text::strip(line).empty())
        return std::nullopt;
    std::vector<std::string> tokens = tokenize(line);
    if (tokens.empty())
        return std::nullopt;
    if (detail::Builtin builtin = detail::find_builtin(tokens.front()))
        return run_builtin(builtin, session, {tokens.begin() + 1, tokens.end()});
    std::any handback = cli::HandBack{};
    dispatch::Options options;
    if (const std::optional<fs::path> project = session.project())
        options.project = project->string();
    options.group = group;
    options.obj = &handback;
    const int code = dispatch::dispatch(tokens, options);
    detail::adopt_new_project(session, code, std::any_cast<const cli::HandBack&>(handback));
    return code;
}

namespace detail {

void adopt_new_project(Session& session, int code, const cli::HandBack& handback) {
    if (code != 0)
        return;
    const auto it = handback.find("project");
    if (it == handback.end() || it->second.empty())
        return;
    const fs::path folder(it->second);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return;
    if (session.project() == folder)
        return;
    session.set_project(folder);
    ui::note("Project is now " + folder.string());
}

std::string command_word(std::string_view line) {
    const std::vector<std::string> words = support::text::split_whitespace(line);
    return words.empty() ? std::string() : strip_quotes(words.front());
}

}  // namespace detail

std::optional<std::string> suggest_next(std::string_view line, int code, const Session& session) {
    if (!session.hints)
        return std::nullopt;
    std::optional<std::string> step = next_step(detail::command_word(line), code);
    if (step)
        ui::note("next:  " + *step);
    return step;
}

int leaked_streamers() {
    return cli_runs::live_log_streams();
}

int report_leaked_streamers(int reported, int alive) {
    if (alive != 0 && alive != reported)
        ui::note(std::to_string(alive) +
                 " log stream(s) still attached in the background (muted; they end when the "
                 "shell does).");
    return alive;
}

}  // namespace tarrow::repl
