// The folder cli/ is the command line: this tree (one tree_*.cpp per family of commands),
// start-up (startup.h) and the in-process dispatcher (dispatch.h).
//
// The command tree of tarrow: the root group with its help sections, retired command
// names and near-miss suggestions, the declarations of every command and group (names,
// arguments, options, defaults, help texts), the `repl` and `ui` launchers, and the names
// of the command bodies the tree binds.
//
// The tree is built once, on the first call of root(), and never changed afterwards, so
// the shell, completion and the dashboard may read it from any thread. This module owns
// the declarations; what a command does belongs to the module that implements its body
// (the project and run commands, the account, dataset and runtime commands, completion).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/cmd.h"

namespace tarrow::cli {

// Exit statuses of a command. (The failure status is EXIT_FAILED because <cstdlib>
// already claims the name EXIT_FAILURE as a macro.)
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_TIMEOUT = 124;
// Bare tarrow off a terminal, and the dashboard without a terminal.
inline constexpr int EXIT_NO_TERMINAL = 2;

// The settings key under which the quota snapshot is remembered in config.json.
inline constexpr std::string_view QUOTA_CACHE_KEY = "quota";

// The hand-back map a caller may give a command line as its user object (held in a
// std::any): a command stores there what is not an exit code, e.g. `init` the folder it
// set up under "project". A body finds it with ctx.object<cli::HandBack>(), or nullptr
// when the caller gave none.
using HandBack = std::map<std::string, std::string>;

// Retired top-level command names and the commands that replaced them.
const std::map<std::string, std::string>& deprecated_command_aliases();

// Help sections of the root group: a label and the top-level names it claims, in order.
using Section = std::pair<std::string, std::vector<std::string>>;
const std::vector<Section>& command_sections_table();
// The section that also takes every name no section claims.
inline constexpr std::string_view OTHER_SECTION = "Other";

// The smallest similarity ratio (inclusive) at which a mistyped name earns a suggestion.
inline constexpr double SUGGESTION_CUTOFF = 0.6;

// The help text of `auth --session-ttl`, naming the sign-in cache's default lifetime.
std::string session_ttl_help();

// The root group of the program, built on first use (start-up must have run).
const cmd::Group& root();
// The same group, shared: for a thread that may still read it while the program ends.
std::shared_ptr<const cmd::Group> shared_root();

// The current name of a retired command name, silently; nullopt for any other text.
std::optional<std::string> resolve_alias(std::string_view cmd_name);

// The given names grouped into the help sections: every name exactly once, empty
// sections dropped, unclaimed names under OTHER_SECTION.
std::vector<Section> command_sections(const std::vector<std::string>& names);

// The one candidate `name` was most likely meant to be: the highest similarity ratio of
// at least SUGGESTION_CUTOFF, ties going to the candidate that sorts last; nullopt when
// none qualifies.
std::optional<std::string> suggest_command(std::string_view name,
                                           const std::vector<std::string>& candidates);

// "No such command 'x'." with "  Did you mean 'y'?" when a suggestion is given.
std::string no_such_command_message(std::string_view name, std::string_view suggestion = {});

// The root group's class: commands listed in help sections, retired names that still
// resolve (with a notice on stderr), a usage error naming the likely command for a near
// miss, and the failures any command may meet that the user must act on shown as the
// program shows its own.
class AliasedGroup : public cmd::Group {
  public:
    using cmd::Group::Group;

    // Runs the command line. A wait for a store lock that reached its end (another tarrow
    // holding the store) ends the command as a failure the user must act on: an error line
    // and status 1, from a one-shot command and a shell line alike.
    void invoke(cmd::Context& ctx) const override;
    const cmd::Command* get_command(cmd::Context& ctx, std::string_view name) const override;
    void format_commands(cmd::Context& ctx, cmd::HelpFormatter& f) const override;
    cmd::Resolution resolve_command(cmd::Context& ctx,
                                    const std::vector<std::string>& args) const override;

    // The command `args[0]` was most likely meant to be, when it is a near miss.
    std::optional<std::string> suggestion_for(const cmd::Context& ctx,
                                              const std::vector<std::string>& args) const;
};

// ---- command bodies ---------------------------------------------------------------------
// The functions the tree binds, each reading its parameters from the context by the
// parameter names of its declaration. Each returns to end with status 0 or throws
// support::ProcessExit.

// Launchers.
void root_callback(cmd::Context& ctx);
void repl_cmd(cmd::Context& ctx);
void ui_cmd(cmd::Context& ctx);

// Project and run commands.
void init(cmd::Context& ctx);
void push(cmd::Context& ctx);
void status(cmd::Context& ctx);
void watch(cmd::Context& ctx);
void logs(cmd::Context& ctx);
void pull(cmd::Context& ctx);
void run(cmd::Context& ctx);
void convert(cmd::Context& ctx);
void execute(cmd::Context& ctx);

// Account, storage, dataset and runtime commands.
void auth(cmd::Context& ctx);
void whoami(cmd::Context& ctx);
void notebooks_cmd(cmd::Context& ctx);
void quota(cmd::Context& ctx);
void paths_show(cmd::Context& ctx);
void paths_set(cmd::Context& ctx);
void paths_unset(cmd::Context& ctx);
void paths_reset(cmd::Context& ctx);
void dataset_search(cmd::Context& ctx);
void dataset_list(cmd::Context& ctx);
void dataset_files(cmd::Context& ctx);
void dataset_pull(cmd::Context& ctx);
void dataset_remove(cmd::Context& ctx);
void dataset_upload(cmd::Context& ctx);
void dataset_attach(cmd::Context& ctx);
void dataset_detach(cmd::Context& ctx);
void dataset_sources(cmd::Context& ctx);
void dataset_uploads(cmd::Context& ctx);
void runtime_list(cmd::Context& ctx);
void runtime_use(cmd::Context& ctx);
void runtime_add(cmd::Context& ctx);
void runtime_remove(cmd::Context& ctx);
void runtime_show(cmd::Context& ctx);

// The hidden command that lists every command for tools.
void commands_cmd(cmd::Context& ctx);

namespace detail {

// A command's short help for the root group's list, fitted to `limit` columns, with the
// deprecation marker exactly once.
std::string short_help(const cmd::Command& command, std::size_t limit);

// Adds the deprecation marker to a short help unless it already speaks of deprecation.
// The command is deprecated when `deprecated` is set or `message` is not empty.
std::string mark_deprecated(std::string_view text, bool deprecated, std::string_view message);

// Whether the interactive shell can run here: TARROW_NO_REPL unset or falsey, TERM not
// "dumb", stdin and stdout terminals. Read afresh at every call.
bool interactive_ok();

// Builds the tree (root() keeps the one the program uses).
std::unique_ptr<AliasedGroup> build_tree();

// The project folder option `--dir` (parameter `folder`, default "." shown) of a command
// that works on an existing project; the dispatcher finds it by its spelling.
cmd::Param project_dir(std::string help = {});

// Declarations of the parts of the tree, registered on the root in the tree's order.
void add_launchers(cmd::Group& root);
void add_account_commands(cmd::Group& root);      // auth, whoami, commands, paths
cmd::Group& add_dataset_group(cmd::Group& root);  // dataset with its first leaves
void add_notebooks_command(cmd::Group& root);
void add_project_commands(cmd::Group& root);  // init .. convert
void add_runtime_group(cmd::Group& root);
void add_execute_command(cmd::Group& root);
void add_quota_command(cmd::Group& root);
void add_late_dataset_leaves(cmd::Group& dataset);  // upload .. uploads

}  // namespace detail
}  // namespace tarrow::cli
