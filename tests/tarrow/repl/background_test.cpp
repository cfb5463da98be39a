// ctest-labels: threads
// The shell's history file and its background quota refresher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lineedit/history.h"
#include "support/json.h"
#include "support/sync.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/paths.h"
#include "tarrow/testing/fake_client.h"
#include "tarrow/ui/testing.h"
#include "testing/eventually.h"
#include "testing/sandbox.h"

namespace {

using namespace tarrow;
namespace fs = std::filesystem;
using support::json::Json;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::eventually;
using testing_support::ScopedEnv;
using testing_support::ScopedUmask;
using testing_support::write_file;
using namespace std::chrono_literals;

// ---- history ------------------------------------------------------------------------------

class HistoryFile : public ::testing::Test {
  protected:
    void SetUp() override { capture = ui::testing::reinit({}); }
    void TearDown() override { ui::testing::reset(); }
    fs::path path() const { return sandbox.config_dir() / "history"; }

    testing_support::Sandbox sandbox;
    std::shared_ptr<ui::testing::Capture> capture;
};

TEST_F(HistoryFile, IsCreatedPrivateAndKeepsItsEntries) {
    ScopedUmask open_umask(0);
    fs::remove_all(sandbox.config_dir());  // never written to before
    {
        auto history = repl::open_history();
        ASSERT_NE(history, nullptr) << capture->err;
        EXPECT_EQ(mode_of(path()), 0600u);
        history->add("dataset pull o/s");
    }
    auto again = repl::open_history();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->entries(), std::vector<std::string>{"dataset pull o/s"});
    EXPECT_EQ(capture->err, "");
}

TEST_F(HistoryFile, AnOlderWiderFileIsNarrowed) {
    write_file(path(), "one\n");
    fs::permissions(path(), fs::perms(0644));
    ASSERT_NE(repl::open_history(), nullptr);
    EXPECT_EQ(mode_of(path()), 0600u);
}

// A link, a FIFO or a folder in the history's place is refused, never followed or waited on;
// the shell runs without history and says so once.
TEST_F(HistoryFile, AnythingButAPlainFileIsRefused) {
    const fs::path elsewhere = sandbox.root() / "elsewhere";
    write_file(elsewhere, "secret\n");
    fs::permissions(elsewhere, fs::perms(0644));
    fs::create_directories(sandbox.config_dir());
    fs::create_symlink(elsewhere, path());
    EXPECT_EQ(repl::open_history(), nullptr);
    EXPECT_EQ(read_file(elsewhere), "secret\n");
    EXPECT_EQ(mode_of(elsewhere), 0644u);
    EXPECT_EQ(capture->err.rfind("History is disabled: ", 0), 0u) << capture->err;
    EXPECT_EQ(std::count(capture->err.begin(), capture->err.end(), '\n'), 1);

    fs::remove(path());
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    EXPECT_EQ(repl::open_history(), nullptr);
}

TEST_F(HistoryFile, AReadOnlyConfigFolderCostsTheHistoryOnly) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere";
    fs::create_directories(sandbox.config_dir());
    fs::permissions(sandbox.config_dir(), fs::perms(0500));
    EXPECT_EQ(repl::open_history(), nullptr);
    fs::permissions(sandbox.config_dir(), fs::perms(0700));
    EXPECT_EQ(capture->err.rfind("History is disabled: ", 0), 0u);
}

// ---- quota refresher ----------------------------------------------------------------------

// A gate the fake service's quota request waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool wait_entered(int count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return entered >= count; });
    }
};

class Refresher : public ::testing::Test {
  protected:
    Refresher() {
        kaggle::QuotaInfo gpu;
        gpu.time_used = 21.5 * 3600;
        gpu.total_time_allowed = 30 * 3600;
        service.client->quota.gpu_quota = gpu;
    }
    // A refresher thread outlives its refresher until its request returns; it reads the
    // sandbox's environment and files and calls `redraw`, so the fixture waits it out.
    ~Refresher() override {
        support::interrupt::clear();
        EXPECT_TRUE(eventually([] { return repl::background_threads() == 0; }))
            << "a quota refresher thread outlived the test";
    }

    static bool thread_named(std::string_view name) {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string line;
            if (std::getline(comm, line) && line == name)
                return true;
        }
        return false;
    }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle service;
    ScopedEnv user{"KAGGLE_USERNAME", "alice"};
    ScopedEnv key{"KAGGLE_KEY", "k"};
    // Redraws asked for; a member so that it outlives every thread that may count one.
    std::atomic<int> redraws{0};
    std::function<void()> redraw() {
        return [this] { ++redraws; };
    }
};

TEST_F(Refresher, WithoutCredentialsNothingStarts) {
    ScopedEnv no_user("KAGGLE_USERNAME", std::nullopt);
    repl::QuotaRefresher refresher;
    refresher.ensure_running();
    EXPECT_FALSE(refresher.running());
    EXPECT_EQ(service.client->count("accelerator_quota"), 0);
}

TEST_F(Refresher, RefreshesAtOnceAndAsksForARedraw) {
    repl::QuotaRefresher refresher(redraw());
    refresher.ensure_running();
    ASSERT_TRUE(eventually([&] { return redraws.load() == 1; }));
    EXPECT_EQ(repl::cached_gpu_hours(), 8.5);
    EXPECT_TRUE(refresher.running());
    EXPECT_TRUE(thread_named(repl::QUOTA_THREAD_NAME));
    // One thread per shell: asking again starts no second one.
    refresher.ensure_running();
    refresher.stop();
    EXPECT_TRUE(eventually([&] { return !refresher.running(); }));
    EXPECT_EQ(service.client->count("accelerator_quota"), 1);
}

// Leaving the shell never waits on a request in flight, and the thread ends on its own.
TEST_F(Refresher, StoppingNeverWaitsForTheNetwork) {
    auto gate = std::make_shared<Gate>();
    service.client->before["accelerator_quota"] = [gate] { gate->pass(); };
    {
        repl::QuotaRefresher refresher(redraw());
        refresher.ensure_running();
        ASSERT_TRUE(gate->wait_entered(1));
    }  // the refresher is gone while its request hangs
    gate->release();
    EXPECT_TRUE(eventually([] { return !thread_named(repl::QUOTA_THREAD_NAME); }));
    EXPECT_EQ(redraws.load(), 0);
}

// Ctrl-C ends the user's command, never the refresher's schedule: interrupts while a
// request is in flight and during the pause, each followed by the next prompt (which asks
// for the refresher again), neither end the thread nor bring the next request forward.
TEST_F(Refresher, InterruptsLeaveTheScheduleAlone) {
    using Clock = std::chrono::steady_clock;
    constexpr auto PAUSE = 1s;
    auto gate = std::make_shared<Gate>();
    // When each request was made; shared with the thread, which may outlive the test.
    struct Asked {
        std::mutex mutex;
        std::vector<Clock::time_point> times;
    };
    auto asked = std::make_shared<Asked>();
    service.client->before["accelerator_quota"] = [asked, gate] {
        {
            std::lock_guard lock(asked->mutex);
            asked->times.push_back(Clock::now());
        }
        gate->pass();
    };
    auto requests = [asked] {
        std::lock_guard lock(asked->mutex);
        return asked->times.size();
    };
    repl::QuotaRefresher refresher(redraw(), PAUSE);
    refresher.ensure_running();
    ASSERT_TRUE(gate->wait_entered(1));
    support::interrupt::trigger();  // Ctrl-C while the first request is out
    gate->release();
    ASSERT_TRUE(eventually([&] { return redraws.load() == 1; }));
    // Prompts with the interrupt still pending, then interrupted commands one after another.
    for (int i = 0; i < 5; ++i) {
        refresher.ensure_running();
        support::interrupt::clear();
        support::interrupt::trigger();
    }
    ASSERT_TRUE(eventually([&] {
        refresher.ensure_running();
        return requests() >= 2;
    }));
    support::interrupt::clear();
    EXPECT_TRUE(refresher.running());
    refresher.stop();
    std::lock_guard lock(asked->mutex);
    EXPECT_GE(asked->times[1] - asked->times[0], PAUSE);
}

// The refresher and a settings command both rewrite config.json: neither loses the other's
// change, whether the command lands during the request or at the same moment as the write.
TEST_F(Refresher, ASettingsChangeIsNeverLost) {
    service.client->before["accelerator_quota"] = [] {
        paths::set_global("output_dir", "/during/the/request");
    };
    repl::QuotaRefresher refresher(redraw());
    refresher.ensure_running();
    ASSERT_TRUE(eventually([&] { return redraws.load() == 1; }));
    refresher.stop();
    Json settings = paths::get_all();
    EXPECT_EQ(settings["output_dir"], "/during/the/request");
    EXPECT_TRUE(settings.contains("quota"));

    service.client->before.erase("accelerator_quota");
    std::thread refreshing([] {
        for (int i = 0; i < 100; ++i)
            cli_admin::refresh_quota_cache();
    });
    for (int i = 0; i < 100; ++i)
        paths::set_global("datasets_dir", "/d" + std::to_string(i));
    refreshing.join();
    settings = paths::get_all();
    EXPECT_EQ(settings["datasets_dir"], "/d99");
    EXPECT_TRUE(settings.contains("quota"));
}

}  // namespace
