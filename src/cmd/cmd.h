// The command-line framework: a declarative tree of groups and commands with typed
// parameters, a parser, help pages, prompts, and runners that turn one command line into
// an ending the caller can inspect (or, standalone, into the process's exit status).
//
// It owns: declaring commands (positional arguments; value options, flags, on/off pairs
// "--x/--no-x" whose default may be none, confirmation options, eager options such as help
// and version), parsing a command line against them (long and short spellings,
// "--opt=value", "-ovalue", clustered short flags, "--", last occurrence wins), the value
// types text / integer / choice / path and their checks, default maps keyed by the command
// path as typed (command line > default map > declared default), the Context handed to
// every callback, usage errors with exit status 2, aborts with their cause, exit requests,
// help pages, and yes/no and text prompts with injectable input.
//
// It does not own: anything of the program built on it (names, texts, what commands do),
// and it never ends the process except through run_standalone().
//
// The tree is built once and then only read: every const operation on Command, Group and
// Param is safe from any thread (completion reads the tree while the main thread waits).
//
// The declarations live in parts, all included here: values.h (values, default maps, value
// types), param.h (parameters), command.h (commands and groups), io.h (streams),
// endings.h (endings and the Outcome), context.h (the Context); this header adds the
// runners and the prompts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "cmd/context.h"
#include "cmd/endings.h"
#include "cmd/format.h"
#include "cmd/io.h"
#include "cmd/param.h"
#include "cmd/values.h"

namespace cmd {

// ---------------------------------------------------------------------------------------
// Runners

struct RunOptions {
    std::string prog_name;  // the root's name in usage lines
    const DefaultMap* default_map = nullptr;
    std::any* obj = nullptr;  // the user object, shared by every context
    // The streams (default: the process's, all taken as not terminals). A program's entry
    // passes Io::standard(), so text to a terminal keeps its colour and hidden input turns
    // echo off there.
    Io io;
    std::optional<int> width;        // help width; default terminal_help_width()
    bool resilient_parsing = false;  // parse without failing, run nothing
    // Asked when a failed write is reported: true while stdout is kept for machine-readable
    // output (a JSON mode the invocation switched on), so the report stays off it.
    std::function<bool()> out_holds_data;
};

// Runs `root` over `args` (without the program's own name) and returns how it ended.
// Framework endings (usage errors, aborts, exit requests, help, version) come back as the
// Outcome, unprinted; support::Interrupted inside the invocation becomes an abort whose
// cause is Interrupt. Everything else a command throws (support::ProcessExit, ordinary
// errors) passes through untouched.
Outcome run(const Command& root, const std::vector<std::string>& args, const RunOptions& options);

// Standalone mode: runs `root` and returns the process's exit status after printing what
// the ending needs: a usage error or the no-arguments help shows itself, an abort prints
// "Aborted!", a process exit with a message prints the message, any other error prints
// its kind and message; all on stderr. Status: 0, the exit's code, 2 for usage errors,
// 1 for aborts, messages and errors. A write to stdout or stderr that failed anywhere in
// the invocation (support::WriteError, or a stream found failed at the end) gives 1 and
// one error line on whichever stream still works.
int main_status(const Command& root, const std::vector<std::string>& args, RunOptions options);
// main_status, then ends the process with that status (support/detached.h says how).
[[noreturn]] void run_standalone(const Command& root, const std::vector<std::string>& args,
                                 RunOptions options);

// ---------------------------------------------------------------------------------------
// Prompts

struct PromptOptions {
    std::optional<std::string> default_value;  // taken on an empty answer; shown as "[x]"
    bool hide_input = false;                   // no echo on a terminal (secrets)
    bool show_default = true;
    bool to_err = false;  // write the question on stderr (also when io.prompt_to_err)
    ParamType type;       // the answer is checked and converted; errors re-ask
};

// Asks for a line of text: "<text>: " or "<text> [default]: ". An empty answer takes the
// default, or asks again when there is none. End of input aborts (EndOfInput), Ctrl-C
// aborts (Interrupt).
Value prompt(const Io& io, std::string_view text, const PromptOptions& options = {});
// Asks a yes/no question: "<text> [y/N]: " (or "[Y/n]"). "y"/"yes" and "n"/"no" in any
// case answer; an empty answer takes the default; anything else asks again. With
// `abort_on_no`, a no aborts (Declined). End of input and Ctrl-C abort.
bool confirm(const Io& io, std::string_view text, bool default_answer = false,
             bool abort_on_no = false, bool to_err = false);

}  // namespace cmd
