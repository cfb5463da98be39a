// The README's quick start, walked as written: its command block is read out of README.md
// and every line run in order against the fake Kaggle service, in a fresh home, so the
// README cannot drift from what the built binary does. The texts the quick start quotes
// must be what the walk printed, and the files must land where it says.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "run_tarrow.h"
#include "support/json.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_tarrow;
using e2e::Turn;
using support::json::Json;
using testing_support::read_file;
using Words = std::vector<std::string>;

const std::string USER = "ada";
const std::string KEY = "0123456789abcdef0123456789abcdef";

// The quick start of the README: the lines of its command block, and the section's text.
struct QuickStart {
    std::vector<std::string> commands;
    std::string text;
};

QuickStart read_quick_start() {
    const std::string readme = read_file(fs::path(TARROW_SOURCE_DIR) / "README.md");
    QuickStart quick;
    std::istringstream lines(readme);
    bool in_section = false, in_block = false, block_seen = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "### Quick start") {
            in_section = true;
            continue;
        }
        if (!in_section)
            continue;
        if (line.starts_with("#"))
            break;  // the next heading
        quick.text += line + "\n";
        if (line.starts_with("```")) {
            in_block = !in_block && !block_seen && line == "```sh";
            block_seen = true;
        } else if (in_block) {
            // A comment starts with a '#' after a blank.
            line = line.substr(0, line.find(" #"));
            line = line.substr(0, line.find_last_not_of(' ') + 1);
            if (!line.empty())
                quick.commands.push_back(line);
        }
    }
    return quick;
}

Words words_of(const std::string& line) {
    std::istringstream in(line);
    Words words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

class QuickStartWalk : public ::testing::Test {
  protected:
    QuickStartWalk() {
        service.set_credentials({USER, KEY});
        // The kernel `init` names: a run that has completed by the first look at it.
        fake_kaggle::Kernel kernel;
        kernel.ref = USER + "/hello";
        kernel.statuses = {"COMPLETE"};
        fake_kaggle::LogEvent first, second;
        first.data = "Loading data...\n";
        second.data = "accuracy: 0.967\n";
        kernel.log = {first, second};
        kernel.outputs = {{"result.csv", "species,count\nsetosa,50\n"}};
        kernel.executed_from_push = true;
        kernel.progress_from_push = true;
        service.add_kernel(kernel);
        fake_kaggle::Dataset iris;
        iris.ref = "uciml/iris";
        iris.title = "Iris Species";
        iris.files = {{"Iris.csv", "Id,SepalLengthCm,Species\n1,5.1,Iris-setosa\n"}};
        service.add_dataset(iris);
        fs::create_directories(work());
    }

    fs::path work() const { return sandbox.root() / "work"; }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"TARROW_KAGGLE_ENDPOINT", service.base_url()}, {"NO_COLOR", "1"}};
    }

    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
};

TEST_F(QuickStartWalk, EveryCommandRunsAsTheReadmeSays) {
    const QuickStart quick = read_quick_start();
    ASSERT_FALSE(quick.commands.empty()) << "no quick start block in README.md";

    std::optional<testing_support::ScopedCwd> cwd(std::in_place, work());
    fs::path here = work();
    std::set<std::string> ran;  // "auth --setup", "init", "dataset pull", ...
    std::string everything;     // both streams of every command
    std::map<std::string, Outcome> outcomes;
    for (const std::string& line : quick.commands) {
        SCOPED_TRACE(line);
        const Words words = words_of(line);
        if (words[0] == "cd") {
            ASSERT_EQ(words.size(), 2u);
            here /= words[1];
            cwd.reset();
            cwd.emplace(here);
            continue;
        }
        ASSERT_EQ(words[0], "tarrow") << "the quick start shows tarrow commands and cd only";
        const Words args(words.begin() + 1, words.end());
        Outcome o;
        if (args == Words{"auth", "--setup"}) {
            // Typed on a terminal, as a user types it.
            o = run_tarrow(
                args, env(), TARROW_BINARY, true, std::nullopt,
                {{"Kaggle username: ", USER + "\n"}, {"Kaggle API key: ", KEY + "\n", true}});
            ran.insert("auth --setup");
        } else {
            o = run_tarrow(args, env());
            const bool grouped = args[0] == "dataset" || args[0] == "runtime";
            ran.insert(grouped && args.size() > 1 ? args[0] + " " + args[1] : args[0]);
        }
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_EQ(o.err.find("✗"), std::string::npos) << o.err;
        everything += o.out + o.err;
        outcomes[line] = o;
    }
    cwd.reset();
    // What the quick start's line `line` printed on stdout.
    auto out_of = [&](const std::string& line) {
        const auto found = outcomes.find(line);
        if (found == outcomes.end()) {
            ADD_FAILURE() << "the quick start has no line " << line;
            return std::string();
        }
        return found->second.out;
    };

    // The commands the quick start promises.
    for (const char* command :
         {"auth --setup", "init", "runtime list", "runtime use", "dataset pull", "dataset attach",
          "execute", "status", "logs", "pull"})
        EXPECT_TRUE(ran.count(command)) << "the quick start no longer runs " << command;

    // What the quick start quotes is what the walk printed.
    const std::regex quoted("\"([^\"\n]+)\"");
    for (auto it = std::sregex_iterator(quick.text.begin(), quick.text.end(), quoted);
         it != std::sregex_iterator(); ++it)
        EXPECT_NE(everything.find((*it)[1].str()), std::string::npos)
            << "the README quotes " << (*it)[0].str() << " but the walk never printed it";

    // The run: pushed on the GPU with the dataset attached, its log and its verdict.
    const auto kernel = service.kernel(USER + "/hello");
    ASSERT_TRUE(kernel.has_value());
    EXPECT_TRUE(kernel->enable_gpu);
    const fs::path project = here;
    const Json metadata = Json::parse(read_file(project / "kernel-metadata.json"));
    EXPECT_EQ(metadata["id"], USER + "/hello");
    EXPECT_EQ(metadata["dataset_sources"], Json::parse(R"(["uciml/iris"])"));
    EXPECT_NE(everything.find("Loading data...\naccuracy: 0.967\n"), std::string::npos);
    EXPECT_NE(out_of("tarrow status").find("complete"), std::string::npos);
    EXPECT_EQ(out_of("tarrow logs"), "Loading data...\naccuracy: 0.967\n");

    // Where files land.
    const fs::path data = sandbox.data_dir();
    const fs::path outputs = data / "outputs" / (USER + "_hello");
    for (const fs::path& file :
         {sandbox.kaggle_dir() / "kaggle.json", project / "hello.ipynb", project / "runtime.json",
          outputs / "result.csv", outputs / "_notebook" / "hello.ipynb",
          data / "datasets" / "uciml" / "iris" / "Iris.csv"})
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(testing_support::mode_of(sandbox.kaggle_dir() / "kaggle.json"), 0600u);
    EXPECT_NE(out_of("tarrow pull").find("result.csv"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(sandbox.config_dir() / "session.json"));
}

}  // namespace
