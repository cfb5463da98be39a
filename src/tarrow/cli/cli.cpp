/*
 * Builds the program's command tree once and gives the root group its behaviour. Retired command
 * names are redirected with a warning, and a mistyped name fails early with a close-match
 * suggestion. Help groups commands under fixed section headings, and a lock wait that expires ends
 * the process with a failure status. With no subcommand, the root starts the interactive shell
 * when a terminal is usable. The tree is built on the first call to root() or shared_root(), and
 * both return the same object.
 */
#include "tarrow/cli/cli.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/errors.h"
#include "support/files.h"
#include "support/locks.h"
#include "support/text.h"
#include "tarrow/dashboard/dashboard.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/session.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli {

// Maps each retired command name to the current name it now runs as.
const std::map<std::string, std::string>& deprecated_command_aliases() {
    static const std::map<std::string, std::string> table{{"list", "notebooks"}};
    return table;
}

// Section order here is the order on the help page, and the names within a section keep this
// order.
const std::vector<Section>& command_sections_table() {
    static const std::vector<Section> table{
        {"Getting started", {"auth", "whoami", "init"}},
        {"Running", {"execute", "push", "watch", "status", "logs", "pull", "run"}},
        {"Datasets", {"dataset"}},
        {"Configuration", {"runtime", "paths"}},
        {"Other", {"notebooks", "quota", "convert", "repl", "ui"}},
    };
    return table;
}

std::string session_ttl_help() {
    return "How many days to remember a verified login (default: " +
           std::to_string(session::DEFAULT_TTL_DAYS) + ")";
}

std::optional<std::string> resolve_alias(std::string_view cmd_name) {
    const auto& table = deprecated_command_aliases();
    auto found = table.find(std::string(cmd_name));
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Places each available name in the first table section that lists it. Table names not in the list
// are skipped, and names the table does not list go to the other bucket in the given order.
// Sections left empty are dropped. For names {"run", "foo", "auth"} this gives Getting started
// [auth], Running [run] and Other [foo].
std::vector<Section> command_sections(const std::vector<std::string>& names) {
    std::vector<Section> buckets;
    for (const auto& section : command_sections_table()) {
        buckets.push_back({section.first, {}});
    }
    std::size_t other = buckets.size();
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        if (buckets[i].first == OTHER_SECTION) {
            other = i;
            break;
        }
    }
    // If no table section carries OTHER_SECTION's label, a bucket with it is added at the end, so
    // leftover names always have a home.
    if (other == buckets.size()) {
        buckets.push_back({std::string(OTHER_SECTION), {}});
    }
    const std::set<std::string> available(names.begin(), names.end());
    std::set<std::string> placed;
    const auto& table = command_sections_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (const auto& name : table[i].second) {
            if (available.count(name) && placed.insert(name).second) {
                buckets[i].second.push_back(name);
            }
        }
    }
    for (const auto& name : names) {
        if (placed.insert(name).second) {
            buckets[other].second.push_back(name);
        }
    }
    std::vector<Section> result;
    for (auto& bucket : buckets) {
        if (!bucket.second.empty()) {
            result.push_back(std::move(bucket));
        }
    }
    return result;
}

// Asks for at most one match at or above SUGGESTION_CUTOFF, and returns nothing when none
// qualifies.
std::optional<std::string> suggest_command(std::string_view name,
                                           const std::vector<std::string>& candidates) {
    auto matches = cmd::close_matches(name, candidates, 1, SUGGESTION_CUTOFF);
    if (matches.empty()) {
        return std::nullopt;
    }
    return matches.front();
}

// An empty suggestion leaves out the "Did you mean" sentence.
std::string no_such_command_message(std::string_view name, std::string_view suggestion) {
    std::string message = "No such command " + cmd::quote(name) + ".";
    if (!suggestion.empty()) {
        message += "  Did you mean " + cmd::quote(suggestion) + "?";
    }
    return message;
}

// ---- the root group's class ---------------------------------------------------------------

namespace {

// True for the Unicode letter categories (upper, lower, title, modifier, other) and the number
// categories (decimal, letter, other). Punctuation such as '-', symbols and marks give false.
bool letter_or_digit(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Only an expired lock wait is turned into a printed error and EXIT_FAILED; every other exception
// goes on up.
void AliasedGroup::invoke(cmd::Context& ctx) const {
    try {
        cmd::Group::invoke(ctx);
    } catch (const support::LockWaitExpired& expired) {
        // Its message names the lock file, what it guards, who holds it and what to do.
        ui::error(expired.what());
        throw support::ProcessExit(EXIT_FAILED);
    }
}

// Registered names are tried first, so a real command with a retired name's spelling would win.
// Each successful alias lookup writes the warning to stderr and returns the current command.
const cmd::Command* AliasedGroup::get_command(cmd::Context& ctx, std::string_view name) const {
    if (const cmd::Command* found = cmd::Group::get_command(ctx, name)) {
        return found;
    }
    // A miss is never an error here: completion and resilient parses ask too.
    auto replacement = resolve_alias(name);
    if (!replacement) {
        return nullptr;
    }
    const std::string word(identity::CLI_COMMAND);
    ctx.echo_err("DeprecationWarning: '" + word + " " + std::string(name) +
                 "' is deprecated and will be removed in a future release.  Use '" + word + " " +
                 *replacement + "' instead.\n");
    return cmd::Group::get_command(ctx, *replacement);
}

// Hidden commands are left out before sections are built. Names come from the registered list and
// never go through the alias lookup.
void AliasedGroup::format_commands(cmd::Context& ctx, cmd::HelpFormatter& f) const {
    std::vector<std::pair<std::string, const cmd::Command*>> shown;
    for (const auto& name : list_commands(ctx)) {
        // Registered names only, so no retired-name notice is written here.
        const cmd::Command* command = find(name);
        if (command && !command->is_hidden()) {
            shown.emplace_back(name, command);
        }
    }
    if (shown.empty()) {
        return;
    }
    std::size_t widest = 0;
    std::vector<std::string> names;
    for (const auto& [name, command] : shown) {
        widest = std::max(widest, cmd::visible_width(name));
        names.push_back(name);
    }
    // One width for every section, so the help texts start in one column down the page.
    const int room = f.width() - 6 - static_cast<int>(widest);
    const std::size_t limit = static_cast<std::size_t>(std::max(room, 1));
    for (const auto& [label, members] : command_sections(names)) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& name : members) {
            const cmd::Command* command = find(name);
            // Pads by visible width rather than byte count, so names with multi-byte characters
            // still line up.
            std::string cell = name + std::string(widest - cmd::visible_width(name), ' ');
            rows.emplace_back(std::move(cell), detail::short_help(*command, limit));
        }
        // The returned section object is kept alive while the rows are written under its heading.
        auto section = f.section(label);
        f.write_dl(rows);
    }
}

// Gives nothing when there are no arguments, during resilient parsing, or when the first word is
// an existing command or a retired name. Invalid UTF-8 is replaced before decoding so the first
// code point can be tested.
std::optional<std::string> AliasedGroup::suggestion_for(
    const cmd::Context& ctx, const std::vector<std::string>& args) const {
    if (args.empty() || ctx.resilient_parsing()) {
        return std::nullopt;
    }
    const std::string& name = args.front();
    // Option-looking tokens and the like are the framework's: the first character must
    // be a letter or a digit of any script.
    const std::u32string cps = support::text::decode(support::text::replace_invalid(name));
    if (cps.empty() || !letter_or_digit(cps.front())) {
        return std::nullopt;
    }
    if (find(name) || resolve_alias(name)) {
        return std::nullopt;
    }
    std::vector<std::string> candidates;
    for (const auto& command : commands()) {
        candidates.push_back(command->name());
    }
    return suggest_command(name, candidates);
}

// A close match fails the context with the suggestion message. Without one, ordinary group
// resolution runs and reports the unknown name in its own way.
cmd::Resolution AliasedGroup::resolve_command(cmd::Context& ctx,
                                              const std::vector<std::string>& args) const {
    if (auto suggestion = suggestion_for(ctx, args)) {
        ctx.fail(no_such_command_message(args.front(), *suggestion));
    }
    return cmd::Group::resolve_command(ctx, args);
}

// ---- helpers ------------------------------------------------------------------------------

namespace detail {

// Left as is when not deprecated and no message is given, or when the text already mentions
// deprecation in any case. This keeps the label from appearing twice. Stripping drops the leading
// space when the text is empty, so the result is just "(DEPRECATED)".
std::string mark_deprecated(std::string_view text, bool deprecated, std::string_view message) {
    std::string result(text);
    if (!deprecated && message.empty()) {
        return result;
    }
    if (support::text::to_lower(result).find("deprecat") != std::string::npos) {
        return result;
    }
    const std::string label =
        message.empty() ? "(DEPRECATED)" : "(DEPRECATED: " + std::string(message) + ")";
    return support::text::strip(result + " " + label);
}

std::string short_help(const cmd::Command& command, std::size_t limit) {
    return mark_deprecated(command.get_short_help(limit), command.is_deprecated(),
                           command.deprecation_message());
}

bool interactive_ok() {
    return repl::interactive_ok();
}

}  // namespace detail

// ---- launchers ----------------------------------------------------------------------------

void root_callback(cmd::Context& ctx) {
    // A subcommand is present, so it runs instead of the shell.
    if (ctx.invoked_subcommand()) {
        return;
    }
    if (!detail::interactive_ok()) {
        // In a pipeline, a scheduled job or with stdout redirected: the help page on
        // stderr, nothing on stdout, status 2.
        ctx.no_args_help();
    }
    // Runs the shell and exits with the status it returns.
    ctx.exit(repl::run());
}

void repl_cmd(cmd::Context&) {
    if (!detail::interactive_ok()) {
        ui::error("No usable terminal — the shell needs one.");
        ui::note(
            "It wants a terminal on stdin and stdout, TERM other than 'dumb', and "
            "TARROW_NO_REPL unset.");
        ui::note("Run a single command instead:  " + std::string(identity::CLI_COMMAND) +
                 " <command>");
        throw support::ProcessExit(EXIT_FAILED);
    }
    // The shell's return value becomes the process exit status.
    throw support::ProcessExit(repl::run());
}

void ui_cmd(cmd::Context& ctx) {
    // The project the dashboard opens on: "~" expanded, absolute, symlinks resolved; it
    // need not exist. The interval goes as typed (0 and negative values too).
    const auto project = support::files::resolve(support::files::expand_user(ctx.text("folder")));
    dashboard::Opening opening;
    opening.project = project;
    // The integer option is passed on as a double, unchanged.
    opening.interval = static_cast<double>(ctx.integer("interval"));
    throw support::ProcessExit(dashboard::run(opening));
}

// ---- the tree -----------------------------------------------------------------------------

namespace detail {

std::unique_ptr<AliasedGroup> build_tree() {
    // The terminal-output module is made ready with the tree, before the banner is asked
    // for: its streams, renderer and TARROW_COMPACT are settled once, before any command
    // runs, instead of on a command's first line of output.
    ui::load();
    auto root = std::make_unique<AliasedGroup>(std::string(identity::CLI_COMMAND), ui::banner(),
                                               root_callback);
    // Lets root_callback run when no subcommand is given, so the bare command can open the shell.
    root->invoke_without_command();
    root->context_settings({{"-h", "--help"}});
    root->param(cmd::version_option(std::string(identity::VERSION),
                                    std::string(identity::CLI_COMMAND), {"-V", "--version"}));
    // Eager, so JSON mode is switched on before other parameters are processed. It is not exposed
    // as a value, so no command receives it as an argument.
    root->param(cmd::flag("--json")
                    .name("json_mode")
                    .help("Emit machine-readable JSON on stdout (for scripts and editors)")
                    .eager()
                    .expose_value(false)
                    .callback([](cmd::Context& ctx, const cmd::Param&, const cmd::Value& value) {
                        if (value.is_bool() && value.as_bool()) {
                            ui::set_json(true);
                            // stdout holds only the JSON records: questions go to stderr.
                            ctx.send_prompts_to_err();
                        }
                        return value;
                    }));
    add_launchers(*root);
    add_account_commands(*root);
    cmd::Group& dataset = add_dataset_group(*root);
    add_notebooks_command(*root);
    add_project_commands(*root);
    add_runtime_group(*root);
    add_execute_command(*root);
    add_quota_command(*root);
    // Runs last, on the dataset group returned earlier, after every other command has been added.
    add_late_dataset_leaves(dataset);
    return root;
}

}  // namespace detail

namespace {

// Function-local static, so the tree is built once, on first use; the unique_ptr becomes a
// shared_ptr to a const group.
const std::shared_ptr<const cmd::Group>& the_tree() {
    static const std::shared_ptr<const cmd::Group> tree = detail::build_tree();
    return tree;
}

}  // namespace

const cmd::Group& root() {
    return *the_tree();
}

// Gives shared ownership of the same tree that root() refers to.
std::shared_ptr<const cmd::Group> shared_root() {
    return the_tree();
}

}  // namespace tarrow::cli
