#include "tarrow/cli/dispatch.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <set>

#include "support/errors.h"
#include "support/files.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/cli/cli.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"

namespace tarrow::dispatch {

namespace {

// Canonical command paths that never take the project as their `--dir` default.
const std::set<std::string>& no_inherit() {
    static const std::set<std::string> paths{"init"};
    return paths;
}

// Writes one line to stderr; its text may quote the service or a file.
void print_line(const cmd::Io& io, std::string_view text) {
    io.report_err(std::string(text) + "\n");
}

// An abort caused by Ctrl-C, or raised while a Ctrl-C was being handled (a command that
// caught the interrupt and then aborted), is the user's interrupt: 130, nothing printed.
bool interrupted_abort(cmd::AbortCause cause) {
    return cause == cmd::AbortCause::Interrupt || support::interrupt::pending();
}

// What the process would have printed for an unexpected error: one line and a hint, or
// with TARROW_TRACEBACK on the whole report.
void report_error(const cmd::Io& io, std::string_view kind, std::string_view message) {
    if (traceback_enabled()) {
        // The whole message, every line of it; C++ keeps no record of where it was raised.
        const std::string text = support::text::strip(message);
        print_line(io, text.empty() ? std::string(kind) : std::string(kind) + ": " + text);
        return;
    }
    print_line(io, detail::one_line(kind, message));
    print_line(io, "Set " + std::string(TRACEBACK_ENV_VAR) + "=1 for the full traceback.");
}

}  // namespace

std::optional<std::pair<std::vector<std::string>, const cmd::Command*>> resolve_path(
    const cmd::Group& group, const std::vector<std::string>& tokens) {
    std::vector<std::string> path;
    const cmd::Command* current = &group;
    for (const auto& word : tokens) {
        if (!word.empty() && word.front() == '-') {
            break;
        }
        const cmd::Group* node = current->as_group();
        if (!node || node->commands().empty()) {
            break;
        }
        // The group's own lookup would print the retired-name notice: the walk is silent.
        const cmd::Command* next = node->find(word);
        if (!next) {
            auto current_name = cli::resolve_alias(word);
            if (!current_name) {
                break;
            }
            next = node->find(*current_name);
            if (!next) {
                break;
            }
        }
        path.push_back(word);
        current = next;
    }
    if (path.empty()) {
        return std::nullopt;
    }
    return std::make_pair(std::move(path), current);
}

const cmd::Param* dir_param(const cmd::Command& command) {
    for (const auto& param : command.params()) {
        const auto& opts = param.opts();
        if (std::find(opts.begin(), opts.end(), DIR_OPTION) != opts.end()) {
            return &param;
        }
    }
    return nullptr;
}

cmd::DefaultMap build_default_map(const cmd::Group& group, const std::vector<std::string>& tokens,
                                  std::string_view project) {
    if (project.empty()) {
        return {};
    }
    auto resolved = resolve_path(group, tokens);
    if (!resolved) {
        return {};
    }
    const auto& [path, leaf] = *resolved;
    std::string canonical;
    for (const auto& name : path) {
        if (!canonical.empty()) {
            canonical += ' ';
        }
        canonical += cli::resolve_alias(name).value_or(name);
    }
    if (no_inherit().count(canonical)) {
        return {};
    }
    const cmd::Param* param = dir_param(*leaf);
    if (!param || param->get_name().empty()) {
        return {};
    }
    // Keyed by the parameter's name (the framework looks defaults up by name, never by
    // spelling) and by the command names as typed (a retired name stays as typed).
    cmd::DefaultMap map;
    map.set(param->get_name(), cmd::Value(std::string(project)));
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        cmd::DefaultMap outer;
        outer.set_child(*it, std::move(map));
        map = std::move(outer);
    }
    return map;
}

bool traceback_enabled() {
    static const std::set<std::string> off{"", "0", "false", "no", "off"};
    const auto value = support::files::getenv_opt(std::string(TRACEBACK_ENV_VAR).c_str());
    return !off.count(support::text::to_lower(support::text::strip(value.value_or(""))));
}

namespace detail {

std::string one_line(std::string_view kind, std::string_view message) {
    const std::string text = support::text::strip(message);
    if (text.empty()) {
        return std::string(kind);
    }
    const auto lines = support::text::split_lines(text);
    return std::string(kind) + ": " + support::text::strip(lines.empty() ? "" : lines.front());
}

}  // namespace detail

namespace {

// Runs the line and turns its ending into an exit code; a failed write passes up.
int run_line(const std::vector<std::string>& argv, const Options& options) {
    const cmd::Io& io = options.io;
    try {
        const cmd::Group& group = options.group ? *options.group : cli::root();
        const std::vector<std::string> words(argv.begin(), argv.end());
        const cmd::DefaultMap defaults =
            build_default_map(group, words, options.project.value_or(""));
        cmd::RunOptions run;
        run.prog_name = std::string(identity::CLI_COMMAND);
        run.default_map = defaults.empty() ? nullptr : &defaults;
        run.obj = options.obj;
        run.io = io;
        // JSON mode switched on by an earlier line keeps this line's questions off stdout.
        run.io.prompt_to_err = io.prompt_to_err || ui::is_json();
        run.width = options.width;
        const cmd::Outcome outcome = cmd::run(group, words, run);
        switch (outcome.ending) {
            case cmd::Ending::Returned:
            case cmd::Ending::HelpShown:
            case cmd::Ending::VersionShown:
                return 0;
            case cmd::Ending::Exit:
                return outcome.exit_code;
            case cmd::Ending::Abort:
                if (interrupted_abort(outcome.abort_cause)) {
                    return 130;
                }
                print_line(io, "Aborted.");
                return 1;
            case cmd::Ending::UsageError:
            case cmd::Ending::NoArgsHelp:
                outcome.show(io);
                io.err_stream().flush();
                return outcome.exit_code;
        }
        return outcome.exit_code;
    } catch (const support::ProcessExit& exit) {
        if (exit.has_message()) {
            print_line(io, exit.message());
        }
        return exit.status();
    } catch (const cmd::Abort& abort) {
        if (interrupted_abort(abort.cause())) {
            return 130;
        }
        print_line(io, "Aborted.");
        return 1;
    } catch (const cmd::UsageError& error) {
        print_line(io, "Error: " + error.message());
        return error.exit_code();
    } catch (const support::Interrupted&) {
        return 130;
    } catch (const support::WriteError&) {
        throw;
    } catch (const std::exception& error) {
        report_error(io, support::error_kind(error), error.what());
        return 1;
    } catch (...) {
        report_error(io, "Error", "");
        return 1;
    }
}

}  // namespace

int dispatch(const std::vector<std::string>& argv, const Options& options) {
    const cmd::Io& io = options.io;
    int code = 1;
    try {
        ui::start_command();
        code = run_line(argv, options);
        io.check_written();
    } catch (const support::WriteError& error) {
        // In JSON mode stdout holds the envelopes alone, even when stderr fails.
        cmd::Io report = io;
        report.prompt_to_err = io.prompt_to_err || ui::is_json();
        report.report_write_failure(error);
        code = 1;
    } catch (...) {
        // Reporting the ending failed in some other way: the line still ends with 1.
        code = 1;
    }
    if (code == 130 && !support::interrupt::terminating()) {
        // Ctrl-C ended this line; the caller's next line must not end at once. A termination
        // request stays pending: it ends the caller too, once this line has cleaned up.
        support::interrupt::clear();
    }
    return code;
}

}  // namespace tarrow::dispatch
