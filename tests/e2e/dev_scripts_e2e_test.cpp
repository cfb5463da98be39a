// scripts/test and scripts/demo, run from a copy of the scripts in a scratch repository with
// stand-ins for cmake, ctest, ccache and dpkg-query first on PATH: the build's step lines and
// CTest's passed tests turn into progress (one line rewritten on a terminal, a line every
// tenth elsewhere) while diagnostics, failures and CTest's summary come through whole; each
// kind of build configures its own folder; the demo runs the real binaries against the fake
// service and ends with a hint that works from any folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_tarrow.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_tarrow;
using testing_support::read_file;
using testing_support::write_file;

const fs::path SOURCE = TARROW_SOURCE_DIR;

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// Replaces every `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class DevScripts : public ::testing::Test {
  protected:
    DevScripts() {
        for (const char* script :
             {"scripts/setup", "scripts/test", "scripts/demo", "scripts/stress-tests",
              "scripts/lib/build.sh", "tests/fake_kaggle/demo-scenario.json"}) {
            fs::create_directories((repo() / script).parent_path());
            fs::copy_file(SOURCE / script, repo() / script);
        }
        fs::copy(SOURCE / "tests/fake_kaggle/demo-project", repo() / "tests/fake_kaggle/demo-project");
        fs::create_directories(bin());
        write_script(bin() / "dpkg-query", "printf 'install ok installed'\n");
        write_script(bin() / "ccache", "exec \"$@\"\n");
        // Configuring records its arguments and makes the folder; building records its
        // arguments, says BUILD_OUT and exits with BUILD_STATUS, having put the real binaries
        // in the folder.
        write_script(bin() / "cmake", R"(if [ "$1" = --build ]; then
  echo "build $* VERBOSE=${VERBOSE-unset}" >> "$CALLS"
  printf '%b' "$BUILD_OUT"
  cp "$TARROW_BIN" "$2/tarrow" && cp "$FAKE_BIN" "$2/fake-kaggle" || exit 1
  exit "${BUILD_STATUS:-0}"
fi
echo "configure $*" >> "$CALLS"
while [ "$1" != -B ]; do shift; done
mkdir -p "$2"
echo "-- Configuring done"
)");
        write_script(bin() / "ctest", R"(echo "ctest in $(basename "$PWD") $*" >> "$CALLS"
printf '%b' "$CTEST_OUT"
exit "${CTEST_STATUS:-0}"
)");
    }

    fs::path repo() const { return dir / "repo"; }
    fs::path bin() const { return dir / "bin"; }
    fs::path calls() const { return dir / "calls"; }

    Outcome run(const std::string& script, std::map<std::string, std::optional<std::string>> env,
                bool terminal = false, const std::vector<std::string>& args = {}) {
        fs::remove(calls());
        env["PATH"] = bin().string() + ":/usr/bin:/bin";
        env["CALLS"] = calls().string();
        env["TARROW_BIN"] = TARROW_BINARY;
        env["FAKE_BIN"] = FAKE_KAGGLE_BINARY;
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = "3";
        env["CTEST_PARALLEL_LEVEL"] = "2";
        for (const char* name : {"SANITIZE", "BUILD_DIR", "VERBOSE"})
            env.try_emplace(name, std::nullopt);
        Outcome o = run_tarrow(args, env, (repo() / script).string(), terminal);
        // A terminal's line discipline ends each line with a carriage return.
        if (terminal)
            o.out = replaced(o.out, "\r\n", "\n");
        return o;
    }

    std::string recorded() const { return fs::exists(calls()) ? read_file(calls()) : ""; }

    testing_support::TempDir dir;
};

// A build that compiles (one step reported late, as parallel jobs do), warns once, and links.
const std::string BUILD_OUT = "[  0%] Building CXX object a.o\n"
                              "Consolidate compiler generated dependencies of target b\n"
                              "[ 14%] Building CXX object b.o\n"
                              "[ 19%] Building CXX object c.o\n"
                              "[ 12%] Building CXX object late.o\n"
                              "src/c.cpp:3:9: warning: unused variable 'x'\n"
                              "[ 57%] Building CXX object d.o\n"
                              "[100%] Built target tarrow\n";
// A test run with one failure among three.
const std::string CTEST_OUT =
    "Test project /somewhere\n"
    "      Start  1: A.one\n"
    "1/3 Test #1: A.one ..............................   Passed    0.01 sec\n"
    "      Start  2: A.two\n"
    "2/3 Test #2: A.two ..............................***Failed    0.02 sec\n"
    "A.two said why\n"
    "      Start  3: A.three\n"
    "3/3 Test #3: A.three ............................   Passed    0.01 sec\n"
    "\n"
    "67% tests passed, 1 tests failed out of 3\n"
    "\n"
    "The following tests FAILED:\n"
    "\t  2 - A.two (Failed)\n"
    "Errors while running CTest\n";
// What remains of it: the failure with its output, then the summary.
const std::string CTEST_SHOWN = "Test project /somewhere\n"
                                "2/3 Test #2: A.two ..............................***Failed    0.02 sec\n"
                                "A.two said why\n"
                                "\n"
                                "67% tests passed, 1 tests failed out of 3\n"
                                "\n"
                                "The following tests FAILED:\n"
                                "\t  2 - A.two (Failed)\n"
                                "Errors while running CTest\n";

const std::string SETUP_LINE = "setup: the Debian packages tarrow needs are installed\n";
const std::string WARNING = "src/c.cpp:3:9: warning: unused variable 'x'\n";

// BUILD_OUT's progress off a terminal: a line each tenth of the way, the warning where it came.
std::string piped_build(const std::string& label) {
    return label + "0%\n" + label + "14%\n" + WARNING + label + "57%\n" + label + "100%\n";
}

// What scripts/test asks of cmake and ctest for a build folder and a sanitizer.
std::string test_calls(const std::string& dir, const std::string& sanitize,
                       const std::string& verbose = "unset", bool only_threads = false) {
    const std::string target = only_threads ? " --target thread_tests" : "";
    return "configure -S . -B " + dir + " -DCMAKE_BUILD_TYPE=Debug -DTARROW_SANITIZE=" +
           sanitize + " -DTARROW_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache\n" +
           "build --build " + dir + " -j3" + target + " VERBOSE=" + verbose + "\n" +
           "ctest in " + dir + " --output-on-failure -j2" + (only_threads ? " -L threads" : "") +
           "\n";
}

TEST_F(DevScripts, TheTestScriptIsQuietAndEachBuildHasItsOwnFolder) {
    const std::string label = "test: building tarrow and its tests in build-debug… ";
    const std::string running = "test: running the tests… ";
    // A progress line as a terminal gets it, then rubbed out by the next text.
    auto over = [](const std::string& shown) {
        return shown + "\r" + std::string(shown.size(), ' ') + "\r";
    };
    // A build that fails asks nothing of ctest.
    std::string built_only = test_calls("build-debug", "OFF");
    built_only.erase(built_only.rfind("ctest"));
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        bool terminal;
        int status;
        std::string out;
        std::string calls;
    };
    const Case cases[] = {
        {"a pipe: a line each tenth, the warning, the failure and the summary",
         {{"CTEST_STATUS", "8"}},
         false,
         8,
         SETUP_LINE + piped_build(label) + CTEST_SHOWN,
         test_calls("build-debug", "OFF")},
        {"a terminal: one line rewritten in place, rubbed out before other text",
         {{"CTEST_STATUS", "8"}},
         true,
         8,
         SETUP_LINE + over(label + "0%") + over(label + "14%") + over(label + "19%") + WARNING +
             over(label + "57%") + label + "100%\n" + "Test project /somewhere\n" +
             over(running + "1 of 3") + over(running + "2 of 3") +
             "2/3 Test #2: A.two ..............................***Failed    0.02 sec\n"
             "A.two said why\n" +
             over(running + "3 of 3") + CTEST_SHOWN.substr(CTEST_SHOWN.find("\n\n") + 1),
         test_calls("build-debug", "OFF")},
        {"VERBOSE=1: everything the tools say",
         {{"VERBOSE", "1"}},
         false,
         0,
         SETUP_LINE + "-- Configuring done\n" + BUILD_OUT + CTEST_OUT,
         test_calls("build-debug", "OFF", "1")},
        {"VERBOSE=0 is quiet, and make is not asked to echo its commands",
         {{"VERBOSE", "0"}, {"SANITIZE", "1"}},
         false,
         0,
         SETUP_LINE + piped_build("test: building tarrow and its tests in build-asan… ") +
             CTEST_SHOWN,
         test_calls("build-asan", "ON")},
        {"ThreadSanitizer: its own folder, only the thread tests",
         {{"SANITIZE", "thread"}},
         false,
         0,
         SETUP_LINE + piped_build("test: building tarrow and its tests in build-tsan… ") +
             CTEST_SHOWN,
         test_calls("build-tsan", "thread", "unset", true)},
        {"BUILD_DIR names the folder",
         {{"BUILD_DIR", "out"}, {"SANITIZE", "thread"}},
         false,
         0,
         SETUP_LINE + piped_build("test: building tarrow and its tests in out… ") + CTEST_SHOWN,
         test_calls("out", "thread", "unset", true)},
        {"a failed build: its errors, its status, no tests",
         {{"BUILD_STATUS", "2"},
          {"BUILD_OUT", "[ 50%] Building CXX object a.o\nsrc/a.cpp:1:1: error: oops\n"
                        "gmake: *** [all] Error 2\n"}},
         false,
         2,
         SETUP_LINE + label + "50%\n" + "src/a.cpp:1:1: error: oops\n" +
             "gmake: *** [all] Error 2\n",
         built_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.try_emplace("BUILD_OUT", BUILD_OUT);
        env.try_emplace("CTEST_OUT", CTEST_OUT);
        const Outcome o = run("scripts/test", env, c.terminal);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(recorded(), c.calls);
    }
}

// The stress runs hold every kind of build to warnings as errors, as scripts/test does: an
// optimised build warns of code paths that a Debug build never looks at.
TEST_F(DevScripts, TheStressRunsBuildEveryKindWithWarningsAsErrors) {
    const std::map<std::string, std::string> kinds{
        {"release", "-DCMAKE_BUILD_TYPE=Release"},
        {"debug", "-DCMAKE_BUILD_TYPE=Debug"},
        {"asan", "-DCMAKE_BUILD_TYPE=Debug -DTARROW_SANITIZE=ON"},
        {"tsan", "-DCMAKE_BUILD_TYPE=Debug -DTARROW_SANITIZE=thread"},
    };
    for (const auto& [kind, config] : kinds) {
        SCOPED_TRACE(kind);
        const Outcome o =
            run("scripts/stress-tests", {}, false, {"--kind", kind, "--no-hog", "--runs", "1"});
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        const std::string calls = recorded();
        EXPECT_EQ(calls.substr(0, calls.find('\n') + 1),
                  "configure -S . -B build-stress-" + kind + " " + config +
                      " -DTARROW_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache\n");
    }
}

TEST_F(DevScripts, TheDemoShowsItsBuildThenARunThatAgreesWithItsProject) {
    const Outcome o = run("scripts/demo", {{"BUILD_OUT", BUILD_OUT}});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const std::string label = "demo: building tarrow and fake-kaggle in build-release… ";
    EXPECT_TRUE(o.out.starts_with(SETUP_LINE + piped_build(label))) << o.out;
    EXPECT_EQ(recorded(),
              "configure -S . -B build-release -DCMAKE_BUILD_TYPE=Release "
              "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache\n"
              "build --build build-release -j3 --target demo_programs VERBOSE=unset\n");
    EXPECT_NE(o.out.find("Execution complete!"), std::string::npos) << o.out;
    // The demo's project runs on the CPU: neither the run's banner nor its log may speak of
    // an accelerator it does not have.
    const std::string run = o.out.substr(o.out.find("Fake Kaggle service at"));
    EXPECT_NE(run.find("CPU"), std::string::npos) << run;
    for (const char* word : {"GPU", "TPU", "T4"})
        EXPECT_EQ(run.find(word), std::string::npos) << word << " in\n" << run;

    // The closing hint names every file by its absolute path, so it works from any folder.
    const std::string build = (repo() / "build-release").string();
    const std::string scenario = (repo() / "tests/fake_kaggle/demo-scenario.json").string();
    const std::string project = (repo() / "tests/fake_kaggle/demo-project").string();
    const std::string hint =
        "\nTo try the shell and the dashboard against the same fake service, in a throw-away "
        "configuration:\n"
        "  url=$(mktemp); " + build + "/fake-kaggle " + scenario + " >\"$url\" & sleep 1\n" +
        "  export TARROW_KAGGLE_ENDPOINT=$(head -n1 \"$url\") KAGGLE_USERNAME=demo "
        "KAGGLE_KEY=demo-key\n"
        "  export TARROW_CONFIG_DIR=$(mktemp -d) TARROW_DATA_DIR=$(mktemp -d)\n"
        "  cp -R " + project + " \"$TARROW_DATA_DIR/project\"\n" +
        "  " + build + "/tarrow  # the shell (Ctrl-D leaves)\n" +
        "  " + build + "/tarrow ui --dir \"$TARROW_DATA_DIR/project\"  # the dashboard (q quits, x runs it)\n" +
        "  kill %1  # stops the fake service\n";
    EXPECT_TRUE(o.out.ends_with(hint)) << o.out;
}

}  // namespace
