// ctest-labels: threads
#include "support/sync.h"

#include "support/errors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using support::Event;
namespace interrupt = support::interrupt;
using Clock = std::chrono::steady_clock;

// Every test starts and ends with no interrupt pending.
class Sync : public ::testing::Test {
  protected:
    void SetUp() override { interrupt::clear(); }
    void TearDown() override { interrupt::clear(); }
};

// Waits (bounded) until `count` threads are blocked in a wait, so that what follows
// really has to wake them rather than being seen before they block.
void until_blocked(int count) {
    auto give_up = Clock::now() + 10s;
    while (interrupt::detail::blocked_waiters() < count && Clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_EQ(interrupt::detail::blocked_waiters(), count);
}

TEST_F(Sync, EventSetWakesWaiterAndStaysSetUntilCleared) {
    Event event;
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait_for(0s));
    EXPECT_FALSE(event.wait_for(-1s));
    auto waiter = std::async(std::launch::async, [&] { return event.wait_for(60s); });
    until_blocked(1);
    event.set();
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(event.wait_for(0s));
    event.wait();  // returns at once
    event.clear();
    EXPECT_FALSE(event.is_set());
}

TEST_F(Sync, TimedWaitsEndByThemselves) {
    Event event;
    auto start = Clock::now();
    EXPECT_FALSE(event.wait_for(20ms));
    EXPECT_TRUE(interrupt::sleep_for(20ms));
    EXPECT_GE(Clock::now() - start, 40ms);
    EXPECT_TRUE(interrupt::sleep_for(std::chrono::duration<double>(-5)));
}

TEST_F(Sync, InterruptWakesEveryKindOfWait) {
    struct Case {
        const char* name;
        std::function<void()> interrupt;
        int signal;  // what signal_number() then says
    };
    const auto send = [](int signal) {
        return [signal] {
            interrupt::install();
            ::kill(::getpid(), signal);
        };
    };
    const Case cases[] = {
        {"trigger", [] { interrupt::trigger(); }, SIGINT},
        {"SIGINT", send(SIGINT), SIGINT},
        {"SIGTERM", send(SIGTERM), SIGTERM},
        // A terminal that went away: the clean-ups run instead of the process dying.
        {"SIGHUP", send(SIGHUP), SIGHUP},
    };
    for (const Case& c : cases) {
        interrupt::clear();
        Event first, second;
        auto a = std::async(std::launch::async, [&] { return first.wait_for(60s); });
        auto b = std::async(std::launch::async, [&] {
            second.wait();
            return second.is_set();
        });
        auto s = std::async(std::launch::async, [] { return interrupt::sleep_for(60s); });
        until_blocked(3);
        c.interrupt();
        for (auto* f : {&a, &b, &s}) {
            ASSERT_EQ(f->wait_for(30s), std::future_status::ready) << c.name;
            EXPECT_FALSE(f->get()) << c.name;
        }
        EXPECT_TRUE(interrupt::pending()) << c.name;
        EXPECT_EQ(interrupt::signal_number(), c.signal) << c.name;
        EXPECT_THROW(interrupt::raise_if_pending(), support::Interrupted) << c.name;
        // While pending, waits do not block at all; clear() ends that.
        EXPECT_FALSE(first.wait_for(60s));
        EXPECT_FALSE(interrupt::sleep_for(60s));
        interrupt::clear();
        EXPECT_FALSE(interrupt::pending());
        EXPECT_EQ(interrupt::signal_number(), 0);
        EXPECT_NO_THROW(interrupt::raise_if_pending());
        EXPECT_TRUE(interrupt::sleep_for(1ms));
    }
}

TEST_F(Sync, DeferHoldsTheInterruptBackUntilTheLastGuardEnds) {
    Event done;
    auto sleeper = std::async(std::launch::async, [] { return interrupt::sleep_for(60s); });
    {
        interrupt::Defer outer;
        {
            interrupt::Defer inner;
            until_blocked(1);
            interrupt::trigger();
            EXPECT_TRUE(interrupt::pending());
            EXPECT_NO_THROW(interrupt::raise_if_pending());
            // A clean-up's own short waits run their course.
            EXPECT_FALSE(done.wait_for(10ms));
        }
        EXPECT_NO_THROW(interrupt::raise_if_pending());
        EXPECT_EQ(sleeper.wait_for(10ms), std::future_status::timeout);
    }
    // The last guard released the interrupt: the sleeper wakes and raising works again.
    ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(sleeper.get());
    EXPECT_THROW(interrupt::raise_if_pending(), support::Interrupted);
}

TEST_F(Sync, EventsComeAndGoWhileInterruptsArrive) {
    // Waking walks the live events; creating and destroying events meanwhile must be safe.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            Event e;
            e.wait_for(0s);
        }
    });
    for (int i = 0; i < 200; ++i) {
        interrupt::trigger();
        interrupt::clear();
    }
    stop = true;
    churn.join();
}

TEST_F(Sync, AWaiterMayDestroyTheEventAsSoonAsItSeesItSet) {
    // The usual hand-off: the waiter owns the Event and drops it the moment it sees it
    // set, while the setter may still be inside set(). Under the thread sanitizer this
    // reports a set() that touches the Event after releasing its lock.
    for (int i = 0; i < 2000; ++i) {
        auto event = std::make_unique<Event>();
        std::thread setter([raw = event.get()] { raw->set(); });
        const auto give_up = Clock::now() + 30s;
        while (!event->is_set() && Clock::now() < give_up)
            std::this_thread::yield();
        const bool seen = event->is_set();
        if (seen)
            event.reset();
        setter.join();
        ASSERT_TRUE(seen);
    }
}

// The drawing thread's helper: a call at once, one per period, an early one on wake(),
// none after stop() has returned, and a pending interrupt neither stops nor speeds it.
TEST_F(Sync, TickerCallsUntilStopped) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto count_is = [&](int n) {
        for (auto until = Clock::now() + 5s; Clock::now() < until;) {
            if (*calls >= n)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    support::Ticker ticker;
    ticker.start(1h, [calls] { ++*calls; });
    ASSERT_TRUE(count_is(1));
    ticker.wake();
    ASSERT_TRUE(count_is(2));
    interrupt::trigger();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*calls, 2);
    ticker.stop();
    ticker.wake();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*calls, 2);
    ticker.stop();  // again: nothing

    support::Ticker fast;
    fast.start(1ms, [calls] { ++*calls; });
    ASSERT_TRUE(count_is(12));
}

// A call that throws ends the thread; stop() still returns.
TEST_F(Sync, TickerEndsWhenItsCallThrows) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    support::Ticker ticker;
    ticker.start(1ms, [calls] {
        ++*calls;
        throw std::runtime_error("write failed");
    });
    std::this_thread::sleep_for(50ms);
    ticker.stop();
    EXPECT_EQ(*calls, 1);
}

}  // namespace
