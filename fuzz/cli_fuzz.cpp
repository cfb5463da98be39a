// The command-line parser over the real command tree with any words (one per input line):
// a parse that runs nothing ends in one of the framework's endings, never in another error;
// its exit status is one the program documents; and resolving the command path never fails.
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fuzz.h"
#include "tarrow/cli/cli.h"
#include "tarrow/cli/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::scratch();
    std::vector<std::string> args;
    std::string_view text = fuzz::text_of(data, size);
    while (!text.empty() && args.size() < 32) {
        const std::size_t end = text.find('\n');
        args.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    const cmd::Group& root = tarrow::cli::root();
    tarrow::dispatch::resolve_path(root, args);

    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    cmd::RunOptions options;
    options.prog_name = "tarrow";
    options.io.out = &out;
    options.io.err = &err;
    options.io.in = &in;
    options.width = 80;
    options.resilient_parsing = true;
    const cmd::Outcome outcome = cmd::run(root, args, options);
    FUZZ_CHECK(outcome.exit_code == 0 || outcome.exit_code == 1 || outcome.exit_code == 2);
    return 0;
}
