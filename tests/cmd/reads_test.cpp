// Parameter reads of a command body, checked against the declaration: a misspelled name or
// a read of the wrong kind fails on every run, whatever was typed, and the probe that runs
// every body of a tree once finds each such read.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "testing/command_probe.h"
#include "testing/sandbox.h"

namespace {

using Body = std::function<void(cmd::Context&)>;

// One command declaring a parameter of every kind, running `body`.
std::unique_ptr<cmd::Group> tree_with(Body body) {
    auto root = std::make_unique<cmd::Group>("tool");
    root->command("go", "Go.", std::move(body))
        .param(cmd::argument("name"))
        .param(cmd::argument("extra").optional())
        .param(cmd::option("--dir").name("folder").default_value("."))
        .param(cmd::option("--tail").type(cmd::integer()))
        .param(cmd::option("--limit").default_value(20))
        .param(cmd::option("--mode").type(cmd::choice({"a", "b"})).default_value("a"))
        .param(cmd::option("--gpu/--no-gpu"))
        .param(cmd::option("--internet/--no-internet").default_value(true))
        .param(cmd::flag("--force"))
        .param(cmd::confirmation_option("Sure?"));
    return root;
}

// Every case runs the same command line, so whether a read passes depends only on how the
// parameter is declared. The line gives --tail and --gpu, yet integer("tail") and flag("gpu") are
// still refused, while reads the declaration guarantees return normally.
TEST(CheckedReads, FollowTheDeclarationNotTheValue) {
    struct Case {
        std::string read;
        Body body;
        bool allowed;
    };
    // Reads use each parameter's name rather than its spelling: --dir is read as "folder" and
    // --gpu/--no-gpu as "gpu". The line passes --yes for the confirmation option, yet value("yes")
    // is still refused.
    const std::vector<Case> cases{
        {"text of a required argument", [](cmd::Context& c) { c.text("name"); }, true},
        {"text of an optional argument", [](cmd::Context& c) { c.text("extra"); }, false},
        {"opt_text of an optional argument", [](cmd::Context& c) { c.opt_text("extra"); }, true},
        {"text of an option with a default", [](cmd::Context& c) { c.text("folder"); }, true},
        {"text of a choice", [](cmd::Context& c) { c.text("mode"); }, true},
        {"a misspelled name", [](cmd::Context& c) { c.opt_text("fodler"); }, false},
        {"the spelling, not the name", [](cmd::Context& c) { c.text("dir"); }, false},
        {"a value that is not exposed", [](cmd::Context& c) { c.value("yes"); }, false},
        // Given on the command line, and still refused: without --tail it would be absent.
        {"integer of an option without default", [](cmd::Context& c) { c.integer("tail"); }, false},
        {"opt_integer of it", [](cmd::Context& c) { c.opt_integer("tail"); }, true},
        {"integer of an integer default", [](cmd::Context& c) { c.integer("limit"); }, true},
        {"integer of a text", [](cmd::Context& c) { c.opt_integer("folder"); }, false},
        {"text of an integer", [](cmd::Context& c) { c.text("limit"); }, false},
        {"flag of a pair without default", [](cmd::Context& c) { c.flag("gpu"); }, false},
        {"tristate of it", [](cmd::Context& c) { c.tristate("gpu"); }, true},
        {"flag of a pair with a default", [](cmd::Context& c) { c.flag("internet"); }, true},
        {"flag of a flag", [](cmd::Context& c) { c.flag("force"); }, true},
        {"flag of a value option", [](cmd::Context& c) { c.tristate("folder"); }, false},
        {"text of a flag", [](cmd::Context& c) { c.opt_text("force"); }, false},
    };
    // A fresh tree per case, because tree_with moves its body into the one command it builds.
    for (const Case& c : cases) {
        auto tree = tree_with(c.body);
        std::ostringstream out, err;
        cmd::RunOptions o;
        o.io.out = &out;
        o.io.err = &err;
        o.width = 78;
        // "n" fills the required argument and --yes is given for the confirmation option, so the
        // run can reach the body. --tail and --gpu are present to show that a supplied value does
        // not turn a refused read into an allowed one.
        const std::vector<std::string> line{"go", "n", "--tail", "5", "--gpu", "--yes"};
        // An allowed read must let the run end with Ending::Returned. A refused one must escape
        // cmd::run as ParamReadError instead of becoming an exit status.
        if (c.allowed) {
            EXPECT_EQ(cmd::run(*tree, line, o).ending, cmd::Ending::Returned) << c.read;
        } else {
            EXPECT_THROW(cmd::run(*tree, line, o), cmd::ParamReadError) << c.read;
        }
    }
}

// "fine" reads correctly even though its path types demand an existing file and an existing
// directory and its --dir is required, so the probe must get it past those checks. "misspelt" and
// "late" each hold one wrong read, and "ok" reads nothing, so exactly two faults are expected.
TEST(ParameterProbe, FindsEveryWrongReadOfATree) {
    // The scratch directory is handed to the probe alongside the tree whose path parameters
    // require existing entries.
    testing_support::TempDir scratch;
    cmd::Group root("tool");
    root.command("fine", "Reads well.",
                 [](cmd::Context& c) {
                     c.text("script");
                     c.opt_integer("tail");
                     // Allowed as text because --dir is marked required, not because it has a
                     // default.
                     c.text("folder");
                 })
        .param(cmd::argument("script").type(cmd::path({.exists = true, .dir_okay = false})))
        .param(cmd::option("--tail").type(cmd::integer()))
        .param(cmd::option("--dir")
                   .name("folder")
                   .type(cmd::path({.exists = true, .file_okay = false}))
                   .required())
        .param(cmd::confirmation_option("Sure?"));
    root.command("misspelt", "Reads a name it lacks.", [](cmd::Context& c) { c.text("fodler"); })
        .param(cmd::option("--dir").name("folder").default_value("."));
    cmd::Group& sub = root.group("sub", "A group.");
    sub.command("late", "Reads wrongly after a blocking wait.",
                [](cmd::Context& c) {
                    // The wrong read comes only after an hour-long wait, so the test finishes only
                    // if the probe cuts this wait short. The last check makes sure no interrupt
                    // stays pending afterwards.
                    support::interrupt::sleep_for(std::chrono::hours(1));
                    c.integer("tail");
                })
        .param(cmd::option("--tail").type(cmd::int_range(1, std::nullopt)))
        .param(cmd::option("--kind").type(cmd::choice({"x", "y"})).required());
    sub.command("ok", "Reads nothing.", [](cmd::Context&) {});

    const std::vector<std::string> faults =
        testing_support::probe_parameter_reads(root, scratch.path());
    // Faults come in tree order: "misspelt" under the root before "late" under "sub". Each names
    // the full command path and the name read.
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_NE(faults[0].find("'tool misspelt' reads 'fodler'"), std::string::npos) << faults[0];
    EXPECT_NE(faults[1].find("'tool sub late' reads 'tail' as always set"), std::string::npos)
        << faults[1];
    EXPECT_FALSE(support::interrupt::pending());
}

}  // namespace
