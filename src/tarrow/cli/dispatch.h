// The in-process dispatcher: runs one command line of the program inside the running
// process and returns its exit code instead of ending the process. The interactive shell
// runs every line through it, the dashboard runs `execute` through it, and completion uses
// its silent walk down the command tree.
//
// It turns every way a command can end into an int, printing on stderr what the process
// would have printed on its way out, and makes the caller's project the default of every
// `--dir` (a typed one still wins; never for `init`) through the framework's default map.
// It keeps nothing between calls, takes no lock and runs the command on the caller's
// thread; a caller with a live display up closes it first.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/cmd.h"
#include "tarrow/cli/cli.h"

namespace tarrow::dispatch {

// The environment variable that asks for the full error report instead of one line.
inline constexpr std::string_view TRACEBACK_ENV_VAR = "TARROW_TRACEBACK";
// The option spelling that marks a command's project parameter.
inline constexpr std::string_view DIR_OPTION = "--dir";

// The hand-back map a caller may pass as the user object; declared with the command tree
// (cli::HandBack) so command bodies never depend on the dispatcher.
using HandBack = cli::HandBack;

struct Options {
    // The project folder that becomes the default of every `--dir`; none or empty: no
    // default.
    std::optional<std::string> project;
    // The group to run; nullptr: the program's root group.
    const cmd::Group* group = nullptr;
    // The user object given to every command of the invocation (a cli::HandBack), or
    // nullptr.
    std::any* obj = nullptr;
    // The streams; the dispatcher's own lines go to io.err.
    cmd::Io io = cmd::Io::standard();
    // The help width; default: the terminal's.
    std::optional<int> width;
};

// Runs one already split command line (without the program name) and returns its exit
// code. Never lets a failure out and never ends the process.
int dispatch(const std::vector<std::string>& argv, const Options& options = {});

// The words of `tokens` that name commands, as typed, and the deepest command reached;
// nullopt when the first word names no command. Silent: prints nothing, reads nothing
// but the tree, so completion may call it on a keystroke from any thread.
std::optional<std::pair<std::vector<std::string>, const cmd::Command*>> resolve_path(
    const cmd::Group& group, const std::vector<std::string>& tokens);

// The command's project parameter: the first whose spellings include DIR_OPTION.
const cmd::Param* dir_param(const cmd::Command& command);

// The default map that makes `project` the `--dir` default of the command `tokens`
// names; empty when there is no project, no command, no `--dir`, or the command is init.
cmd::DefaultMap build_default_map(const cmd::Group& group, const std::vector<std::string>& tokens,
                                  std::string_view project);

// Whether TARROW_TRACEBACK asks for full error reports (read at each call).
bool traceback_enabled();

namespace detail {
// One line naming an error: its kind, ": " and the first line of its message, or the
// kind alone when the message is blank.
std::string one_line(std::string_view kind, std::string_view message);
}  // namespace detail

}  // namespace tarrow::dispatch
