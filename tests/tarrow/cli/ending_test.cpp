// ctest-labels: threads
// How the program ends once one of its detached threads has run: the shell's quota
// refresher, a completion lookup, a watch's log stream, the dashboard's workers, a drawing
// thread. Each has ended by its own measure (its count is back to 0, its owner stopped it)
// before the program ends, and still the process never runs its exit handlers: a thread
// goes on ending after it has counted itself out, and the libraries torn down under it
// crash the process after its last line. A process that never started one ends as usual.
// Each case is a fresh process (the mark is never cleared); its exit handler ends it with
// HANDLERS_RAN, so the exit status tells whether the handlers ran.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lineedit/completion_worker.h"
#include "support/sync.h"
#include "tarrow/dashboard/dashboard.h"
#include "tarrow/main.h"
#include "tarrow/repl/repl.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/session.h"
#include "tarrow/testing/fake_client.h"
#include "testing/eventually.h"
#include "testing/sandbox.h"

namespace {

using namespace tarrow;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::ScopedEnv;

constexpr int HANDLERS_RAN = 99;

// Runs the program over `args` with an exit handler that ends the process with
// HANDLERS_RAN; standard output goes nowhere.
[[noreturn]] void end_program(std::vector<std::string> args) {
    std::atexit([] { std::_Exit(HANDLERS_RAN); });
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout))
        std::_Exit(98);
    args.insert(args.begin(), "tarrow");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    tarrow::main(static_cast<int>(args.size()), argv.data());
}

// Each runs one kind of detached thread to its end, as its owner sees it.
void refresher() {
    std::atomic<int> refreshed{0};
    repl::QuotaRefresher refresher([&refreshed] { ++refreshed; });
    refresher.ensure_running();
    if (!eventually([&] { return refreshed.load() == 1; }, 60s))
        std::_Exit(97);
    refresher.stop();
    if (!eventually([] { return repl::background_threads() == 0; }, 60s))
        std::_Exit(97);
}

void completion() {
    lineedit::CompletionWorker worker([] {});
    worker.submit([](std::string_view) { return std::vector<lineedit::CompletionItem>{}; },
                  lineedit::CompletionRequest{1, "x"});
    if (!eventually([&] { return worker.take().has_value(); }, 60s) ||
        !eventually([] { return lineedit::CompletionWorker::running_threads() == 0; }, 60s))
        std::_Exit(97);
}

void log_stream(fake_client::FakeKaggle& kaggle) {
    session::save("tester", 7);
    cli_runs::detail::set_time_scale(0.001);
    kaggle.client->statuses = {kaggle::SessionStatus{"COMPLETE", "", {}}};
    kaggle.client->events = {{"a line\n", "stdout", 0}};
    // The poll that finds the run complete waits for the stream to attach: on a loaded
    // machine the thread may not start within the watch's (shrunken) join time.
    fake_client::FakeClient* client = kaggle.client.get();
    client->before["kernel_status"] = [client] {
        eventually([client] { return client->count("stream_kernel_log") > 0; }, 60s);
    };
    cli_runs::stream_and_watch("tester/demo", 1000, 1,
                               cli_runs::Clock::now() + cli_runs::detail::scaled(1000));
    if (kaggle.client->count("stream_kernel_log") == 0 ||
        !eventually([] { return cli_runs::live_log_streams() == 0; }, 60s))
        std::_Exit(97);
}

void dashboard_workers(fake_client::FakeKaggle& kaggle) {
    session::save("tester", 7);
    auto state = std::make_shared<dashboard::DashboardState>(std::nullopt, std::nullopt);
    dashboard::start_workers(state, 1);
    if (!eventually([&] { return kaggle.client->count("list_kernels") >= 1; }, 60s))
        std::_Exit(97);
    state->quit();
    if (!eventually([] { return dashboard::running_workers() == 0; }, 60s))
        std::_Exit(97);
}

void drawing() {
    support::Ticker ticker;
    ticker.start(1s, [] {});
    ticker.stop();
}

class Ending : public ::testing::Test {
  protected:
    Ending() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
    ScopedEnv user{"KAGGLE_USERNAME", "tester"};
    ScopedEnv key{"KAGGLE_KEY", "k"};
};

TEST_F(Ending, NoExitHandlerRunsOnceADetachedThreadHasRun) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"the shell's quota refresher", refresher, {"--version"}, 0},
        {"a completion lookup", completion, {"--version"}, 0},
        {"a watch's log stream", [this] { log_stream(kaggle); }, {"--version"}, 0},
        {"the dashboard's workers", [this] { dashboard_workers(kaggle); }, {"--version"}, 0},
        {"a drawing thread", drawing, {"--version"}, 0},
        // The status the command ended with is kept.
        {"a drawing thread, then a usage error", drawing, {"--no-such-option"}, 2},
        // Nothing can be torn down under a thread: the handlers run as always.
        {"no thread", [] {}, {"--version"}, HANDLERS_RAN},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                c.run();
                end_program(c.args);
            },
            ::testing::ExitedWithCode(c.status), "")
            << c.name;
    }
}

}  // namespace
