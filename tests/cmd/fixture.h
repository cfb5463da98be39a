// A small command tree shaped like a real program's, for the framework's tests: a root
// group with eager options and a callback, leaf commands covering every parameter kind,
// a plain sub-group, a hidden and a deprecated command; plus a runner that captures the
// streams and what each command received.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cmd.h"

namespace cmd_test {

// What the invoked command received.
struct Call {
    // Filled by record from the context, so tests can tell which command ran.
    std::string path;  // command path
    // A copy of every value the context held when the callback ran.
    std::map<std::string, cmd::Value> params;
    // Entries exist only for names passed to record for which the context reports a source.
    std::map<std::string, cmd::ParamSource> sources;
};

// Shared by every callback of one tree; tests read it after run to see what ran and in which
// order.
struct Recorder {
    std::vector<Call> calls;
    std::vector<std::string> events;                 // callbacks in the order they ran
    std::optional<std::string> root_saw_subcommand;  // set by the root callback
    bool root_called = false;
};

// The callback holds r by reference and its own copy of names, so r must outlive the tree while
// the name list may be temporary. Each call appends one Call and a "run <info name>" event.
inline cmd::Callback record(Recorder& r, std::vector<std::string> names) {
    return [&r, names](cmd::Context& ctx) {
        Call c;
        c.path = ctx.command_path();
        c.params = ctx.params();
        for (const auto& n : names)
            if (auto s = ctx.source(n))
                c.sources[n] = *s;
        r.calls.push_back(std::move(c));
        r.events.push_back("run " + ctx.info_name());
    };
}

// Builds the tree. `r` must outlive it.
inline std::unique_ptr<cmd::Group> make_tree(Recorder& r) {
    // The root callback records that it ran and the subcommand the context reports, so tests can
    // tell a bare invocation from one with a subcommand.
    auto root = std::make_unique<cmd::Group>(
        "tool", "\b\nTOOL\n  ~ a tool ~\n\nRuns things on remote machines from a local terminal.",
        [&r](cmd::Context& ctx) {
            r.root_called = true;
            r.root_saw_subcommand = ctx.invoked_subcommand();
            r.events.push_back("root callback");
        });
    // Sets invoke_without_command on the root and gives the context settings the help names "-h"
    // and "--help".
    root->invoke_without_command().context_settings({{"-h", "--help"}});
    root->param(cmd::version_option("1.2.3", "tool", {"-V", "--version"}));
    // The eager JSON flag does not expose its value, so its "json on" or "json off" event is how
    // tests see it; the callback returns the value unchanged.
    root->param(cmd::flag("--json")
                    .name("json_mode")
                    .eager()
                    .expose_value(false)
                    .help("Emit machine-readable JSON on stdout (for scripts and editors)")
                    .callback([&r](cmd::Context&, const cmd::Param&, const cmd::Value& v) {
                        r.events.push_back(std::string("json ") + (v.as_bool() ? "on" : "off"));
                        return v;
                    }));

    // The record list uses "folder", the name set for "--dir", instead of the option text.
    root->command("push", "Push the local notebook and start a run.",
                  record(r, {"folder", "gpu", "no_gpu"}))
        .param(cmd::option("--dir").name("folder").default_value(".").show_default())
        .param(cmd::flag("--gpu").help("Override: enable GPU"))
        .param(cmd::flag("--no-gpu").help("Override: disable GPU"));

    // Covers an optional argument, integer defaults shown in help and a choice option whose
    // default "warn" is one of its choices.
    root->command(
            "watch", "Poll until a kernel finishes, showing live status.",
            record(r, {"kernel_ref", "folder", "interval", "timeout", "on_timeout", "notify"}))
        .param(cmd::argument("kernel_ref").optional())
        .param(cmd::option("--dir").name("folder").default_value(".").show_default())
        .param(cmd::option("--interval")
                   .default_value(15)
                   .show_default()
                   .help("Poll interval (seconds)"))
        .param(cmd::option("--timeout")
                   .default_value(3600)
                   .show_default()
                   .help("Give up after N seconds"))
        .param(cmd::option("--on-timeout")
                   .type(cmd::choice({"warn", "cancel"}))
                   .default_value("warn")
                   .show_default()
                   .help("On timeout: warn only, or also ask to cancel the session"))
        .param(cmd::flag("--notify")
                   .help("Ring the terminal bell when the run ends, for any outcome"));

    // The record list names the paired options by their first switch, "gpu" and "internet"; the
    // argument has a default and "--dir" has none.
    root->command("init",
                  "Scaffold a local notebook + metadata file.\n\n\b\nExample:\n  tool init "
                  "my_model.ipynb --gpu",
                  record(r, {"notebook", "gpu", "internet", "folder", "force"}))
        .param(cmd::argument("notebook").default_value("notebook.ipynb"))
        .param(cmd::option("--gpu/--no-gpu").help("Request (or explicitly decline) a GPU"))
        .param(cmd::option("--internet/--no-internet").help("Allow (or block) internet access"))
        .param(cmd::option("--dir").name("folder").help("Target directory"))
        .param(cmd::flag("--force").help("Regenerate the metadata from scratch"));

    // Names are given short-first and long-first ("--follow", "-f" and "-t", "--timestamps"); the
    // output path must be writable and not a directory.
    root->command("logs", "Print the log output of a kernel run.",
                  record(r, {"follow", "timestamps", "tail", "output_file"}))
        .param(cmd::flag({"--follow", "-f"}).help("Keep printing new lines"))
        .param(cmd::flag({"-t", "--timestamps"}).help("Prefix each line with its time"))
        .param(cmd::option({"--tail", "-n"})
                   .type(cmd::integer())
                   .metavar("N")
                   .help("Print only the last N lines"))
        .param(cmd::option("--output")
                   .name("output_file")
                   .type(cmd::path({.dir_okay = false, .writable = true}))
                   .metavar("FILE")
                   .help("Also write the log to FILE"));

    // The script argument must name an existing path.
    root->command("convert", "Convert a plain .py script to a .ipynb notebook.",
                  record(r, {"script", "out"}))
        .param(cmd::argument("script").type(cmd::path({.exists = true})))
        .param(cmd::option("--out").help("Output .ipynb path"));

    // The folder must exist and may not be a file.
    root->command("upload", "Upload a local folder.", record(r, {"path", "name"}))
        .param(cmd::argument("path").type(cmd::path({.exists = true, .file_okay = false})))
        .param(cmd::option("--name").help("Dataset slug"));

    // The "--search" default is the empty string, and "--all" is recorded as "show_all".
    root->command("notebooks", "List your notebooks.", record(r, {"search", "show_all", "limit"}))
        .param(cmd::option({"--search", "-s"}).default_value("").help("Filter by keyword"))
        .param(cmd::flag("--all").name("show_all").help("Include public notebooks"))
        .param(cmd::option("--limit").default_value(20).show_default());

    // A hidden and a deprecated command, recorded like the others.
    root->command("commands", "List every command, for a menu built elsewhere.", record(r, {}))
        .hidden();
    root->command("run", "Full cycle: push, wait, pull.", record(r, {"folder"}))
        .deprecated("use 'tool execute' instead")
        .param(cmd::option("--dir").name("folder").default_value(".").show_default());

    // A sub-group whose last leaf, reset, carries a confirmation option; the input string given to
    // run is what its io.in reads.
    auto& paths = root->group("paths", "View and configure where files are stored.");
    paths.command("show", "Show the current path configuration.", record(r, {"kernel"}))
        .param(cmd::option("--kernel").help("Show effective paths for a kernel ref"));
    paths.command("set", "Set a local storage path.", record(r, {"key", "path", "kernel"}))
        .param(cmd::argument("key"))
        .param(cmd::argument("path"))
        .param(cmd::option("--kernel").help("Apply only to this kernel ref"));
    paths.command("reset", "Restore all paths to their defaults.", record(r, {}))
        .param(cmd::confirmation_option("Reset ALL paths to defaults?"));
    return root;
}

// Everything a test inspects after one invocation: the outcome and both captured streams.
struct Run {
    cmd::Outcome outcome;
    std::string out;
    std::string err;
};

// Runs the tree at help width 78 with the given input, capturing both streams.
inline Run run(const cmd::Command& root, std::vector<std::string> args, std::string input = "",
               const cmd::DefaultMap* defaults = nullptr, std::any* obj = nullptr) {
    // Fresh string streams for each call keep the output of different runs apart.
    std::ostringstream out, err;
    std::istringstream in(input);
    cmd::RunOptions o;
    o.prog_name = "tool";
    o.io.out = &out;
    o.io.err = &err;
    o.io.in = &in;
    // Fixed at 78 so wrapped help text has one expected layout.
    o.width = 78;
    // Both pointers pass through as given and are null by default.
    o.default_map = defaults;
    o.obj = obj;
    Run result;
    result.outcome = cmd::run(root, args, o);
    result.out = out.str();
    result.err = err.str();
    return result;
}

}  // namespace cmd_test
