// ctest-labels: threads
// The live watch: the status poll that owns the deadline, the log streamer beside it with
// its re-attach, reconnect and give-up, the final drain, and the mute on the way out.
#include <condition_variable>
#include <mutex>

#include "run_fixture.h"

namespace {

using namespace run_fixture;
namespace runs = tarrow::cli_runs;
using runs::Clock;

class Watch : public RunTest {
  protected:
    // A streamer may outlive its watch by a moment; it must be gone before the fixture.
    void TearDown() override {
        support::interrupt::clear();
        for (int i = 0; i < 1000 && runs::live_log_streams() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(runs::live_log_streams(), 0);
        RunTest::TearDown();
    }
    runs::WatchResult watch(long long timeout = 100000, long long interval = 1) {
        return runs::stream_and_watch("tester/demo", timeout, interval,
                                      Clock::now() + runs::detail::scaled(timeout));
    }
};

TEST_F(Watch, PrintsEachLineOnceAndOneTransitionThenReturnsTheTerminalRecord) {
    kaggle.client->statuses = {state("QUEUED"), state("RUNNING"), state("RUNNING"),
                               state("COMPLETE")};
    log({"first\n", "\n", "second\r\n", "[tarrow] cell tracker ready  10:00:00\n", "third"});
    const auto result = watch();
    EXPECT_EQ(result.status.status, "complete");
    EXPECT_TRUE(result.status_known);
    const std::string o = out();
    for (const char* line : {"first\n", "second\r\n", "third\n"})
        EXPECT_EQ(occurrences(o, line), 1) << line;
    EXPECT_EQ(occurrences(o, "  [tarrow] cell tracker ready  10:00:00"), 1);
    EXPECT_EQ(occurrences(o, "complete"), 1) << "one transition line: " << o;
    EXPECT_EQ(occurrences(o, "running"), 0) << "queued and running print no line";
    EXPECT_EQ(occurrences(o, "\n\n\n"), 0) << "an event of line ends alone prints nothing";
}

TEST_F(Watch, DeadlineGivesTheTimeoutRecordOfTheLastPoll) {
    kaggle.client->statuses = {state("RUNNING", "still going")};
    const auto result = watch(/*timeout=*/50);
    EXPECT_EQ(result.status.status, "timeout");
    EXPECT_EQ(result.status.failure, "Timed out after 50s");
    EXPECT_TRUE(result.status_known);
}

TEST_F(Watch, PollsThatAllFailAreSaidOnceAndLeaveTheStateUnknown) {
    kaggle.client->fail_next("kernel_status", kaggle::TransportError("connection refused"), 1000);
    const auto result = watch(/*timeout=*/300);
    EXPECT_EQ(result.status.status, "timeout");
    EXPECT_FALSE(result.status_known);
    EXPECT_EQ(occurrences(out(), "Status checks keep failing (3 in a row): connection refused"), 1)
        << out();
}

TEST_F(Watch, APastDeadlineMakesOnePollAndAttachesNoStream) {
    kaggle.client->statuses = {state("RUNNING")};
    const auto result =
        runs::stream_and_watch("tester/demo", 10, 1, Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(result.status.status, "timeout");
    EXPECT_EQ(kaggle.client->count("kernel_status"), 1);
}

TEST_F(Watch, TerminalStateFoundByTheLastPollWinsOverTheDeadline) {
    kaggle.client->statuses = {state("RUNNING"), state("ERROR", "boom")};
    // The interval is longer than the budget: the pause ends at the deadline and one more
    // poll follows it.
    const auto result =
        runs::stream_and_watch("tester/demo", 5, 60, Clock::now() + runs::detail::scaled(5));
    EXPECT_EQ(result.status.status, "error");
    EXPECT_EQ(result.status.failure, "boom");
}

TEST_F(Watch, TheFinalDrainGivesUpOnAStreamThatStaysSilent) {
    kaggle.client->statuses = {state("RUNNING"), state("COMPLETE")};
    log({"only line\n"});
    kaggle.client->stream_stalls = true;
    polls_wait_for("stream_kernel_log", 1);
    const auto started = Clock::now();
    const auto result = watch();
    EXPECT_EQ(result.status.status, "complete");
    // The drain's idle limit is 30 scaled seconds; without it the stream would hold the
    // watch until the fake gives up after 10 real seconds.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(occurrences(out(), "only line\n"), 1);
    EXPECT_EQ(kaggle.client->count("stream_kernel_log"), 2) << "the streamer's and the drain's";
}

TEST_F(Watch, MissingLiveStreamIsSaidOnceAndPollingGoesOn) {
    kaggle.client->statuses = {state("RUNNING"), state("RUNNING"), state("COMPLETE")};
    kaggle.client->fail_next("stream_kernel_log", kaggle::Unavailable("no stream"), 100);
    polls_wait_for("stream_kernel_log", 1);
    const auto result = watch();
    EXPECT_EQ(result.status.status, "complete");
    EXPECT_EQ(occurrences(out(), "Live log streaming not supported by this kaggle SDK version."),
              1);
    EXPECT_EQ(occurrences(out(),
                          "Falling back to status polling — upgrade with: pip install "
                          "--upgrade kaggle"),
              1);
}

TEST_F(Watch, FiveFailedAttachesReconnectThreeTimesAloudThenGiveUp) {
    kaggle.client->statuses = {state("RUNNING")};
    kaggle.client->fail_next("stream_kernel_log", kaggle::TransportError("dropped"), 5);
    watch(/*timeout=*/1000);
    const std::string o = out();
    EXPECT_EQ(occurrences(o, "Log stream reconnecting… (attempt 1)"), 0);
    for (const char* n : {"2", "3", "4"})
        EXPECT_EQ(occurrences(o, std::string("Log stream reconnecting… (attempt ") + n + ")"), 1);
    EXPECT_EQ(occurrences(o, "Log stream lost after 5 retries — continuing status poll."), 1);
    EXPECT_EQ(kaggle.client->count("stream_kernel_log"), 5);
}

TEST_F(Watch, ReattachAfterABrokenStreamPrintsNoLineTwice) {
    kaggle.client->statuses = {state("RUNNING"), state("RUNNING"), state("RUNNING"),
                               state("COMPLETE")};
    log({"one\n", "two\n", "three\n"});
    // The first attach breaks right after delivering "two".
    kaggle.client->fail_next("stream_event1", kaggle::TransportError("reset"));
    polls_wait_for("stream_kernel_log", 2);
    watch();
    const std::string o = out();
    for (const char* line : {"one\n", "two\n", "three\n"})
        EXPECT_EQ(occurrences(o, line), 1) << o;
}

TEST_F(Watch, StreamerStuckInAReadIsLeftMutedAndNothingIsDrained) {
    kaggle.client->statuses = {state("COMPLETE")};
    log({"late line\n"});
    std::mutex m;
    std::condition_variable cv;
    bool attached = false;
    bool release = false;
    // The streamer blocks inside its read; the first poll waits until it is there.
    kaggle.client->before["stream_kernel_log"] = [&] {
        std::unique_lock lock(m);
        attached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    kaggle.client->before["kernel_status"] = [&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return attached; });
    };
    const auto result = watch();
    EXPECT_EQ(result.status.status, "complete");
    EXPECT_EQ(runs::live_log_streams(), 1);
    EXPECT_EQ(kaggle.client->count("stream_kernel_log"), 1) << "no drain beside a blocked read";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 500 && runs::live_log_streams() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runs::live_log_streams(), 0);
    EXPECT_EQ(occurrences(out(), "late line"), 0) << "a line after the watch returned is dropped";
}

TEST_F(Watch, CtrlCDuringAPauseLeavesTheWatchWithTheStreamerMuted) {
    kaggle.client->statuses = {state("RUNNING")};
    kaggle.client->before["kernel_status"] = [] { support::interrupt::trigger(); };
    EXPECT_THROW(watch(), support::Interrupted);
}

}  // namespace
