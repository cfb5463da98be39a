// ctest-labels: threads
// The dashboard's workers against the in-memory Kaggle client, with short pauses: what each
// poller fetches and when (at once, on a refresh, never without an attachment), how
// failures become the state's lines, and the log streamer's attachments, pauses, resumes
// and retries. Each worker body runs on a thread of the test and ends once the state quits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tarrow/dashboard/dashboard.h"
#include "tarrow/state/session.h"
#include "tarrow/testing/fake_client.h"
#include "testing/eventually.h"
#include "testing/sandbox.h"

namespace tarrow::dashboard {
namespace {

using fake_client::FakeKaggle;
using testing_support::eventually;
using namespace std::chrono_literals;

// Pauses long enough that nothing repeats by itself within a test, and slices short
// enough that a quit is seen at once.
Timings slow_cadence() {
    Timings t;
    t.notebooks_every = 60;
    t.quota_every = 60;
    t.min_interval = 60;
    t.stream_reattach = 0.01;
    t.stream_retry = 0.01;
    t.slice = 0.02;
    return t;
}

kaggle::KernelInfo kernel(const std::string& ref) {
    kaggle::KernelInfo k;
    k.ref = ref;
    return k;
}

class WorkersTest : public ::testing::Test {
  protected:
    WorkersTest() {
        tarrow::session::save("tester", 7);
        support::interrupt::clear();
    }
    ~WorkersTest() override {
        state->quit();
        for (auto& t : threads)
            t.join();
    }
    // Runs a worker body on a thread of the test.
    void run(std::function<void()> body) { threads.emplace_back(std::move(body)); }
    void finish() {
        state->quit();
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
    void events(std::initializer_list<const char*> texts) {
        kaggle.client->events.clear();
        for (const char* t : texts)
            kaggle.client->events.push_back({std::string(t), "stdout", 0});
    }
    std::deque<std::string> logs() const { return state->snapshot().logs; }

    testing_support::Sandbox sandbox;
    FakeKaggle kaggle;
    std::shared_ptr<DashboardState> state =
        std::make_shared<DashboardState>(std::nullopt, std::nullopt);
    std::vector<std::thread> threads;
    Timings timings = slow_cadence();
};

TEST_F(WorkersTest, NotebookPollerFetchesAtOnceAndAgainOnRefresh) {
    kaggle.client->kernels = {kernel("me/a"), kernel("me/b")};
    run([&] { detail::poll_notebooks(state, timings); });
    ASSERT_TRUE(eventually([&] { return state->snapshot().notebooks.size() == 2; }));
    EXPECT_EQ(kaggle.client->last_list().page_size, NOTEBOOK_PAGE_SIZE);
    EXPECT_EQ(kaggle.client->count("list_kernels"), 1);
    state->request_refresh();
    EXPECT_TRUE(eventually([&] { return kaggle.client->count("list_kernels") == 2; }));
    finish();
    EXPECT_EQ(kaggle.client->count("list_kernels"), 2);
}

// The detached workers outlive the view until their pause or request ends; they are
// counted while they run, and the count falls back once each has let go of everything it
// held.
TEST_F(WorkersTest, StartedWorkersAreCountedUntilTheyEnd) {
    kaggle.client->kernels = {kernel("me/a")};
    ASSERT_EQ(running_workers(), 0);
    const std::weak_ptr<DashboardState> watched = state;
    start_workers(state, 1, timings);
    EXPECT_EQ(running_workers(), 4);
    ASSERT_TRUE(eventually([&] { return kaggle.client->count("list_kernels") >= 1; }));
    state->quit();
    state.reset();
    EXPECT_TRUE(eventually([&] { return running_workers() == 0; }));
    EXPECT_TRUE(watched.expired()) << "the workers let go of the state before they count down";
    state = std::make_shared<DashboardState>(std::nullopt, std::nullopt);
}

// Word of a wait would land on the full-screen view: the workers wait for a sign-in another
// thread is making in silence.
TEST_F(WorkersTest, StartedWorkersWaitForASignInInSilence) {
    const fake_client::SaidWaits said;
    std::thread witness;
    std::thread::id witness_id;
    kaggle.hold_sign_in([&] {
        start_workers(state, 1, timings);
        // All four wait: two for the sign-in, the status poller and the streamer for a run.
        ASSERT_TRUE(
            eventually([] { return support::interrupt::detail::blocked_waiters() >= 4; }));
        // A caller that begins waiting after them: once it says what it waits for, they
        // have waited as long.
        witness = std::thread([] { tarrow::api::get_api(); });
        witness_id = witness.get_id();
        EXPECT_TRUE(said.wait_for_word_from(witness_id));
    });
    if (witness.joinable())
        witness.join();
    EXPECT_EQ(said.texts_not_from({witness_id}), std::vector<std::string>{});
    state->quit();
    EXPECT_TRUE(eventually([&] { return running_workers() == 0; }));
}

TEST_F(WorkersTest, StatusPollerAsksOnlyForTheAttachedRun) {
    kaggle.client->kernels = {kernel("me/a")};
    kaggle.client->statuses = {kaggle::SessionStatus{"RUNNING", "", {}}};
    run([&] { detail::poll_status(state, 0, timings); });
    // Nothing attached: the poller waits without asking.
    ASSERT_TRUE(eventually([&] { return support::interrupt::detail::blocked_waiters() > 0; }));
    EXPECT_EQ(kaggle.client->count("kernel_status"), 0);
    state->attach("me/a");
    ASSERT_TRUE(eventually([&] { return state->snapshot().status.status == "running"; }));
    EXPECT_EQ(kaggle.client->calls().back(), (fake_client::Call{"kernel_status", "me/a"}));
}

TEST_F(WorkersTest, AccountPollerSetsUserAndQuota) {
    kaggle.client->user = "alice";
    kaggle.client->quota.gpu_quota = kaggle::QuotaInfo{};
    kaggle.client->quota.gpu_quota->total_time_allowed = 30 * 3600.0;
    run([&] { detail::poll_account(state, timings); });
    ASSERT_TRUE(eventually([&] { return state->snapshot().quota.has_value(); }));
    EXPECT_EQ(state->snapshot().username, "alice");
    EXPECT_EQ(format_quota(state->snapshot().quota), "GPU 30.0/30.0h left   TPU —");
}

TEST_F(WorkersTest, FailuresBecomeLinesAndOnlyAnEndOfTheProcessStopsAWorker) {
    kaggle.client->user = "alice";
    kaggle.client->fail_next("accelerator_quota", kaggle::ApiError(500, "Server Error\nmore"));
    kaggle.client->fail_next("list_kernels", kaggle::ApiError(503, "busy"));
    run([&] { detail::poll_account(state, timings); });
    run([&] { detail::poll_notebooks(state, timings); });
    // Each call is counted before it fails; the worker stores its line after.
    ASSERT_TRUE(eventually([&] {
        return kaggle.client->count("list_kernels") == 1 &&
               kaggle.client->count("accelerator_quota") == 1 &&
               !state->snapshot().error.empty();
    }));
    // The user name was set before the quota failed; the error line is one line.
    EXPECT_EQ(state->snapshot().username, "alice");
    EXPECT_TRUE(state->snapshot().error.starts_with("quota: ") ||
                state->snapshot().error.starts_with("notebooks: "))
        << state->snapshot().error;
    EXPECT_EQ(state->snapshot().error.find('\n'), std::string::npos);
    // Both go on: a refresh makes both ask again.
    state->request_refresh();
    ASSERT_TRUE(eventually([&] {
        return kaggle.client->count("list_kernels") == 2 &&
               kaggle.client->count("accelerator_quota") == 2 &&
               state->snapshot().quota.has_value();
    }));
    EXPECT_EQ(state->snapshot().quota, (Quota{std::nullopt, std::nullopt, ""}));
    finish();

    // A sign-in that fails ends the worker with its first line as the stop reason.
    api::reset_api_cache();
    kaggle.fail_sign_in(support::ProcessExit(std::string("❌  Kaggle auth failed: 401\n    fix it")),
                        5);
    state = std::make_shared<DashboardState>(std::nullopt, std::nullopt);
    run([&] { detail::poll_notebooks(state, timings); });
    threads.back().join();  // ends by itself
    threads.clear();
    EXPECT_EQ(state->snapshot().fatal, "notebooks: ❌  Kaggle auth failed: 401");
}

TEST_F(WorkersTest, StreamerFollowsTheAttachment) {
    events({"one\n", "two\n"});
    state->attach("me/a");
    run([&] { detail::stream(state, timings); });
    ASSERT_TRUE(eventually([&] { return logs().size() == 2; }));
    // Re-attaching replays nothing already shown and keeps only new events.
    kaggle.client->add_event({std::string("three\n"), "stdout", 0});
    ASSERT_TRUE(eventually([&] { return logs().size() == 3; }));
    EXPECT_EQ(logs(), (std::deque<std::string>{"one", "two", "three"}));

    // Attaching the same notebook again shows its log from the top, once.
    state->attach("me/a");
    ASSERT_TRUE(eventually([&] { return logs().size() == 3; }));
    std::this_thread::sleep_for(50ms);  // a few re-attachments: still nothing twice
    EXPECT_EQ(logs(), (std::deque<std::string>{"one", "two", "three"}));

    // Paused: nothing is added; resumed: what came meanwhile arrives.
    state->toggle_follow();
    ASSERT_TRUE(eventually([&] { return kaggle.client->count("stream_kernel_log") > 0; }));
    const int streams = kaggle.client->count("stream_kernel_log");
    kaggle.client->add_event({std::string("four\n"), "stdout", 0});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logs().size(), 3u);
    EXPECT_LE(kaggle.client->count("stream_kernel_log"), streams + 1);
    state->toggle_follow();
    ASSERT_TRUE(eventually([&] { return logs().size() == 4; }));
    EXPECT_EQ(logs().back(), "four");
}

// A stream that breaks half-way resumes after the last line it delivered: no line twice,
// none skipped.
TEST_F(WorkersTest, StreamerResumesAfterAFailureFromTheCountReached) {
    events({"l0\n", "l1\n", "l2\n", "l3\n"});
    kaggle.client->fail_next("stream_event1", kaggle::TransportError("connection reset"));
    state->attach("me/a");
    run([&] { detail::stream(state, timings); });
    ASSERT_TRUE(eventually([&] { return logs().size() >= 4; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logs(), (std::deque<std::string>{"l0", "l1", "l2", "l3"}));
    EXPECT_GE(kaggle.client->count("stream_kernel_log"), 2);
}

// A stream refused for one notebook (the service answers 404 for its log) is an ordinary
// error: it is shown, retried like any other, and the streamer goes on streaming.
TEST_F(WorkersTest, AStreamRefusedForOneNotebookDoesNotEndTheStreamer) {
    events({"one\n"});
    kaggle.client->fail_next("stream_kernel_log",
                             kaggle::Unavailable("Kaggle's live log stream is not available"));
    state->attach("me/a");
    run([&] { detail::stream(state, timings); });
    ASSERT_TRUE(eventually([&] { return logs() == std::deque<std::string>{"one"}; }));
    EXPECT_EQ(state->snapshot().error,
              "log stream: Unavailable: Kaggle's live log stream is not available");
    state->attach("me/b");
    EXPECT_TRUE(eventually([&] {
        return kaggle.client->calls().back() == fake_client::Call{"stream_kernel_log", "me/b"} &&
               logs() == std::deque<std::string>{"one"};
    }));
}

// Counts `polls` more status requests: the clock of a test that shows something does not
// happen while the workers go round.
bool status_polls(FakeKaggle& kaggle, int polls) {
    const int from = kaggle.client->count("kernel_status");
    return eventually([&] { return kaggle.client->count("kernel_status") >= from + polls; });
}

// Once the whole log of a finished run is in the pane there is nothing more to fetch: no
// log request until the user refreshes or attaches again, whether the status polls say the
// run is complete or all fail (the stream's own answer says the run is over).
TEST_F(WorkersTest, AFinishedRunsLogIsReadOnce) {
    for (const bool polls_fail : {false, true}) {
        SCOPED_TRACE(polls_fail ? "status polls fail" : "status polls answer");
        finish();
        const int streams = kaggle.client->count("stream_kernel_log");
        state = std::make_shared<DashboardState>(std::nullopt, "me/a");
        events({"a\n", "b\n"});
        kaggle.client->stream_whole_log = true;
        kaggle.client->statuses = {kaggle::SessionStatus{"COMPLETE", "", {}}};
        auto refreshed = std::make_shared<std::atomic<bool>>(false);
        kaggle.client->before["stream_kernel_log"] = [this, refreshed] {
            if (refreshed->exchange(false))
                kaggle.client->events.push_back({std::string("c\n"), "stdout", 0});
        };
        kaggle.client->before["kernel_status"] = [polls_fail] {
            if (polls_fail)
                throw kaggle::ApiError(500, "Internal Server Error");
        };
        timings.min_interval = 0.005;
        run([&] { detail::poll_status(state, 0, timings); });
        ASSERT_TRUE(eventually([&] {
            return polls_fail ? !state->snapshot().error.empty()
                              : state->snapshot().status.status == "complete";
        }));
        run([&] { detail::stream(state, timings); });
        ASSERT_TRUE(eventually([&] { return logs().size() == 2; }));
        // Meanwhile a streamer that re-attached would have done so every 10 ms.
        ASSERT_TRUE(status_polls(kaggle, 20));
        EXPECT_EQ(kaggle.client->count("stream_kernel_log") - streams, 1);

        *refreshed = true;
        state->request_refresh();
        ASSERT_TRUE(eventually([&] { return logs().size() == 3; }));
        ASSERT_TRUE(status_polls(kaggle, 20));
        EXPECT_EQ(kaggle.client->count("stream_kernel_log") - streams, 2);
        EXPECT_EQ(logs(), (std::deque<std::string>{"a", "b", "c"}));

        state->attach("me/a");
        ASSERT_TRUE(eventually([&] { return logs().size() == 3; }));
        ASSERT_TRUE(status_polls(kaggle, 20));
        EXPECT_EQ(kaggle.client->count("stream_kernel_log") - streams, 3);
        EXPECT_EQ(logs(), (std::deque<std::string>{"a", "b", "c"}));
        EXPECT_EQ(state->snapshot().error,
                  polls_fail ? "status: ApiError: HTTP 500: Internal Server Error" : "");
    }
}

// A new run of the attached notebook, started elsewhere, shows its own log from its first
// line: whether the status poller sees the run come back to life (after a final state, or
// after the stream answered with the whole log while every poll failed), or only the
// streamer sees a replay shorter than the pane.
TEST_F(WorkersTest, ANewRunStartedElsewhereBeginsAFreshPane) {
    struct Case {
        const char* name;
        bool polled;
        bool polls_fail_until_then;
    };
    const Case cases[] = {
        {"status polled", true, false},
        {"replay only", false, false},
        {"the whole log read while every status poll failed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finish();
        const int polls = kaggle.client->count("kernel_status");
        state = std::make_shared<DashboardState>(std::nullopt, "me/a");
        events({"a\n", "b\n", "c\n"});
        kaggle.client->statuses = {kaggle::SessionStatus{"COMPLETE", "", {}}};
        // A finished run's stream answers with its whole log: only the poller tells the new
        // run. Without the poller, the stream is a live one that replays less than the pane.
        kaggle.client->stream_whole_log = c.polled;
        auto second_run = std::make_shared<std::atomic<bool>>(false);
        // The switch happens on the workers' own threads, where the fake reads its script.
        kaggle.client->before["kernel_status"] = [this, second_run, c] {
            if (*second_run)
                kaggle.client->statuses = {kaggle::SessionStatus{"RUNNING", "", {}}};
            else if (c.polls_fail_until_then)
                throw kaggle::ApiError(500, "Internal Server Error");
        };
        kaggle.client->before["stream_kernel_log"] = [this, second_run] {
            if (*second_run) {
                kaggle.client->events = {{std::string("x\n"), "stdout", 0}};
                kaggle.client->stream_whole_log = false;
            }
        };
        timings.min_interval = 0.005;
        if (c.polled) {
            run([&] { detail::poll_status(state, 0, timings); });
            ASSERT_TRUE(eventually([&] {
                return kaggle.client->count("kernel_status") > polls &&
                       state->snapshot().status.status ==
                           (c.polls_fail_until_then ? "unknown" : "complete");
            }));
        }
        run([&] { detail::stream(state, timings); });
        ASSERT_TRUE(eventually([&] { return logs().size() == 3; }));
        *second_run = true;
        EXPECT_TRUE(eventually([&] { return logs() == std::deque<std::string>{"x"}; }));
        EXPECT_EQ(state->attachment().second, 1);
    }
}

// A queued run's log is answered with an empty list, the form a finished run's whole log
// takes: no end of the run. The streamer attaches again until the run's first lines come,
// also while every status poll fails, and the polls that answer again later tell no new run.
TEST_F(WorkersTest, AQueuedRunsEmptyLogIsNoEndOfTheRun) {
    state = std::make_shared<DashboardState>(std::nullopt, "me/a");
    kaggle.client->stream_whole_log = true;  // and no event: the run is queued
    kaggle.client->statuses = {kaggle::SessionStatus{"RUNNING", "", {}}};
    auto polls_fail = std::make_shared<std::atomic<bool>>(true);
    kaggle.client->before["kernel_status"] = [polls_fail] {
        if (*polls_fail)
            throw kaggle::ApiError(500, "Internal Server Error");
    };
    // From the second request on the run is live, with a line. The switch happens on the
    // streamer's own thread, where the fake reads its script.
    auto streams = std::make_shared<std::atomic<int>>(0);
    kaggle.client->before["stream_kernel_log"] = [this, streams] {
        if (streams->fetch_add(1) == 1) {
            kaggle.client->events = {{std::string("started\n"), "stdout", 0}};
            kaggle.client->stream_whole_log = false;
        }
    };
    timings.min_interval = 0.005;
    run([&] { detail::poll_status(state, 0, timings); });
    ASSERT_TRUE(eventually([&] { return !state->snapshot().error.empty(); }));
    run([&] { detail::stream(state, timings); });
    EXPECT_TRUE(eventually([&] { return logs() == std::deque<std::string>{"started"}; }))
        << kaggle.client->count("stream_kernel_log") << " log request(s)";

    *polls_fail = false;
    ASSERT_TRUE(eventually([&] { return state->snapshot().status.status == "running"; }));
    EXPECT_EQ(logs(), std::deque<std::string>{"started"});
    EXPECT_EQ(state->attachment().second, 0);
}

// A finished run that printed nothing is answered with an empty log: once the status says
// the run is over, that answer is all there is, and it is asked for once.
TEST_F(WorkersTest, AFinishedRunsEmptyLogIsReadOnce) {
    state = std::make_shared<DashboardState>(std::nullopt, "me/a");
    kaggle.client->stream_whole_log = true;
    kaggle.client->statuses = {kaggle::SessionStatus{"COMPLETE", "", {}}};
    timings.min_interval = 0.005;
    run([&] { detail::poll_status(state, 0, timings); });
    ASSERT_TRUE(eventually([&] { return state->snapshot().status.status == "complete"; }));
    run([&] { detail::stream(state, timings); });
    ASSERT_TRUE(eventually([&] { return kaggle.client->count("stream_kernel_log") == 1; }));
    // Meanwhile a streamer that re-attached would have done so every 10 ms.
    ASSERT_TRUE(status_polls(kaggle, 20));
    EXPECT_EQ(kaggle.client->count("stream_kernel_log"), 1);
    EXPECT_TRUE(logs().empty());
}

TEST(WorkerPauseTest, EndsOnStopOrWakeAndNeverSpinsOnAPendingInterrupt) {
    DashboardState state(std::nullopt, std::nullopt);
    auto wake = state.new_wakeup();
    EXPECT_TRUE(detail::pause(state, *wake, 0, 0.01));
    wake->set();
    EXPECT_TRUE(detail::pause(state, *wake, 60, 0.01));
    EXPECT_FALSE(wake->is_set());

    // A pending Ctrl-C makes every event wait return at once; the pause still waits out
    // its slices (the main thread quits on the interrupt).
    support::interrupt::trigger();
    std::thread quitter([&] {
        std::this_thread::sleep_for(50ms);
        state.quit();
    });
    int rounds = 0;
    while (detail::pause(state, *wake, 0.005, 0.005))
        ++rounds;
    quitter.join();
    support::interrupt::clear();
    EXPECT_LT(rounds, 100);
    EXPECT_FALSE(detail::pause(state, *wake, 60, 0.01));
}

TEST(WorkerLinesTest, BriefAndFatalLines) {
    EXPECT_EQ(detail::brief(support::ValueError("  first\nsecond  ")), "ValueError: first");
    EXPECT_EQ(detail::brief(support::ValueError("   ")), "ValueError");
    EXPECT_EQ(detail::fatal_line(support::ProcessExit(std::string(" ❌  no\n    more"))), "❌  no");
    const std::string fallback = "Kaggle refused the request — try tarrow auth --status";
    EXPECT_EQ(detail::fatal_line(support::ProcessExit(3)), fallback);
    EXPECT_EQ(detail::fatal_line(support::ProcessExit()), fallback);
    EXPECT_EQ(detail::fatal_line(support::ProcessExit(std::string("  \n "))), fallback);
}

TEST(ProjectRefTest, ReadsTheIdOrNothing) {
    testing_support::TempDir dir;
    struct Case {
        const char* content;
        std::optional<std::string> ref;
    };
    const Case cases[] = {
        {R"({"id": "me/nb"})", "me/nb"},     {R"({"id": 42})", "42"},
        {R"({"id": ""})", std::nullopt},     {R"({"id": null})", std::nullopt},
        {R"({"title": "x"})", std::nullopt}, {R"(["me/nb"])", std::nullopt},
        {"not json", std::nullopt},          {"\xff\xfe", std::nullopt},
    };
    for (const Case& c : cases) {
        testing_support::write_file(dir / "kernel-metadata.json", c.content);
        EXPECT_EQ(project_ref(dir.path()), c.ref) << c.content;
    }
    EXPECT_EQ(project_ref(std::nullopt), std::nullopt);
    EXPECT_EQ(project_ref(dir / "missing"), std::nullopt);

    // A link is read as every command reads it; a fifo is never opened.
    testing_support::TempDir outside;
    testing_support::write_file(outside / "kernel-metadata.json", R"({"id": "other/nb"})");
    fs::remove(dir / "kernel-metadata.json");
    fs::create_symlink(outside / "kernel-metadata.json", dir / "kernel-metadata.json");
    EXPECT_EQ(project_ref(dir.path()), "other/nb");
    fs::remove(dir / "kernel-metadata.json");
    ASSERT_EQ(::mkfifo((dir / "kernel-metadata.json").c_str(), 0600), 0);
    EXPECT_EQ(project_ref(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace tarrow::dashboard
