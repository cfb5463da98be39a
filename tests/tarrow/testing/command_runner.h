// Runs one command line of the program in-process, as the shell does: through the
// dispatcher, with the terminal output captured and the answers to prompts given as text.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tarrow/cli/dispatch.h"
#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"

namespace command_runner {

// How a command line ended and what it wrote.
struct Ran {
    int code = -1;
    std::string out;      // the human stream and envelopes on standard output
    std::string err;      // standard error: ui's lines, then the dispatcher's own
    std::string prompts;  // what the framework's prompts wrote
};

// Runs `argv` (without the program name) with `input` as the prompts' input. Each run starts
// from a fresh output module, JSON mode off, built with `output` (a stream that goes away).
inline Ran run(const std::vector<std::string>& argv, const std::string& input = "",
               const tarrow::ui::testing::Options& output = {}) {
    auto capture = tarrow::ui::testing::reinit(output);
    std::ostringstream prompts;
    std::ostringstream err;
    std::istringstream in(input);
    tarrow::dispatch::Options options;
    options.io.out = &prompts;
    options.io.err = &err;
    options.io.in = &in;
    options.width = 78;
    Ran ran;
    ran.code = tarrow::dispatch::dispatch(argv, options);
    ran.out = capture->out;
    ran.err = capture->err + err.str();
    ran.prompts = prompts.str();
    tarrow::ui::testing::reset();
    return ran;
}

}  // namespace command_runner
