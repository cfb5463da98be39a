// The tracker cell run for real by python3, against a stand-in for IPython's event registry,
// with its working directory pointed at a temporary folder: the progress file it writes
// after each execution (compact JSON, keys in order, an entry turning to "error"), its
// ready line, and its skip line outside IPython.
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/text.h"
#include "tarrow/notebook/notebook.h"
#include "testing/sandbox.h"

namespace tarrow::notebook {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Runs the cell, then reports its own execution (as IPython does to hooks registered while
// a cell runs) and three executions of the notebook's cells (the second one raising) to the
// registered hooks, printing the progress file after each as "FILE <text>" or "NOFILE".
// With "plain" there is no get_ipython at all, as outside a notebook.
const char* const DRIVER = R"py(import builtins, sys
cell, progress, mode = sys.argv[1], sys.argv[2], sys.argv[3]

class Events:
    def __init__(self):
        self.hooks = {}
    def register(self, name, fn):
        self.hooks.setdefault(name, []).append(fn)

class Shell:
    def __init__(self):
        self.events = Events()

class Result:
    def __init__(self, error):
        self.error_in_exec = error

shell = Shell()
if mode != "plain":
    builtins.get_ipython = lambda: shell
exec(compile(open(cell, encoding="utf-8").read(), "tracker", "exec"), {})

def execution(error=None):
    for fn in shell.events.hooks.get("post_execute", []):
        fn()
    for fn in shell.events.hooks.get("post_run_cell", []):
        fn(Result(error))
    try:
        print("FILE " + open(progress, encoding="ascii").read())
    except FileNotFoundError:
        print("NOFILE")

if mode != "plain":
    execution()  # the tracker cell's own
    execution()
    execution(ZeroDivisionError("division by zero"))
    execution()
)py";

// The Debian interpreter (scripts/setup installs it); other installs may depend on a HOME
// the test sandbox replaces.
std::string python() {
    for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

// The lines python3 printed for the cell; the working directory becomes `working`.
std::vector<std::string> run_cell(const TempDir& dir, const std::string& working,
                                  const std::string& mode) {
    std::string cell = detail::tracker_source();
    const std::string from(detail::KERNEL_WORKING_DIR);
    cell.replace(cell.find(from), from.size(), working);
    write_file(dir / "cell.py", cell);
    write_file(dir / "driver.py", DRIVER);
    const std::string progress = working + "_tarrow_progress.json";
    const std::string command = python() + " '" + (dir / "driver.py").string() + "' '" +
                                (dir / "cell.py").string() + "' '" + progress + "' " + mode +
                                " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe))
        out += buf;
    int status = pipe ? ::pclose(pipe) : -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return support::text::split_lines(out);
}

class TrackerCellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (python().empty())
            GTEST_SKIP() << "python3 is not installed (scripts/setup installs it)";
    }
    TempDir dir_;
};

TEST_F(TrackerCellTest, WritesTheProgressFileAfterEveryExecution) {
    const std::string working = (dir_ / "working").string() + "/";
    fs::create_directories(working);
    const std::vector<std::string> lines = run_cell(dir_, working, "ipython");
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(\[tarrow\] cell tracker ready  \d\d:\d\d:\d\d)")))
        << lines[0];
    // The tracker's own execution is not one of the notebook's cells.
    EXPECT_EQ(lines[1], "NOFILE");

    const std::string entry = R"re(\{"cell": (\d), "elapsed": \d+\.\d, "ts": "\d\d:\d\d:\d\d", )re"
                              R"re("status": "(done|error)"\})re";
    const std::string expected_statuses[] = {"done", "done error", "done error done"};
    for (int n = 1; n <= 3; ++n) {
        const std::string& line = lines[n + 1];
        SCOPED_TRACE(line);
        std::string pattern = R"re(FILE \{"cells": \[)re";
        for (int i = 0; i < n; ++i)
            pattern += (i ? ", " : "") + entry;
        ASSERT_TRUE(std::regex_match(line, std::regex(pattern + R"(\]\})")));
        // The counts run 1, 2, 3 and the second execution's entry turned to "error".
        std::string counts, statuses;
        const std::regex one(entry);
        for (auto it = std::sregex_iterator(line.begin(), line.end(), one);
             it != std::sregex_iterator(); ++it) {
            counts += (*it)[1].str();
            statuses += (statuses.empty() ? "" : " ") + (*it)[2].str();
        }
        EXPECT_EQ(counts, std::string("123").substr(0, n));
        EXPECT_EQ(statuses, expected_statuses[n - 1]);
    }
}

TEST_F(TrackerCellTest, MissingWorkingDirectoryWritesNothingAndDisturbsNothing) {
    const std::vector<std::string> lines =
        run_cell(dir_, (dir_ / "absent").string() + "/", "ipython");
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("[tarrow] cell tracker ready  "));
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(lines[n], "NOFILE");
}

TEST_F(TrackerCellTest, OutsideIPythonPrintsTheSkipLine) {
    const std::string working = (dir_ / "working").string() + "/";
    fs::create_directories(working);
    EXPECT_EQ(
        run_cell(dir_, working, "plain"),
        std::vector<std::string>{"[tarrow] tracker skipped: name 'get_ipython' is not defined"});
}

}  // namespace
}  // namespace tarrow::notebook
