// Every command body of the program's tree reads only the parameters its declaration has,
// each the way the declaration allows. A body added later is covered as soon as the tree
// binds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarrow/cli/cli.h"
#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"
#include "testing/command_probe.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;

TEST(CliReads, EveryBodyReadsWhatItsCommandDeclares) {
    testing_support::Sandbox sandbox;
    testing_support::TempDir scratch;
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch.path());
    auto capture = tarrow::ui::testing::reinit({});
    const std::vector<std::string> faults =
        testing_support::probe_parameter_reads(tarrow::cli::root(), scratch.path());
    tarrow::ui::testing::reset();
    fs::current_path(cwd);
    for (const std::string& fault : faults) {
        ADD_FAILURE() << fault;
    }
}

}  // namespace
