// ctest-labels: threads
// The live log stream against the fake Kaggle service: events of a live run, the whole log of a
// finished one, a service without the stream, the caller's stop condition and Ctrl-C.
#include "client_fixture.h"

#include "support/sync.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace client_testing;
using fake_kaggle::Call;
using fake_kaggle::StreamMode;
using fake_kaggle::StreamScript;

// Fixture for the stream tests. The helpers set up the fake kernel "tester/one" and how its stream
// behaves. The handlers passed to stream_kernel_log collect what they receive into events.
class LogStream : public ClientTest {
  protected:
    // A running kernel whose status only moves when the test says so.
    void running(const std::vector<fake_kaggle::LogEvent>& log) {
        auto k = kernel("tester/one", {"RUNNING", "COMPLETE"});
        k.auto_advance = false;
        k.log = log;
        service.add_kernel(k);
    }

    // Gives the stream of tester/one a scripted behaviour. after_events is the number of events
    // sent normally before mode takes over: Stall with 1 sends one event and then silence, and
    // Drop with 2 sends two events and then a cut. stall_limit bounds how long the service itself
    // keeps a stall open.
    void script(StreamMode mode, std::size_t after_events) {
        StreamScript s;
        s.mode = mode;
        s.after_events = after_events;
        s.stall_limit = 20000ms;
        service.set_stream_script("tester/one", s);
    }

    // Flattens events to their data text. An event without data shows as "(null)", so a missing
    // payload fails the comparison with a readable value rather than an empty string.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e.data.value_or("(null)"));
        return out;
    }

    // Filled by the handlers. Tests that loop clear it before each attach so that one pass's
    // events don't leak into the next.
    std::vector<kaggle::LogEvent> events;
};

// The handler drives the run: the second event makes the service append a line to the live log,
// and the third marks the run COMPLETE. The stream must therefore stay open past the initial log,
// deliver the late line, and only then end with Ended.
TEST_F(LogStream, FollowsALiveRunUntilTheEndOfTheLog) {
    running({{"stdout", 0.5, "first\n", 0}, {"stderr", 1.25, "second", 0}});
    kaggle::StreamEnd end = client->stream_kernel_log(
        "tester/one",
        [&](const kaggle::LogEvent& e) {
            events.push_back(e);
            if (events.size() == 2)
                service.append_log("tester/one", {"stdout", 2, "late\n", 0});
            if (events.size() == 3)
                service.set_status("tester/one", "COMPLETE");
        },
        {});
    EXPECT_EQ(end, kaggle::StreamEnd::Ended);
    EXPECT_EQ(texts(), (std::vector<std::string>{"first\n", "second", "late\n"}));
    ASSERT_EQ(events.size(), 3u);
    // The stream name and the fractional time of the stderr event come through unchanged.
    EXPECT_EQ(events[1].stream_name, "stderr");
    EXPECT_DOUBLE_EQ(events[1].time, 1.25);

    auto request = only(Call::LogStream);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/kernels/logs/stream/tester/one");
    EXPECT_EQ(request.header("Accept"), "text/event-stream, */*");
    EXPECT_EQ(request.header("Authorization"), basic());
    EXPECT_EQ(request.header("User-Agent"), "client-test/1.0");
}

// A caller that stops on silence learns when the answer's bytes last came: an event that
// arrives after a long pause moves the arrival clock past that pause.
TEST_F(LogStream, TheArrivalClockMovesWhenBytesArrive) {
    running({{"stdout", 0, "first\n", 0}});
    const kaggle::ArrivalClock arrivals;
    // A default time_point is the clock's epoch, so the first event passes the check as soon as
    // any bytes have arrived. After that it holds the moment the late line was asked for, and the
    // second event's arrival has to be later than it.
    std::chrono::steady_clock::time_point asked_for_more{};
    std::vector<bool> noted_after_ask;
    client->stream_kernel_log("tester/one",
                              [&](const kaggle::LogEvent&) {
                                  noted_after_ask.push_back(arrivals.last() > asked_for_more);
                                  if (noted_after_ask.size() == 1) {
                                      asked_for_more = std::chrono::steady_clock::now();
                                      service.append_log("tester/one", {"stdout", 1, "late\n", 0});
                                      service.set_status("tester/one", "COMPLETE");
                                  }
                              },
                              {});
    EXPECT_EQ(noted_after_ask, (std::vector<bool>{true, true}));
}

// Attaching twice to a finished run gets the same whole log both times, and WholeLog rather than
// Ended as the end.
TEST_F(LogStream, AFinishedRunAnswersWithTheWholeLog) {
    auto k = kernel("tester/one", {"COMPLETE"});
    k.log = {{"stdout", 0, "a\n", 0}, {"stdout", 1, "b\n", 0}};
    service.add_kernel(k);
    for (int attach = 0; attach < 2; ++attach) {
        SCOPED_TRACE(attach);
        events.clear();
        auto end = client->stream_kernel_log(
            "tester/one", [&](const kaggle::LogEvent& e) { events.push_back(e); }, {});
        EXPECT_EQ(end, kaggle::StreamEnd::WholeLog);
        EXPECT_EQ(texts(), (std::vector<std::string>{"a\n", "b\n"}));
    }
}

TEST_F(LogStream, AMissingStreamIsUnavailableOtherRefusalsAreApiErrors) {
    running({{"stdout", 0, "x\n", 0}});
    service.add_kernel(kernel("other/private"));
    // Each case sets up one refusal. A status of 0 expects Unavailable; any other value is the
    // ApiError status expected.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string ref;
        int status;  // 0: Unavailable
    };
    const std::vector<Case> cases = {
        {"service without the stream (404, plain body)",
         [&] { script(StreamMode::Unavailable, 0); }, "tester/one", 0},
        {"501 without a JSON body",
         [&] { service.fail_next(Call::LogStream, failure(501, "", "Not Implemented")); },
         "tester/one", 0},
        {"405 with an empty body",
         [&] { service.fail_next(Call::LogStream, failure(405, "", "")); }, "tester/one", 0},
        {"404 with a JSON error body is the service's refusal",
         [&] { service.fail_next(Call::LogStream, failure(404, "Kernel not found")); },
         "tester/one", 404},
        {"someone else's private kernel", [] {}, "other/private", 403},
        {"200 with a JSON error body is a refusal, not a log event",
         [&] {
             service.fail_next(Call::LogStream,
                               failure(200, "", R"({"code": 401, "message": "Unauthorized"})"));
         },
         "tester/one", 401},
        {"server error", [&] { service.fail_next(Call::LogStream, failure(500, "boom")); },
         "tester/one", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        events.clear();
        auto call = [&] {
            client->stream_kernel_log(c.ref,
                                      [&](const kaggle::LogEvent& e) { events.push_back(e); }, {});
        };
        if (c.status == 0) {
            EXPECT_THROW(call(), kaggle::Unavailable);
        } else {
            // A call that returns fails the case. An exception of a type other than ApiError
            // leaves the try block and fails the test.
            try {
                call();
                FAIL() << "no error";
            } catch (const kaggle::ApiError& e) {
                EXPECT_EQ(e.status(), c.status);
            }
        }
        EXPECT_TRUE(events.empty());
        // Puts the stream script back to Normal so the next case starts from an ordinary stream.
        script(StreamMode::Normal, 0);
    }
}

// The service stalls after one event and would hold the stall for 20 s, while the RPC timeout is 1
// s. A thread started by the handler sets stop after 1.5 s. The stream must neither end at the RPC
// timeout nor wait for the service, and it must end as Stopped.
TEST_F(LogStream, TheStopConditionEndsAnIdleStreamLongAfterTheRpcTimeout) {
    running({{"stdout", 0, "only\n", 0}});
    script(StreamMode::Stall, 1);
    kaggle::Options options;
    options.rpc_timeout = 1s;
    auto streaming = make_client(options);
    std::atomic<bool> stop{false};
    std::thread stopper;
    auto start = std::chrono::steady_clock::now();
    auto end = streaming->stream_kernel_log(
        "tester/one",
        [&](const kaggle::LogEvent& e) {
            events.push_back(e);
            // The handler runs once here, since the stall follows the first event. A second call
            // would assign to a joinable std::thread, which calls std::terminate.
            stopper = std::thread([&] {
                std::this_thread::sleep_for(1500ms);  // longer than the RPC timeout
                stop = true;
            });
        },
        [&] { return stop.load(); });
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined after the stream returns, because the thread writes stop by reference and stop must
    // outlive it.
    stopper.join();
    EXPECT_EQ(end, kaggle::StreamEnd::Stopped);
    EXPECT_EQ(texts(), std::vector<std::string>{"only\n"});
    EXPECT_GE(elapsed, 1500ms);
    // Well short of the service's own end of a stall (20 s), however loaded the machine.
    EXPECT_LT(elapsed, 15s);
}

// Three events with a stop condition that turns true at two. Getting exactly a and b, in both the
// live and the finished case, shows the condition is asked before each event is handed over, not
// only while waiting for bytes.
TEST_F(LogStream, TheStopConditionIsAskedBeforeEachEvent) {
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "live stream" : "whole log of a finished run");
        service.add_kernel(kernel("tester/one", {live ? "RUNNING" : "COMPLETE"}));
        // The stored kernel is read back and changed, then add_kernel is called again with the
        // changed copy.
        auto k = *service.kernel("tester/one");
        k.auto_advance = false;
        k.log = {{"stdout", 0, "a\n", 0}, {"stdout", 0, "b\n", 0}, {"stdout", 0, "c\n", 0}};
        service.add_kernel(k);
        events.clear();
        auto end = client->stream_kernel_log(
            "tester/one", [&](const kaggle::LogEvent& e) { events.push_back(e); },
            [&] { return events.size() >= 2; });
        EXPECT_EQ(end, kaggle::StreamEnd::Stopped);
        EXPECT_EQ(texts(), (std::vector<std::string>{"a\n", "b\n"}));
    }
}

// After one event the service stalls. A helper thread waits up to 10 s for that event and then
// triggers the interrupt. The stream must throw Interrupted within 5 s instead of waiting out the
// stall.
TEST_F(LogStream, CtrlCAbortsAStalledStreamPromptly) {
    running({{"stdout", 0, "only\n", 0}});
    script(StreamMode::Stall, 1);
    support::Event first;
    std::thread ctrl_c([&] {
        if (first.wait_for(10s))
            support::interrupt::trigger();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->stream_kernel_log("tester/one",
                                           [&](const kaggle::LogEvent& e) {
                                               events.push_back(e);
                                               first.set();
                                           },
                                           {}),
                 support::Interrupted);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ctrl_c.join();
    // Resets the interrupt once the helper thread has joined and can no longer trigger it.
    support::interrupt::clear();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_LT(elapsed, 5s);
}

// Drop after two events: both reach the handler before the cut surfaces as TransportError.
TEST_F(LogStream, AStreamCutMidWayIsATransportErrorAfterItsEvents) {
    running({{"stdout", 0, "a\n", 0}, {"stdout", 0, "b\n", 0}, {"stdout", 0, "c\n", 0}});
    script(StreamMode::Drop, 2);
    EXPECT_THROW(client->stream_kernel_log(
                     "tester/one", [&](const kaggle::LogEvent& e) { events.push_back(e); }, {}),
                 kaggle::TransportError);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a\n", "b\n"}));
}

// The handler's exception comes out of stream_kernel_log as the same type, and no event is handed
// over after it.
TEST_F(LogStream, TheHandlersErrorEndsTheStream) {
    running({{"stdout", 0, "a\n", 0}, {"stdout", 0, "b\n", 0}});
    EXPECT_THROW(client->stream_kernel_log("tester/one",
                                           [&](const kaggle::LogEvent& e) {
                                               events.push_back(e);
                                               throw std::runtime_error("printer broke");
                                           },
                                           {}),
                 std::runtime_error);
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
