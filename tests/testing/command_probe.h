// Runs every command body of a command tree once, to catch a body that reads a parameter
// its command does not declare, or reads it the wrong way (cmd::ParamReadError). Such a
// read fails whatever the user typed, so one run of each body over a command line that
// satisfies its declaration finds it: every required argument or option, and every
// parameter that would prompt, gets a value of its type (a confirmation is answered by
// its flag); everything else keeps its default.
//
// Bodies run with Ctrl-C already pending, so whatever waits, sleeps or reaches the network
// ends at once, with no input and with both streams captured. Run it inside a sandbox
// (isolated HOME and configuration folders) from a scratch folder as the current one: a
// body may write there before it ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "support/errors.h"
#include "support/sync.h"

namespace testing_support {

namespace probe_detail {

// A word of the parameter's type that passes its checks; paths are made in `scratch`.
inline std::string value_for(const cmd::Param& p, const std::filesystem::path& scratch) {
    const cmd::ParamType& type = p.get_type();
    switch (type.kind()) {
        case cmd::TypeKind::Integer: {
            std::int64_t n = type.min().value_or(1);
            if (type.max() && n > *type.max())
                n = *type.max();
            return std::to_string(n);
        }
        case cmd::TypeKind::Choice:
            return type.choices().empty() ? "" : type.choices().front();
        case cmd::TypeKind::Path: {
            const cmd::PathChecks& checks = type.path_checks();
            if (!checks.exists)
                return (scratch / "probe-new").string();
            if (!checks.file_okay)
                return scratch.string();
            const auto file = scratch / "probe.txt";
            std::ofstream(file) << "probe\n";
            return file.string();
        }
        default:
            return "probe";
    }
}

// The command's own words: a value for each required argument and for each option that
// is required or would prompt.
inline std::vector<std::string> words_for(const cmd::Command& command,
                                          const std::filesystem::path& scratch) {
    std::vector<std::string> words;
    for (const cmd::Param& p : command.params()) {
        const bool asks = p.prompt_kind() != cmd::PromptKind::None;
        if (p.is_argument()) {
            if (p.is_required() || asks)
                words.push_back(value_for(p, scratch));
        } else if (p.is_flag()) {
            if (asks)
                words.push_back(p.opts().front());
        } else if (asks || (p.is_required() && p.get_default().is_none())) {
            words.push_back(p.opts().front());
            words.push_back(value_for(p, scratch));
        }
    }
    return words;
}

struct Probe {
    std::filesystem::path scratch;
    cmd::Context::Setup setup;
    std::vector<std::string> faults;

    void visit(const cmd::Command& command, cmd::Context* parent, const std::string& name) {
        std::unique_ptr<cmd::Context> ctx =
            parent ? std::make_unique<cmd::Context>(command, name, parent)
                   : std::make_unique<cmd::Context>(command, name, setup);
        const cmd::Group* group = command.as_group();
        std::vector<std::string> words = words_for(command, scratch);
        std::optional<std::string> next;
        if (group && !group->commands().empty())
            next = group->commands().front()->name();
        if (next)
            words.push_back(*next);  // a group's own line goes on to a command
        try {
            command.parse_args(*ctx, words);
        } catch (const cmd::UsageError& e) {
            faults.push_back(ctx->command_path() +
                             ": the probe's line was refused: " + e.message());
            return;
        }
        if (group)
            ctx->set_invoked_subcommand(next);
        run_body(command, *ctx);
        if (group)
            for (const auto& child : group->commands())
                visit(*child, ctx.get(), child->name());
    }

    void run_body(const cmd::Command& command, cmd::Context& ctx) {
        if (!command.get_callback())
            return;
        support::interrupt::trigger();
        try {
            command.get_callback()(ctx);
        } catch (const cmd::ParamReadError& e) {
            faults.push_back(e.what());
        } catch (...) {
            // Any other ending is the body's own business here.
        }
        support::interrupt::clear();
    }
};

}  // namespace probe_detail

// Every fault found, one text each naming the command; empty when every body reads only
// what its command declares, the way the declaration allows.
inline std::vector<std::string> probe_parameter_reads(const cmd::Command& root,
                                                      const std::filesystem::path& scratch) {
    std::ostringstream out, err;
    std::istringstream in;
    probe_detail::Probe probe;
    probe.scratch = scratch;
    probe.setup.io.out = &out;
    probe.setup.io.err = &err;
    probe.setup.io.in = &in;
    probe.visit(root, nullptr, root.name());
    return probe.faults;
}

}  // namespace testing_support
