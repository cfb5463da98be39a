// Parsing command lines against the fixture tree: what each command receives, the usage
// errors and their texts, eager options, the group callback, default maps and endings.
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/internal.h"
#include "fixture.h"
#include "support/errors.h"
#include "testing/sandbox.h"

namespace {

using cmd::Value;
using cmd_test::Recorder;
using Params = std::map<std::string, Value>;

// One successful parse: the words after the program name, the command path the Recorder should log
// (such as "tool push"), and the values keyed by parameter name. That name can differ from the
// spelling: --dir arrives as "folder".
struct ValueCase {
    std::vector<std::string> args;
    std::string path;
    Params expected;
};

class ParseValues : public ::testing::TestWithParam<ValueCase> {};

// Exactly one recorded call is required, which also catches a command running twice or the wrong
// command running.
TEST_P(ParseValues, CommandReceivesTheParsedValues) {
    const ValueCase& c = GetParam();
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, c.args);
    // ASSERT stops here, since the recorded calls mean nothing when parsing failed, and stderr is
    // printed to explain why.
    ASSERT_EQ(res.outcome.ending, cmd::Ending::Returned) << res.err;
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].path, c.path);
    EXPECT_EQ(r.calls[0].params, c.expected);
    EXPECT_EQ(res.outcome.exit_code, 0);
}

// A default-constructed Value. Expectations use it for a parameter that received nothing and has
// no default, such as an omitted optional argument.
const Value NONE;

// On push, --gpu and --no-gpu are two separate flags, so both can be true at once. On init they
// form one on/off pair, where the last spelling given decides. "--dir=" gives an empty string, not
// the default ".". In "-tfn5" the first two letters are flags and the rest of the cluster, "5", is
// the value of -n. In "-sbert --search gpt" the later spelling wins.
INSTANTIATE_TEST_SUITE_P(
    Spellings, ParseValues,
    ::testing::Values(
        ValueCase{{"push"}, "tool push", {{"folder", "."}, {"gpu", false}, {"no_gpu", false}}},
        // Two independent flags may both be given.
        ValueCase{{"push", "--dir", "x", "--gpu", "--no-gpu"},
                  "tool push",
                  {{"folder", "x"}, {"gpu", true}, {"no_gpu", true}}},
        ValueCase{
            {"push", "--dir=x"}, "tool push", {{"folder", "x"}, {"gpu", false}, {"no_gpu", false}}},
        ValueCase{
            {"push", "--dir="}, "tool push", {{"folder", ""}, {"gpu", false}, {"no_gpu", false}}},
        // The last occurrence wins.
        ValueCase{{"push", "--dir", "a", "--dir", "b"},
                  "tool push",
                  {{"folder", "b"}, {"gpu", false}, {"no_gpu", false}}},
        // The word after a value option is its value, even when it looks like an option.
        ValueCase{{"push", "--dir", "--gpu"},
                  "tool push",
                  {{"folder", "--gpu"}, {"gpu", false}, {"no_gpu", false}}},
        ValueCase{{"watch"},
                  "tool watch",
                  {{"kernel_ref", NONE},
                   {"folder", "."},
                   {"interval", 15},
                   {"timeout", 3600},
                   {"on_timeout", "warn"},
                   {"notify", false}}},
        ValueCase{{"watch", "me/k", "--interval", "0", "--timeout", "-5", "--on-timeout", "cancel",
                   "--notify"},
                  "tool watch",
                  {{"kernel_ref", "me/k"},
                   {"folder", "."},
                   {"interval", 0},
                   {"timeout", -5},
                   {"on_timeout", "cancel"},
                   {"notify", true}}},
        // Options may follow or precede the positional argument; whole numbers as int() reads them.
        ValueCase{{"watch", "--interval", " +30 ", "me/k", "--timeout", "1_000"},
                  "tool watch",
                  {{"kernel_ref", "me/k"},
                   {"folder", "."},
                   {"interval", 30},
                   {"timeout", 1000},
                   {"on_timeout", "warn"},
                   {"notify", false}}},
        // After "--" every word is positional.
        ValueCase{{"watch", "--", "-x"},
                  "tool watch",
                  {{"kernel_ref", "-x"},
                   {"folder", "."},
                   {"interval", 15},
                   {"timeout", 3600},
                   {"on_timeout", "warn"},
                   {"notify", false}}},
        // An on/off pair without a default is none until one spelling is given.
        ValueCase{{"init"},
                  "tool init",
                  {{"notebook", "notebook.ipynb"},
                   {"gpu", NONE},
                   {"internet", NONE},
                   {"folder", NONE},
                   {"force", false}}},
        ValueCase{{"init", "my.ipynb", "--no-gpu", "--internet"},
                  "tool init",
                  {{"notebook", "my.ipynb"},
                   {"gpu", false},
                   {"internet", true},
                   {"folder", NONE},
                   {"force", false}}},
        ValueCase{{"init", "--no-gpu", "--gpu", "--no-internet"},
                  "tool init",
                  {{"notebook", "notebook.ipynb"},
                   {"gpu", true},
                   {"internet", false},
                   {"folder", NONE},
                   {"force", false}}},
        ValueCase{{"logs", "-f", "--tail", "50"},
                  "tool logs",
                  {{"follow", true}, {"timestamps", false}, {"tail", 50}, {"output_file", NONE}}},
        // Clustered short flags, and a value attached to a short option.
        ValueCase{{"logs", "-ft"},
                  "tool logs",
                  {{"follow", true}, {"timestamps", true}, {"tail", NONE}, {"output_file", NONE}}},
        ValueCase{{"logs", "-tfn5"},
                  "tool logs",
                  {{"follow", true}, {"timestamps", true}, {"tail", 5}, {"output_file", NONE}}},
        ValueCase{{"logs", "-fn", "7"},
                  "tool logs",
                  {{"follow", true}, {"timestamps", false}, {"tail", 7}, {"output_file", NONE}}},
        ValueCase{
            {"logs", "--tail=-3", "--output", "new.log"},
            "tool logs",
            {{"follow", false}, {"timestamps", false}, {"tail", -3}, {"output_file", "new.log"}}},
        ValueCase{
            {"notebooks"}, "tool notebooks", {{"search", ""}, {"show_all", false}, {"limit", 20}}},
        ValueCase{{"notebooks", "-s", "bert", "--all"},
                  "tool notebooks",
                  {{"search", "bert"}, {"show_all", true}, {"limit", 20}}},
        ValueCase{{"notebooks", "-sbert", "--search", "gpt"},
                  "tool notebooks",
                  {{"search", "gpt"}, {"show_all", false}, {"limit", 20}}},
        ValueCase{{"paths", "set", "output_dir", "--kernel", "me/x", "/data"},
                  "tool paths set",
                  {{"key", "output_dir"}, {"path", "/data"}, {"kernel", "me/x"}}},
        ValueCase{{"paths", "show"}, "tool paths show", {{"kernel", NONE}}},
        // A hidden command still runs when named.
        ValueCase{{"commands"}, "tool commands", {}}));

// One refused command line, with the usage line and message expected on the outcome.
struct ErrorCase {
    std::vector<std::string> args;
    std::string usage;
    std::string message;
};

class UsageErrors : public ::testing::TestWithParam<ErrorCase> {};

// Besides the texts, this checks status 2, that no command ran, and that nothing was written, so
// display is left to the caller through the outcome.
TEST_P(UsageErrors, RefusedWithStatusTwoAndNothingRuns) {
    const ErrorCase& c = GetParam();
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, c.args);
    ASSERT_EQ(res.outcome.ending, cmd::Ending::UsageError);
    EXPECT_EQ(res.outcome.exit_code, 2);
    EXPECT_EQ(res.outcome.usage, c.usage);
    EXPECT_EQ(res.outcome.message, c.message);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");  // the runner returns the error unprinted
}

// Usage lines shared by several cases below.
const std::string PUSH = "Usage: tool push [OPTIONS]";
const std::string WATCH = "Usage: tool watch [OPTIONS] [KERNEL_REF]";
const std::string ROOT = "Usage: tool [OPTIONS] COMMAND [ARGS]...";

// A single suggestion is phrased "Did you mean". Several are listed in parentheses in alphabetical
// order, and "--x" gets none. A decimal and a number too large to hold are both "not a valid
// integer", and choices are case-sensitive ("Warn"). A word with a space or escape characters is
// shown through quote. At the root, a dashed word after "--" is still reported as an unknown
// option.
INSTANTIATE_TEST_SUITE_P(
    Texts, UsageErrors,
    ::testing::Values(
        ErrorCase{{"push", "--x"}, PUSH, "No such option: --x"},
        ErrorCase{{"push", "--di"}, PUSH, "No such option: --di Did you mean --dir?"},
        ErrorCase{{"watch", "--time", "5"},
                  WATCH,
                  "No such option: --time (Possible options: --on-timeout, --timeout)"},
        ErrorCase{{"logs", "-x"}, "Usage: tool logs [OPTIONS]", "No such option: -x"},
        ErrorCase{{"logs", "-fx"}, "Usage: tool logs [OPTIONS]", "No such option: -x"},
        // Root options belong to the root: after the command word they are unknown.
        ErrorCase{{"push", "--json"}, PUSH, "No such option: --json"},
        ErrorCase{{"push", "--gpu=1"}, PUSH, "Option '--gpu' does not take a value."},
        ErrorCase{{"push", "--dir"}, PUSH, "Option '--dir' requires an argument."},
        ErrorCase{
            {"logs", "-fn"}, "Usage: tool logs [OPTIONS]", "Option '-n' requires an argument."},
        ErrorCase{{"watch", "--interval", "abc"},
                  WATCH,
                  "Invalid value for '--interval': 'abc' is not a valid integer."},
        ErrorCase{{"watch", "--timeout", "1.5"},
                  WATCH,
                  "Invalid value for '--timeout': '1.5' is not a valid integer."},
        ErrorCase{{"watch", "--timeout", "99999999999999999999"},
                  WATCH,
                  "Invalid value for '--timeout': '99999999999999999999' is not a valid integer."},
        ErrorCase{{"watch", "--on-timeout", "x"},
                  WATCH,
                  "Invalid value for '--on-timeout': 'x' is not one of 'warn', 'cancel'."},
        ErrorCase{{"watch", "--on-timeout", "Warn"},
                  WATCH,
                  "Invalid value for '--on-timeout': 'Warn' is not one of 'warn', 'cancel'."},
        ErrorCase{{"notebooks", "-s", "x", "--limit", "ten"},
                  "Usage: tool notebooks [OPTIONS]",
                  "Invalid value for '--limit': 'ten' is not a valid integer."},
        ErrorCase{{"paths", "set"},
                  "Usage: tool paths set [OPTIONS] KEY PATH",
                  "Missing argument 'KEY'."},
        ErrorCase{{"paths", "set", "k"},
                  "Usage: tool paths set [OPTIONS] KEY PATH",
                  "Missing argument 'PATH'."},
        ErrorCase{{"push", "a"}, PUSH, "Got unexpected extra argument (a)"},
        ErrorCase{{"push", "a", "b"}, PUSH, "Got unexpected extra arguments (a b)"},
        // The user's own words are shown as typed only when nothing in them needs quoting.
        ErrorCase{{"push", "--\x1b]0;x\a"}, PUSH, "No such option: '--\\x1b]0;x\\x07'"},
        ErrorCase{{"--",
                   "-\u009b"
                   "2J"},
                  ROOT,
                  "No such option: '-\\x9b2J'"},
        ErrorCase{
            {"push", "a b", "\x1b[2J"}, PUSH, "Got unexpected extra arguments ('a b' '\\x1b[2J')"},
        // Found before the confirmation asks anything (nothing is written on stdout).
        ErrorCase{{"paths", "reset", "extra"},
                  "Usage: tool paths reset [OPTIONS]",
                  "Got unexpected extra argument (extra)"},
        ErrorCase{{"exectue"}, ROOT, "No such command 'exectue'."},
        ErrorCase{{"it's"}, ROOT, "No such command \"it's\"."},
        ErrorCase{{"--", "-x"}, ROOT, "No such option: -x"},
        ErrorCase{{"paths", "nope"},
                  "Usage: tool paths [OPTIONS] COMMAND [ARGS]...",
                  "No such command 'nope'."},
        ErrorCase{{"paths", "-h", "--bogus"},
                  "Usage: tool paths [OPTIONS] COMMAND [ARGS]...",
                  "No such option: --bogus"},
        ErrorCase{{"convert", "missing.py"},
                  "Usage: tool convert [OPTIONS] SCRIPT",
                  "Invalid value for 'SCRIPT': Path 'missing.py' does not exist."}));

// show prints the usage line, then a hint naming the failing command's path with -h, then a blank
// line, then the message after "Error: ".
TEST(UsageErrorDisplay, ShowsUsageHintBlankLineAndError) {
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, {"paths", "set"});
    std::ostringstream err;
    res.outcome.show(err);
    EXPECT_EQ(err.str(),
              "Usage: tool paths set [OPTIONS] KEY PATH\n"
              "Try 'tool paths set -h' for help.\n"
              "\n"
              "Error: Missing argument 'KEY'.\n");
}

// A fresh temporary directory holds one file and one folder, so the existence and kind checks see
// known paths. The expected messages build each path through quote, so they hold whatever
// characters the temporary path contains.
TEST(PathChecks, ExistenceAndKindAreCheckedBeforeTheCommandRuns) {
    testing_support::TempDir dir;
    testing_support::write_file(dir / "a.py", "print(1)\n");
    std::filesystem::create_directory(dir / "data");
    const std::string file = (dir / "a.py").string(), folder = (dir / "data").string();

    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: accepted, and the command gets the path as typed
    };
    // convert accepts any existing path, file or folder. upload needs an existing directory. logs
    // --output refuses a directory but accepts a file that does not exist yet.
    const std::vector<Case> cases = {
        {{"convert", file}, ""},
        {{"convert", folder}, ""},
        {{"upload", folder}, ""},
        {{"upload", file},
         "Invalid value for 'PATH': Directory " + cmd::quote(file) + " is a file."},
        {{"upload", folder + "/nope"},
         "Invalid value for 'PATH': Directory " + cmd::quote(folder + "/nope") +
             " does not exist."},
        {{"logs", "--output", file}, ""},
        {{"logs", "--output", folder + "/new.log"}, ""},  // need not exist
        {{"logs", "--output", folder},
         "Invalid value for '--output': File " + cmd::quote(folder) + " is a directory."},
    };
    // A new Recorder and tree for each case, so the count of calls starts at zero.
    for (const Case& c : cases) {
        Recorder r;
        auto tree = cmd_test::make_tree(r);
        auto res = cmd_test::run(*tree, c.args);
        if (c.error.empty()) {
            EXPECT_EQ(res.outcome.ending, cmd::Ending::Returned)
                << c.args[0] << " " << res.outcome.message;
            ASSERT_EQ(r.calls.size(), 1u);
            // In every accepted case the path is the last word, and it must arrive unchanged.
            const std::string& typed = c.args.back();
            bool received = false;
            // Every parameter is searched because the path lands under a different name in each
            // command.
            for (const auto& [name, v] : r.calls[0].params)
                received = received || v == Value(typed);
            EXPECT_TRUE(received) << typed;
        } else {
            // c.args[1] is the path or option word, which names the failing case.
            EXPECT_EQ(res.outcome.ending, cmd::Ending::UsageError) << c.args[1];
            EXPECT_EQ(res.outcome.message, c.error);
            EXPECT_TRUE(r.calls.empty());
        }
    }
}

// With resolve set, a path through a directory link comes back absolute, with the link replaced by
// its target. The last part, "x", does not exist and is appended as written.
TEST(PathChecks, ResolvedPathsAreAbsoluteWithLinksFollowed) {
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    cmd::Value v =
        cmd::detail::convert(cmd::path({.resolve = true}), Value((dir / "link" / "x").string()));
    // canonical is applied to the real directory too, since the temporary directory itself may sit
    // under a link. "x" is appended afterwards because canonical needs an existing path.
    EXPECT_EQ(v, Value((std::filesystem::canonical(dir / "real") / "x").string()));
}

// Skipped for the superuser, who can write whatever the mode bits say, so the refusal would not
// happen.
TEST(PathChecks, UnwritableExistingFileIsRefused) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permission bits do not bind the superuser";
    testing_support::TempDir dir;
    testing_support::write_file(dir / "ro.log", "");
    // Leaves only owner read permission, so the file exists but cannot be opened for writing.
    std::filesystem::permissions(dir / "ro.log", std::filesystem::perms::owner_read);
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, {"logs", "--output", (dir / "ro.log").string()});
    EXPECT_EQ(res.outcome.ending, cmd::Ending::UsageError);
    EXPECT_EQ(res.outcome.message, "Invalid value for '--output': File " +
                                       cmd::quote((dir / "ro.log").string()) + " is not writable.");
}

// ---------------------------------------------------------------------------------------
// Eager options, the group callback, invoke-without-command

struct FlowCase {
    std::vector<std::string> args;
    cmd::Ending ending;
    // Callback events in the order the Recorder logged them.
    std::vector<std::string> events;
    // Expected stdout; an empty string leaves stdout unchecked.
    std::string out;
};

class RootFlow : public ::testing::TestWithParam<FlowCase> {};

// Cases may end in any way; the order of events is the main check.
TEST_P(RootFlow, EagerOptionsRunInCommandLineOrderBeforeAnyCallback) {
    const FlowCase& c = GetParam();
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, c.args);
    EXPECT_EQ(res.outcome.ending, c.ending) << res.outcome.message;
    EXPECT_EQ(r.events, c.events);
    if (!c.out.empty()) {
        EXPECT_EQ(res.out, c.out);
    }
}

// The json option logs "json on" or "json off" even when absent, as the empty command line shows.
// With "--json --version", json's callback runs and then the version ends the run. With "-V
// --json", the version comes first and json's callback is never reached, so nothing is logged. A
// command word after -V is never resolved.
INSTANTIATE_TEST_SUITE_P(
    Order, RootFlow,
    ::testing::Values(
        FlowCase{{"--json", "--version"},
                 cmd::Ending::VersionShown,
                 {"json on"},
                 "tool, version 1.2.3\n"},
        FlowCase{{"-V", "--json"}, cmd::Ending::VersionShown, {}, "tool, version 1.2.3\n"},
        FlowCase{{"-V", "push"}, cmd::Ending::VersionShown, {}, "tool, version 1.2.3\n"},
        // The root callback runs with no sub-command when only root options are given.
        FlowCase{{"--json"}, cmd::Ending::Returned, {"json on", "root callback"}, ""},
        FlowCase{{}, cmd::Ending::Returned, {"json off", "root callback"}, ""},
        FlowCase{{"--json", "push"},
                 cmd::Ending::Returned,
                 {"json on", "root callback", "run push"},
                 ""},
        // The group callback runs once the sub-command is resolved, before its arguments
        // are parsed: a bad option of the sub-command comes after it.
        FlowCase{{"push", "--bogus"}, cmd::Ending::UsageError, {"json off", "root callback"}, ""},
        FlowCase{{"push", "-h"}, cmd::Ending::HelpShown, {"json off", "root callback"}, ""},
        // An unknown command fails in resolution: no callback runs.
        FlowCase{{"exectue"}, cmd::Ending::UsageError, {"json off"}, ""},
        // Help is eager and given first: it wins over the command word, and the eager
        // options not given are not reached either.
        FlowCase{{"-h", "push"}, cmd::Ending::HelpShown, {}, ""}));

// The root callback is told the sub-command it is about to hand over to: the group "paths", not
// the full path to "show". It gets nullopt when no sub-command follows.
TEST(RootFlow, CallbackSeesTheSubcommandAboutToRun) {
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    cmd_test::run(*tree, {"paths", "show"});
    ASSERT_TRUE(r.root_called);
    EXPECT_EQ(r.root_saw_subcommand, std::optional<std::string>("paths"));

    Recorder bare;
    auto tree2 = cmd_test::make_tree(bare);
    cmd_test::run(*tree2, {});
    ASSERT_TRUE(bare.root_called);
    EXPECT_EQ(bare.root_saw_subcommand, std::nullopt);
}

// Naming a group with no sub-command ends with NoArgsHelp and status 2, not a usage error. show
// then writes the group's full help page rather than a usage hint; nothing reaches stdout and no
// command runs.
TEST(RootFlow, GroupWithoutSubcommandShowsItsHelpOnStderrWithStatusTwo) {
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, {"paths"});
    ASSERT_EQ(res.outcome.ending, cmd::Ending::NoArgsHelp);
    EXPECT_EQ(res.outcome.exit_code, 2);
    std::ostringstream err;
    res.outcome.show(err);
    EXPECT_EQ(err.str(),
              "Usage: tool paths [OPTIONS] COMMAND [ARGS]...\n"
              "\n"
              "  View and configure where files are stored.\n"
              "\n"
              "Options:\n"
              "  -h, --help  Show this message and exit.\n"
              "\n"
              "Commands:\n"
              "  show   Show the current path configuration.\n"
              "  set    Set a local storage path.\n"
              "  reset  Restore all paths to their defaults.\n");
    EXPECT_EQ(res.out, "");
    EXPECT_TRUE(r.calls.empty());
}

// The notice is "DeprecationWarning: The command 'run' is deprecated." followed by the declared
// message. The command still runs once and the run ends normally.
TEST(RootFlow, DeprecatedCommandRunsAfterANoticeOnStderr) {
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, {"run"});
    EXPECT_EQ(res.outcome.ending, cmd::Ending::Returned);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(res.err,
              "DeprecationWarning: The command 'run' is deprecated. use 'tool execute' instead\n");
    EXPECT_EQ(res.out, "");
}

// ---------------------------------------------------------------------------------------
// Default maps and parameter sources

// A group that also answers to an old name, as a program's root may for retired commands.
class RenamingGroup : public cmd::Group {
  public:
    using cmd::Group::Group;
    // Answers "old" with the push command and leaves every other name to the base lookup, so one
    // command is reachable under two names.
    const cmd::Command* get_command(cmd::Context& ctx, std::string_view name) const override {
        if (name == "old")
            return find("push");
        return cmd::Group::get_command(ctx, name);
    }
};

// A DefaultMap holds values per parameter name plus a child map per sub-command name, nested like
// the tree; set and set_child return the map so calls chain. The "ghost" key names no parameter of
// push, and the "nothing" child names no command. Every push case still returns normally, so
// neither causes an error.
TEST(DefaultMaps, CommandLineBeatsDefaultMapBeatsDeclaredDefault) {
    cmd::DefaultMap push_map;
    push_map.set("folder", "/proj").set("ghost", 1);
    cmd::DefaultMap set_map;
    set_map.set("kernel", "me/k");
    cmd::DefaultMap paths_map;
    paths_map.set_child("set", set_map);
    cmd::DefaultMap defaults;
    defaults.set_child("push", push_map)
        .set_child("paths", paths_map)
        .set_child("nothing", cmd::DefaultMap());

    struct Case {
        std::vector<std::string> args;
        std::string param;
        Value expected;
        cmd::ParamSource source;
    };
    // "--dir ." equals the default yet counts as CommandLine: the source records where a value
    // came from, not whether it differs.
    const std::vector<Case> cases = {
        {{"push"}, "folder", "/proj", cmd::ParamSource::DefaultMap},
        {{"push", "--dir", "x"}, "folder", "x", cmd::ParamSource::CommandLine},
        {{"push", "--dir", "."}, "folder", ".", cmd::ParamSource::CommandLine},
        {{"push"}, "gpu", false, cmd::ParamSource::Default},
        {{"paths", "set", "a", "b"}, "kernel", "me/k", cmd::ParamSource::DefaultMap},
        {{"paths", "set", "a", "b", "--kernel", "z"}, "kernel", "z", cmd::ParamSource::CommandLine},
        // The map is keyed by the path as typed; another command gets nothing from it.
        {{"run"}, "folder", ".", cmd::ParamSource::Default},
        {{"watch"}, "folder", ".", cmd::ParamSource::Default},
    };
    for (const Case& c : cases) {
        Recorder r;
        auto tree = cmd_test::make_tree(r);
        auto res = cmd_test::run(*tree, c.args, "", &defaults);
        ASSERT_EQ(res.outcome.ending, cmd::Ending::Returned) << res.outcome.message;
        ASSERT_EQ(r.calls.size(), 1u);
        // at() throws for a missing parameter, so a wrong name fails the case rather than
        // comparing against nothing.
        EXPECT_EQ(r.calls[0].params.at(c.param), c.expected) << c.args[0] << " " << c.param;
        EXPECT_EQ(r.calls[0].sources.at(c.param), c.source) << c.args[0] << " " << c.param;
    }
}

// The map is looked up by the name the user typed. "old" picks up the map stored under "old",
// while a map stored only under "push" is not consulted, and the declared "." is used.
TEST(DefaultMaps, KeyedByTheNameAsTyped) {
    Recorder r;
    RenamingGroup root("tool");
    // The Recorder keeps only the "folder" value of each call.
    root.command("push", "Push.", cmd_test::record(r, {"folder"}))
        .param(cmd::option("--dir").name("folder").default_value(".").show_default());
    cmd::DefaultMap typed, canonical;
    typed.set_child("old", cmd::DefaultMap().set("folder", "/typed"));
    canonical.set_child("push", cmd::DefaultMap().set("folder", "/canonical"));

    // Both runs share the tree and Recorder, so their calls are told apart by index.
    cmd_test::run(root, {"old"}, "", &typed);
    cmd_test::run(root, {"old"}, "", &canonical);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].params.at("folder"), Value("/typed"));
    EXPECT_EQ(r.calls[1].params.at("folder"), Value("."));
}

// Values from a default map pass through the same conversion as typed text. "30" arrives as the
// integer 30. "soon" fails with the message a typed value would get, naming the option
// "--interval".
TEST(DefaultMaps, MappedValuesAreCheckedLikeTypedOnes) {
    cmd::DefaultMap good, bad;
    good.set_child("watch", cmd::DefaultMap().set("interval", "30"));
    bad.set_child("watch", cmd::DefaultMap().set("interval", "soon"));
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    cmd_test::run(*tree, {"watch"}, "", &good);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].params.at("interval"), Value(30));
    auto res = cmd_test::run(*tree, {"watch"}, "", &bad);
    EXPECT_EQ(res.outcome.ending, cmd::Ending::UsageError);
    EXPECT_EQ(res.outcome.message,
              "Invalid value for '--interval': 'soon' is not a valid integer.");
}

// The help page shows the mapped value in place of the declared default ".".
TEST(DefaultMaps, HelpPageShowsTheMappedDefault) {
    cmd::DefaultMap defaults;
    defaults.set_child("push", cmd::DefaultMap().set("folder", "/proj"));
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, {"push", "--help"}, "", &defaults);
    EXPECT_NE(res.out.find("  --dir TEXT  [default: /proj]\n"), std::string::npos) << res.out;
}

// ---------------------------------------------------------------------------------------
// Endings raised inside a command, the user object, resilient parsing

std::unique_ptr<cmd::Group> tree_running(std::function<void(cmd::Context&)> body) {
    // A minimal tree around one command, "go", whose body is the given function. Its --tail and
    // --follow flags give the body something to read.
    auto root = std::make_unique<cmd::Group>("tool");
    // Registers "-h" and "--help" as help names; the expected hint "Try 'tool go -h'" uses the
    // first.
    root->context_settings({{"-h", "--help"}});
    root->command("go", "Do it.", std::move(body))
        .param(cmd::flag("--tail"))
        .param(cmd::flag("--follow"));
    return root;
}

// Each ending a body can raise comes back as a value with its status. exit keeps its code, abort
// gives 1, an Interrupted exception becomes an abort with cause Interrupt, and no_args_help gives
// 2.
TEST(Endings, CommandEndingsComeBackAsValues) {
    struct Case {
        std::string name;
        std::function<void(cmd::Context&)> body;
        cmd::Ending ending;
        int code;
        cmd::AbortCause cause;
    };
    const std::vector<Case> cases = {
        {"returns", [](cmd::Context&) {}, cmd::Ending::Returned, 0, cmd::AbortCause::Explicit},
        {"exit", [](cmd::Context& c) { c.exit(3); }, cmd::Ending::Exit, 3,
         cmd::AbortCause::Explicit},
        {"abort", [](cmd::Context& c) { c.abort(); }, cmd::Ending::Abort, 1,
         cmd::AbortCause::Explicit},
        {"declined", [](cmd::Context& c) { c.abort(cmd::AbortCause::Declined); },
         cmd::Ending::Abort, 1, cmd::AbortCause::Declined},
        {"ctrl-c", [](cmd::Context&) { throw support::Interrupted(); }, cmd::Ending::Abort, 1,
         cmd::AbortCause::Interrupt},
        {"no-args help", [](cmd::Context& c) { c.no_args_help(); }, cmd::Ending::NoArgsHelp, 2,
         cmd::AbortCause::Explicit},
    };
    // A new tree per case, built around that case's body.
    for (const Case& c : cases) {
        auto tree = tree_running(c.body);
        auto res = cmd_test::run(*tree, {"go"});
        EXPECT_EQ(res.outcome.ending, c.ending) << c.name;
        EXPECT_EQ(res.outcome.exit_code, c.code) << c.name;
        // The abort cause is compared only for abort endings.
        if (c.ending == cmd::Ending::Abort) {
            EXPECT_EQ(res.outcome.abort_cause, c.cause) << c.name;
        }
    }
}

// fail inside a running command gives a usage error with that command's usage line and hint, the
// same shape as a parse error.
TEST(Endings, FailFromACommandCarriesThatCommandsUsage) {
    auto tree = tree_running([](cmd::Context& c) {
        // Flags are read by parameter name while the body runs.
        if (c.flag("tail") && c.flag("follow"))
            c.fail("--tail cannot be combined with --follow.");
    });
    auto res = cmd_test::run(*tree, {"go", "--tail", "--follow"});
    EXPECT_EQ(res.outcome.ending, cmd::Ending::UsageError);
    EXPECT_EQ(res.outcome.usage, "Usage: tool go [OPTIONS]");
    EXPECT_EQ(res.outcome.hint, "Try 'tool go -h' for help.");
    EXPECT_EQ(res.outcome.message, "--tail cannot be combined with --follow.");
}

// Unlike Interrupted, which becomes an abort, a ProcessExit or any other exception leaves
// cmd_test::run to reach the caller.
TEST(Endings, ProcessExitAndOrdinaryErrorsPassThroughTheReturningRunner) {
    auto exits = tree_running([](cmd::Context&) { throw support::ProcessExit(124); });
    EXPECT_THROW(cmd_test::run(*exits, {"go"}), support::ProcessExit);
    auto fails = tree_running([](cmd::Context&) { throw std::runtime_error("boom"); });
    EXPECT_THROW(cmd_test::run(*fails, {"go"}), std::runtime_error);
}

// main_status turns each ending into an exit status and prints what that ending needs on stderr.
// An exit without a code gives 0. An exit with a message gives 1 and prints the message with a
// newline. An interrupt adds a blank line before "Aborted!", other errors are prefixed with their
// type name, and help leaves stderr empty.
TEST(Endings, StandaloneStatusAndWhatIsPrinted) {
    struct Case {
        std::string name;
        std::function<void(cmd::Context&)> body;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool terminal = false;  // whether stderr is a terminal
    };
    // On a terminal, escape and bell characters are shown in caret form, "^[" and "^G". Off a
    // terminal, a whole sequence such as "\x1b[31m" is removed, leaving only "bad".
    const std::vector<Case> cases = {
        {"returns", [](cmd::Context&) {}, {"go"}, 0, ""},
        {"exit without code", [](cmd::Context&) { throw support::ProcessExit(); }, {"go"}, 0, ""},
        {"exit 124", [](cmd::Context&) { throw support::ProcessExit(124); }, {"go"}, 124, ""},
        {"exit message",
         [](cmd::Context&) { throw support::ProcessExit(std::string("❌  failed\n    fix it")); },
         {"go"},
         1,
         "❌  failed\n    fix it\n"},
        {"requested exit", [](cmd::Context& c) { c.exit(5); }, {"go"}, 5, ""},
        {"abort", [](cmd::Context& c) { c.abort(); }, {"go"}, 1, "Aborted!\n"},
        {"ctrl-c", [](cmd::Context&) { throw support::Interrupted(); }, {"go"}, 1, "\nAborted!\n"},
        {"error",
         [](cmd::Context&) { throw support::ValueError("bad value"); },
         {"go"},
         1,
         "ValueError: bad value\n"},
        {"usage",
         [](cmd::Context&) {},
         {"go", "x"},
         2,
         "Usage: tool go [OPTIONS]\nTry 'tool go -h' for help.\n\nError: Got unexpected extra "
         "argument (x)\n"},
        {"help", [](cmd::Context&) {}, {"-h"}, 0, ""},
        // An exit message or an error's text may quote the service: on a terminal its
        // escape sequences are made visible, off a terminal they are dropped.
        {"exit message with escapes, terminal",
         [](cmd::Context&) {
             // The literal is split because a hex escape takes every hex digit that follows it:
             // "\x07bad" would read b, a and d as part of the escape.
             throw support::ProcessExit(
                 std::string("\x1b]0;owned\x07"
                             "bad\n    x"));
         },
         {"go"},
         1,
         "^[]0;owned^Gbad\n    x\n",
         true},
        {"exit message with escapes, pipe",
         [](cmd::Context&) { throw support::ProcessExit(std::string("\x1b[31mbad\x1b[0m")); },
         {"go"},
         1,
         "bad\n"},
        {"error text with escapes, terminal",
         [](cmd::Context&) { throw support::ValueError("bad \x1b[2Jname"); },
         {"go"},
         1,
         "ValueError: bad ^[[2Jname\n",
         true},
    };
    for (const Case& c : cases) {
        auto tree = tree_running(c.body);
        std::ostringstream out, err;
        cmd::RunOptions o;
        o.prog_name = "tool";
        o.io.out = &out;
        o.io.err = &err;
        // Only stderr's terminal flag varies between cases.
        o.io.err_is_terminal = c.terminal;
        o.width = 78;
        // Status and stderr text are checked together for each case.
        EXPECT_EQ(cmd::main_status(*tree, c.args, o), c.status) << c.name;
        EXPECT_EQ(err.str(), c.err) << c.name;
    }
}

// A refused write ends the invocation with 1 and one line on the stream that still works,
// whatever the ending would otherwise have been.
TEST(Endings, StandaloneFailedWriteGivesOneAndOneLine) {
    struct Case {
        std::string name;
        std::function<void(cmd::Context&)> body;
        std::vector<std::string> args;
        bool out_refuses;  // else stderr refuses every write
        std::string line;  // on the other stream
    };
    // The line written when stdout refuses, and below it the line for stderr.
    const std::string out_line = "Error: could not write to standard output\n";
    const std::string err_line = "Error: could not write to standard error\n";
    // A body that does nothing, for cases decided before the command runs or by help.
    const auto nothing = [](cmd::Context&) {};
    // Help sent to a refusing stdout, a command writing through c.out() without checking, and a
    // WriteError thrown by a command each end with one line on stderr. The WriteError's own text
    // follows "Error: ". When stderr refuses instead, a usage error, an exit message and an error
    // each fall back to one line on stdout.
    const std::vector<Case> cases = {
        {"help", nothing, {"-h"}, true, out_line},
        {"unchecked output", [](cmd::Context& c) { c.out() << "data\n"; }, {"go"}, true, out_line},
        {"sink error",
         [](cmd::Context&) { throw support::WriteError("could not write to standard output: x"); },
         {"go"},
         true,
         "Error: could not write to standard output: x\n"},
        {"usage", nothing, {"go", "x"}, false, err_line},
        {"exit message",
         [](cmd::Context&) { throw support::ProcessExit(std::string("failed")); },
         {"go"},
         false,
         err_line},
        {"error", [](cmd::Context&) { throw support::ValueError("bad"); }, {"go"}, false, err_line},
    };
    for (const Case& c : cases) {
        auto tree = tree_running(c.body);
        std::ostringstream out, err;
        // An ostream built on a null stream buffer has badbit set from construction, so no write
        // to it can succeed.
        std::ostream refusing(nullptr);  // every write fails, as on a full disk
        cmd::RunOptions o;
        o.prog_name = "tool";
        // Exactly one of the two streams refuses in each case.
        o.io.out = c.out_refuses ? &refusing : &out;
        o.io.err = c.out_refuses ? &err : &refusing;
        o.width = 78;
        // Status 1 in every case, including help, whose status is otherwise 0, and usage, whose
        // status is otherwise 2.
        EXPECT_EQ(cmd::main_status(*tree, c.args, o), 1) << c.name;
        EXPECT_EQ(c.out_refuses ? err.str() : out.str(), c.line) << c.name;
    }
}

// The object passed to the run is reachable from a command two levels down through ctx.object with
// its type. The command's change is visible to the caller afterwards, so the command works on the
// caller's object itself.
TEST(UserObject, SharedWithEveryCommandOfTheInvocation) {
    using HandBack = std::map<std::string, std::string>;
    cmd::Group root("tool");
    root.group("sub", "Sub.").command("leaf", "Leaf.", [](cmd::Context& ctx) {
        // The null check lets the same body run when no object was passed, as the second run below
        // does.
        if (auto* m = ctx.object<HandBack>())
            (*m)["project"] = "/made/here";
    });
    // The std::any holds the map; any_cast to a reference below reads that stored map in place.
    std::any obj = HandBack{};
    cmd_test::run(root, {"sub", "leaf"}, "", nullptr, &obj);
    EXPECT_EQ(std::any_cast<HandBack&>(obj).at("project"), "/made/here");
    // Without an object the command sees none.
    auto res = cmd_test::run(root, {"sub", "leaf"});
    EXPECT_EQ(res.outcome.ending, cmd::Ending::Returned);
}

// With resilient parsing, every one of these lines returns normally, prints nothing on either
// stream, and runs neither the root callback nor any command. They cover an unknown command,
// missing arguments, an extra argument, a bad integer, a bare group, a dangling option value, a
// confirmation, help and version.
TEST(ResilientParsing, NeitherFailsNorRuns) {
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    for (std::vector<std::string> args : {std::vector<std::string>{"exectue"},
                                          {"paths", "set"},
                                          {"push", "x"},
                                          {"watch", "--interval", "abc"},
                                          {"paths"},
                                          {"push", "--x", "-q", "--dir"},
                                          {"paths", "set", "--kernel"},
                                          {"paths", "reset"},
                                          {"run", "--gpu=1", "-h"},
                                          {"-V"}}) {
        std::ostringstream out, err;
        cmd::RunOptions o;
        o.prog_name = "tool";
        o.io.out = &out;
        o.io.err = &err;
        o.width = 78;
        o.resilient_parsing = true;
        // Empty input, so any prompt would meet end of input at once rather than wait.
        std::istringstream in("");
        o.io.in = &in;
        auto outcome = cmd::run(*tree, args, o);
        // args[0] labels the failing case.
        EXPECT_EQ(outcome.ending, cmd::Ending::Returned) << args[0];
        EXPECT_EQ(out.str() + err.str(), "") << args[0];
    }
    EXPECT_TRUE(r.calls.empty());
    EXPECT_FALSE(r.root_called);
}

}  // namespace

namespace {

// A deprecated option still sets its value, and its notice names the option. When the option is
// absent, the flag arrives as false and stderr stays empty.
TEST(DeprecatedOption, WorksAndWarnsOnlyWhenTyped) {
    Recorder r;
    cmd::Group root("tool");
    root.command("pull", "Pull.", cmd_test::record(r, {"legacy"}))
        .param(cmd::flag("--notebook").name("legacy").deprecated("use --pull-notebook instead"));
    auto typed = cmd_test::run(root, {"pull", "--notebook"});
    EXPECT_EQ(typed.err,
              "DeprecationWarning: The option '--notebook' is deprecated. use --pull-notebook "
              "instead\n");
    auto absent = cmd_test::run(root, {"pull"});
    EXPECT_EQ(absent.err, "");
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].params.at("legacy"), Value(true));
    EXPECT_EQ(r.calls[1].params.at("legacy"), Value(false));
}

// What completion and the dispatcher read off the tree, without running anything.
TEST(Introspection, TreeReadsInRegistrationAndDeclarationOrder) {
    // Only the tree is built and read; nothing is run.
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    std::vector<std::string> names;
    // commands() yields every registered command in registration order, including the hidden
    // "commands" that help leaves out.
    for (const auto& c : tree->commands())
        names.push_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"push", "watch", "init", "logs", "convert", "upload",
                                               "notebooks", "commands", "run", "paths"}));
    EXPECT_TRUE(tree->find("commands")->is_hidden());
    EXPECT_EQ(tree->find("run")->deprecation_message(), "use 'tool execute' instead");
    // find returns nullptr for an unknown name. as_group is nullptr for a plain command and
    // non-null for a group.
    EXPECT_EQ(tree->find("nope"), nullptr);
    ASSERT_NE(tree->find("paths")->as_group(), nullptr);
    EXPECT_EQ(tree->find("push")->as_group(), nullptr);
    EXPECT_NE(tree->find("paths")->as_group()->find("set"), nullptr);

    struct Case {
        std::string command, param;
        std::vector<std::string> opts, secondary;
        bool takes_value;
        cmd::TypeKind type;
    };
    // opts lists "--follow" before "-f", although the help page shows "-f, --follow". The off
    // spelling of a pair sits in secondary_opts. A positional argument's opts hold just its name.
    const std::vector<Case> cases = {
        {"init", "gpu", {"--gpu"}, {"--no-gpu"}, false, cmd::TypeKind::Bool},
        {"init", "notebook", {"notebook"}, {}, true, cmd::TypeKind::Text},
        {"watch", "timeout", {"--timeout"}, {}, true, cmd::TypeKind::Integer},
        {"watch", "on_timeout", {"--on-timeout"}, {}, true, cmd::TypeKind::Choice},
        {"logs", "follow", {"--follow", "-f"}, {}, false, cmd::TypeKind::Bool},
        {"logs", "output_file", {"--output"}, {}, true, cmd::TypeKind::Path},
        {"notebooks", "search", {"--search", "-s"}, {}, true, cmd::TypeKind::Text},
    };
    for (const Case& c : cases) {
        // find_param takes the parameter name, not an option spelling.
        const cmd::Param* p = tree->find(c.command)->find_param(c.param);
        ASSERT_NE(p, nullptr) << c.param;
        EXPECT_EQ(p->opts(), c.opts) << c.param;
        EXPECT_EQ(p->secondary_opts(), c.secondary) << c.param;
        EXPECT_EQ(p->takes_value(), c.takes_value) << c.param;
        EXPECT_EQ(p->get_type().kind(), c.type) << c.param;
    }
    // Choices keep their declared order, the same order the error "is not one of 'warn', 'cancel'"
    // uses.
    EXPECT_EQ(tree->find("watch")->find_param("on_timeout")->get_type().choices(),
              (std::vector<std::string>{"warn", "cancel"}));
    // upload's path type refuses files, which matches the "is a file" error in PathChecks.
    EXPECT_FALSE(tree->find("upload")->find_param("path")->get_type().path_checks().file_okay);
    // The declared parameters never include the help option, which belongs to a context.
    EXPECT_EQ(tree->find("push")->params().size(), 3u);
}

}  // namespace
