// The eight words the shell answers itself: use, pwd, help and ?, hints, ui, exit and quit.
#include <mutex>
#include <system_error>

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"
#include "tarrow/cli/dispatch.h"
#include "tarrow/dashboard/dashboard.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/runtime.h"
#include "tarrow/ui/ui.h"

namespace tarrow::repl {

namespace {

using Args = std::vector<std::string>;

// Held as a std::string so the messages below can join it to other text with "+".
const std::string CLI(identity::CLI_COMMAND);

// The live dashboard on the shell's project.
int open_live_dashboard(Session& session) {
    // Only the session's project is filled in; every other field of the opening keeps its
    // default-constructed value.
    dashboard::Opening opening;
    opening.session_project = session.project();
    return dashboard::run(opening);
}

// Guards g_dashboard. dashboard_opener copies it under this lock and set_dashboard_opener replaces
// it under the same lock, so a reader never sees a half-assigned std::function.
std::mutex g_dashboard_mutex;
DashboardOpener g_dashboard = open_live_dashboard;

// Both codes mean the path is not there. not_a_directory comes when a step on the way is a plain
// file, as in "notes.txt/x".
bool missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Whether the folder holds the project marker. Throws support::OsError when that cannot be
// told: a folder one may not enter is named itself, any other failure names the marker.
bool has_marker(const fs::path& folder) {
    std::error_code ec;
    // With the error_code form a failure is reported in ec instead of being thrown. A denied
    // folder is named itself, because the marker inside it could not even be reached.
    const bool exists = fs::exists(folder / PROJECT_MARKER, ec);
    if (ec == std::errc::permission_denied)
        throw support::OsError(ec.value(), folder);
    if (ec && !missing(ec))
        throw support::OsError(ec.value(), folder / PROJECT_MARKER);
    return exists;
}

// The process's working folder. A removed one is reported as any other file error is (the
// line handler prints it), never in the library's own words.
fs::path working_folder() {
    std::error_code ec;
    // Fails when the working folder has been removed. It is then reported against "." as an
    // OsError.
    fs::path here = fs::current_path(ec);
    if (ec)
        throw support::OsError(ec.value(), ".");
    return here;
}

int builtin_use(Session& session, const Args& args) {
    // The working folder is looked up before the project is cleared, so a removed working folder
    // throws with the project still set.
    if (args.empty()) {
        const fs::path here = working_folder();
        session.set_project(std::nullopt);
        ui::info("No project set \u2014 commands run in " + here.string());
        return 0;
    }
    // More than one word means an unquoted path with spaces was split apart, which the message
    // tells the user.
    if (args.size() > 1) {
        ui::error("use takes one folder.  Quote it if the path contains spaces.");
        return 1;
    }
    // "~" is expanded first. A resolve failure is reported with the path as typed, not the
    // resolved one.
    const fs::path typed = support::files::expand_user(args.front());
    fs::path folder;
    try {
        folder = support::files::resolve(typed);
    } catch (const support::OsError& error) {
        ui::error(typed.string() + ": " + error.what());
        return 1;
    }
    // Everything that can fail is asked before the project changes: a refused `use` leaves
    // the shell where it was. A folder that cannot be looked at is no "Not a folder".
    std::error_code ec;
    // A path that is not there gives false with a "missing" code, which becomes "Not a folder".
    // Any other failure throws before the project is touched.
    const bool is_folder = fs::is_directory(folder, ec);
    if (ec && !missing(ec))
        throw support::OsError(ec.value(), folder);
    if (!is_folder) {
        ui::error("Not a folder: " + folder.string());
        return 1;
    }
    // has_marker may throw, so it runs before set_project to keep the old project on failure.
    const bool ready = has_marker(folder);
    session.set_project(folder);
    ui::ok("Project: " + folder.string());
    // A folder without the marker is still accepted and returns 0; the note only tells the user
    // how to add one.
    if (!ready)
        ui::note("No " + std::string(PROJECT_MARKER) + " here yet \u2014 '" + CLI +
                 " init' writes one.");
    return 0;
}

int builtin_pwd(Session& session, const Args&) {
    const std::optional<fs::path> project = session.project();
    if (!project) {
        ui::info("No project \u2014 commands run in " + working_folder().string());
        ui::dim("  '" + CLI + " init <notebook>'  or  'use <folder>'  to set one");
        return 0;
    }
    ui::info(project->string());
    // An OsError from has_marker leaves this builtin, after the project path has already been
    // printed.
    if (!has_marker(*project)) {
        ui::dim("  no " + std::string(PROJECT_MARKER) + " yet \u2014 '" + CLI +
                " init' writes one");
        return 0;
    }
    // Read-only: peek, else the in-memory defaults; runtime.json is never created here.
    std::string active = "default";
    try {
        const std::optional<runtime::Json> doc = runtime::peek(*project);
        const runtime::Json document = doc ? *doc : runtime::defaults(*project);
        if (document.is_object() && document.contains("active") && document["active"].is_string())
            active = document["active"].get<std::string>();
    } catch (const std::exception&) {
        active = "default";
    }
    ui::dim("  ready \u00b7 runtime " + active);
    return 0;
}

int builtin_help(Session&, const Args&) {
    ui::header(CLI + " shell");
    for (const detail::HelpGroup& group : detail::help_groups()) {
        ui::dim("\n  " + std::string(group.heading));
        detail::help_block(group.rows);
    }
    ui::dim("\n  Commands \u2014 everything else is a " + CLI + " command");
    // Only non-hidden commands are listed. command_sections groups them into (heading, names)
    // pairs.
    std::vector<std::string> names;
    for (const auto& command : cli::root().commands())
        if (!command->is_hidden())
            names.push_back(command->name());
    const std::vector<cli::Section> sections = cli::command_sections(names);
    std::vector<std::string> joined;
    // The reserve keeps joined from reallocating while rows is filled, so any view a row takes of
    // joined.back() stays valid.
    joined.reserve(sections.size());
    std::vector<detail::HelpRow> rows;
    for (const cli::Section& section : sections) {
        std::string line;
        // Names are joined by two spaces, e.g. {"run", "logs"} gives "run  logs".
        for (const std::string& name : section.second)
            line += (line.empty() ? "" : "  ") + name;
        joined.push_back(std::move(line));
        rows.emplace_back(section.first, joined.back());
    }
    detail::help_block(rows);
    ui::dim("\n    '<command> --help' explains one;  '" + CLI + " --help' lists them all.");
    ui::dim("\n  Typing");
    detail::help_block(detail::typing_help());
    return 0;
}

int builtin_hints(Session& session, const Args& args) {
    if (args.empty()) {
        ui::info(std::string("Next-step hints are ") + (session.hints ? "on" : "off") + ".");
        return 0;
    }
    // Stripped and lowercased, so " ON " is accepted. A second word or any other value is refused
    // with status 1 and leaves the setting unchanged.
    const std::string wanted = support::text::to_lower(support::text::strip(args.front()));
    if (args.size() > 1 || (wanted != "on" && wanted != "off")) {
        ui::error("hints takes 'on' or 'off'.");
        return 1;
    }
    session.hints = wanted == "on";
    ui::ok("Next-step hints " + wanted + ".");
    return 0;
}

int open_dashboard(Session& session) {
    // dashboard_opener returns a copy made under the lock, and the call runs after the lock is
    // released, so a long dashboard session never holds the mutex.
    return dashboard_opener()(session);
}

int builtin_ui(Session& session, const Args& args) {
    if (args.empty())
        return open_dashboard(session);
    // "ui" is put back in front of the words, e.g. "ui foo" becomes {"ui", "foo"}. The session's
    // project, when set, goes along as the dispatch option.
    Args argv{"ui"};
    argv.insert(argv.end(), args.begin(), args.end());
    dispatch::Options options;
    if (const std::optional<fs::path> project = session.project())
        options.project = project->string();
    return dispatch::dispatch(argv, options);
}

int builtin_exit(Session&, const Args&) {
    // Ends the shell by throwing Leave instead of returning a status.
    throw Leave{};
}

}  // namespace

DashboardOpener dashboard_opener() {
    std::lock_guard lock(g_dashboard_mutex);
    return g_dashboard;
}

void set_dashboard_opener(DashboardOpener opener) {
    std::lock_guard lock(g_dashboard_mutex);
    // An empty opener puts the live dashboard back, so g_dashboard is never left empty.
    g_dashboard = opener ? std::move(opener) : DashboardOpener(open_live_dashboard);
}

namespace detail {

const std::vector<std::pair<std::string_view, Builtin>>& builtins() {
    // Searched in order by find_builtin. "help" and "?" share one handler, as do "exit" and
    // "quit".
    static const std::vector<std::pair<std::string_view, Builtin>> table = {
        {"use", builtin_use},   {"pwd", builtin_pwd},     {"help", builtin_help},
        {"?", builtin_help},    {"hints", builtin_hints}, {"ui", builtin_ui},
        {"exit", builtin_exit}, {"quit", builtin_exit},
    };
    return table;
}

Builtin find_builtin(std::string_view word) {
    // Exact, case-sensitive match; a word that is not a builtin gives nullptr.
    for (const auto& [name, handler] : builtins())
        if (name == word)
            return handler;
    return nullptr;
}

const std::vector<HelpGroup>& help_groups() {
    static const std::vector<HelpGroup> groups = {
        {"Project",
         {{"use <folder>", "Work in <folder>: every --dir defaults to it"},
          {"use", "Forget it again"},
          {"pwd", "Show the current project, without changing it"}}},
        {"Session",
         {{"hints on|off", "The one dim line suggesting what usually comes next"},
          {"ui", "Open the dashboard"}}},
        {"The shell",
         {{"help  \u00b7  ?", "This"}, {"exit  \u00b7  quit", "Leave (Ctrl-D does too)"}}},
    };
    return groups;
}

const std::vector<HelpRow>& typing_help() {
    static const std::vector<HelpRow> rows = {
        {"/", "Opens the command palette"},
        {"Enter", "On a palette choice: puts it on the line, does not run it"},
        {"Tab", "Completes commands, options, paths and runtime names"},
        {"Ctrl-C", "Abandons the line you are typing;  Ctrl-D leaves"},
    };
    return rows;
}

void help_block(const std::vector<HelpRow>& rows, std::string_view indent) {
    std::size_t widest = 0;
    // Widths are counted in code points, so the multi-byte "·" counts as one column. For rows
    // "use" and "use <folder>" the widest is 12, so "use" gets 9 spaces of padding before the
    // three-space gap.
    for (const HelpRow& row : rows)
        widest = std::max(widest, ui::detail::code_points(row.first));
    for (const HelpRow& row : rows) {
        std::string line(indent);
        line += row.first;
        line.append(widest - ui::detail::code_points(row.first), ' ');
        line += "   ";
        line += row.second;
        ui::dim(line);
    }
}

}  // namespace detail

}  // namespace tarrow::repl
