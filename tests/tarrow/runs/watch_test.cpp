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
    // The streamer has printed the whole log before the first poll: on a loaded machine a
    // streamer still at work after the (shrunken) join time is muted with lines unprinted.
    polls_wait_for_output("third\n");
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
    // Three failed polls must fit in the budget on a loaded machine under a sanitizer: two
    // (shrunken) seconds, polled every millisecond, failing for all of them.
    kaggle.client->fail_next("kernel_status", kaggle::TransportError("connection refused"),
                             1000000);
    const auto result = watch(/*timeout=*/2000);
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
    // poll follows it. The budget (half a real second) outlasts a first poll on a loaded
    // machine under a sanitizer, which must come back before the deadline for the pause.
    const auto result = runs::stream_and_watch("tester/demo", 500, 2000,
                                               Clock::now() + runs::detail::scaled(500));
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
    // The drain's idle limit is the (shrunken) join time; without it the stream would hold
    // the watch until the fake gives up after 10 real seconds.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(occurrences(out(), "only line\n"), 1);
    // The streamer's and the drain's; on a loaded machine the streamer may not notice the
    // end within the join time, and the drain is then rightly skipped.
    EXPECT_GE(kaggle.client->count("stream_kernel_log"), 1);
    EXPECT_LE(kaggle.client->count("stream_kernel_log"), 2);
}

// The run is over: a drain whose events come each after longer than the watch's join time
// goes on while their bytes keep arriving (a long log, one huge line), and otherwise ends
// after the join time in silence, saying that the log was cut and where it is whole.
TEST_F(Watch, TheFinalDrainReadsOnWhileBytesArriveAndSaysWhenItStops) {
    struct Case {
        const char* name;
        bool bytes_arrive;
        int lines_printed;
    };
    const Case cases[] = {
        {"bytes keep arriving", true, 3},
        {"silent", false, 0},
    };
    const std::string cut_notice =
        "The rest of the log did not arrive in time — read it whole with:  tarrow logs "
        "tester/demo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture = tarrow::ui::testing::reinit({});
        // A join time of 200 ms: a pause of the machine between two arrivals of the fake
        // never comes near it.
        runs::detail::set_time_scale(0.1);
        kaggle.client->statuses = {state("COMPLETE")};
        log({"slow 0\n", "slow 1\n", "slow 2\n"});
        kaggle.client->event_gap = std::chrono::milliseconds(600);  // three join times
        kaggle.client->gap_trickles = c.bytes_arrive;
        // The streamer finds no live stream and ends at once, so the drain does the reading.
        kaggle.client->fail_next("stream_kernel_log", kaggle::Unavailable("no stream"));
        polls_wait_for("stream_kernel_log", kaggle.client->count("stream_kernel_log") + 1);
        const auto result = watch();
        EXPECT_EQ(result.status.status, "complete");
        EXPECT_EQ(occurrences(out(), "slow "), c.lines_printed) << out();
        EXPECT_EQ(occurrences(out(), cut_notice), c.lines_printed == 3 ? 0 : 1) << out();
    }
}

TEST_F(Watch, MissingLiveStreamIsSaidOnceAndPollingGoesOn) {
    kaggle.client->statuses = {state("RUNNING"), state("RUNNING"), state("COMPLETE")};
    kaggle.client->fail_next("stream_kernel_log", kaggle::Unavailable("no stream"), 100);
    // The streamer says so on its own thread, after its call has failed.
    polls_wait_for_output("upgrade with: pip install --upgrade kaggle");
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
    // The first attach breaks right after delivering "two"; the polls wait until the second
    // has delivered the rest (a streamer still at work when the run ends is muted).
    kaggle.client->fail_next("stream_event1", kaggle::TransportError("reset"));
    polls_wait_for_output("three\n");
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

// The watching thread says what holds it up; its streamer, whose word would come outside the
// output lock (and after the mute), waits for a sign-in another thread is making in silence.
TEST_F(Watch, TheStreamerWaitsForASignInInSilence) {
    kaggle.client->statuses = {state("COMPLETE")};
    const fake_client::SaidWaits said;
    std::thread watcher, witness;
    std::thread::id watcher_id, witness_id;
    kaggle.hold_sign_in([&] {
        watcher = std::thread([this] { watch(); });
        watcher_id = watcher.get_id();
        // The poll and the streamer both wait for the sign-in.
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (support::interrupt::detail::blocked_waiters() < 2 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A caller that begins waiting after them: once it says what it waits for, they
        // have waited as long.
        witness = std::thread([] { tarrow::api::get_api(); });
        witness_id = witness.get_id();
        EXPECT_TRUE(said.wait_for_word_from(witness_id));
    });
    watcher.join();
    witness.join();
    EXPECT_EQ(said.texts_not_from({watcher_id, witness_id}), std::vector<std::string>{});
}

TEST_F(Watch, CtrlCDuringAPauseLeavesTheWatchWithTheStreamerMuted) {
    kaggle.client->statuses = {state("RUNNING")};
    kaggle.client->before["kernel_status"] = [] { support::interrupt::trigger(); };
    EXPECT_THROW(watch(), support::Interrupted);
}

// --interval and --timeout far beyond what the clock holds saturate instead of wrapping
// into the past: the watch polls once, then pauses until Ctrl-C ends it.
TEST_F(Watch, HugeIntervalsAndTimeoutsSaturateInsteadOfOverflowing) {
    constexpr long long HUGE_SECONDS = 99999999999;
    struct Case {
        long long timeout;
        long long interval;
    };
    for (const Case c : {Case{100000, HUGE_SECONDS}, Case{HUGE_SECONDS, HUGE_SECONDS}}) {
        SCOPED_TRACE(c.timeout);
        const int polls_before = kaggle.client->count("kernel_status");
        runs::detail::set_time_scale(1.0);  // the shrunken clock would hide the overflow
        kaggle.client->statuses = {state("RUNNING")};
        std::thread ctrl_c([client = kaggle.client.get(), polls_before] {
            for (int i = 0; i < 2000 && client->count("kernel_status") <= polls_before; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            support::interrupt::trigger();
        });
        EXPECT_THROW(watch(c.timeout, c.interval), support::Interrupted);
        ctrl_c.join();
        support::interrupt::clear();
        EXPECT_EQ(kaggle.client->count("kernel_status") - polls_before, 1);
    }
}

}  // namespace
