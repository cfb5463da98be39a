// ctest-labels: threads
// The spinner's plain form (its own drawing thread, exact bytes), its styled form (the
// console's status line) and its silence in JSON mode.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace tarrow::ui {
namespace {

using testing_support::ScopedEnv;

const std::string ESC = "\x1b";
const char* const FRAMES[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

class UiSpinnerTest : public ::testing::Test {
  protected:
    ~UiSpinnerTest() override { testing::reset(); }
};

std::string erase(std::size_t blanks) {
    return "\r" + std::string(blanks, ' ') + "\r";
}

// Splits what the plain spinner wrote into its frames (each started by "\r") and checks
// every frame is the next animation frame followed by `expected(i)`.
void expect_frames(const std::string& frames, const std::function<std::string(std::size_t)>& rest) {
    std::size_t i = 0;
    for (std::size_t at = 0; at < frames.size(); ++i) {
        ASSERT_EQ(frames[at], '\r') << frames;
        std::size_t next = frames.find('\r', at + 1);
        std::string frame = frames.substr(at + 1, next - at - 1);
        EXPECT_EQ(frame, std::string(FRAMES[i % 10]) + " " + rest(i)) << i;
        at = next == std::string::npos ? frames.size() : next;
    }
}

TEST_F(UiSpinnerTest, PlainFormDrawsFramesAndErasesTheLine) {
    struct Case {
        std::string message;
        std::string erase;
    };
    const Case cases[] = {
        {"Fetching…", erase(13)},
        {"", erase(4)},
        {"Pushing notebook to Kaggle…", erase(31)},
        // Wide characters take two columns each: 7 columns shown, 11 blanks to cover them.
        {"取得中…", erase(11)},
    };
    for (const Case& c : cases) {
        // Not a terminal: the plain form draws all the same (it makes no terminal test).
        auto cap = testing::reinit({.styled = false, .stdout_is_tty = false});
        {
            Spinner spinner(c.message);
            ASSERT_TRUE(cap->wait_for("\r" + std::string(FRAMES[1])));  // two frames drawn
        }
        ASSERT_TRUE(cap->out.ends_with(c.erase)) << cap->out;
        std::string frames = cap->out.substr(0, cap->out.size() - c.erase.size());
        EXPECT_TRUE(frames.starts_with("\r⠋ " + c.message)) << frames;
        expect_frames(frames, [&](std::size_t) { return c.message; });
        EXPECT_GE(cap->out_flushes, 3);
        EXPECT_EQ(cap->err, "");
    }
}

TEST_F(UiSpinnerTest, PlainFrameColourFollowsTheColourRule) {
    ScopedEnv force("FORCE_COLOR", "1");
    auto cap = testing::reinit({.styled = false});
    {
        Spinner spinner("Fetching…");
        ASSERT_TRUE(cap->wait_for(" Fetching…"));
    }
    EXPECT_TRUE(cap->out.starts_with("\r" + ESC + "[36m⠋" + ESC + "[0m Fetching…")) << cap->out;
}

TEST_F(UiSpinnerTest, UpdateChangesTheLineAndTheErasedWidth) {
    auto cap = testing::reinit({.styled = false});
    {
        Spinner spinner("Short…");
        ASSERT_TRUE(cap->wait_for("Short…"));
        spinner.update("A much longer message…");
        EXPECT_EQ(spinner.message(), "A much longer message…");
        ASSERT_TRUE(cap->wait_for("A much longer message…"));
    }
    EXPECT_TRUE(cap->out.ends_with(erase(26))) << cap->out;
}

TEST_F(UiSpinnerTest, ErasesAndLetsTheErrorPassWhenTheScopeFails) {
    auto cap = testing::reinit({.styled = false});
    try {
        Spinner spinner("Fetching…");
        throw std::runtime_error("push failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "push failed");
    }
    // The scope ended at once: whether or not a frame was drawn, the line is erased last.
    EXPECT_TRUE(cap->out.ends_with(erase(13))) << cap->out;
    std::string frames = cap->out.substr(0, cap->out.size() - 15);
    expect_frames(frames, [](std::size_t) { return "Fetching…"; });
}

TEST_F(UiSpinnerTest, SilentInJsonMode) {
    for (bool styled : {false, true}) {
        auto cap =
            testing::reinit({.styled = styled, .stdout_is_tty = true, .stderr_is_tty = true});
        set_json(true);
        {
            Spinner spinner("Fetching…");
            spinner.update("Still fetching…");
            EXPECT_EQ(spinner.message(), "Still fetching…");
            set_json(false);  // leaving follows the mode seen when entering
        }
        EXPECT_EQ(cap->out, "");
        EXPECT_EQ(cap->err, "");
    }
}

TEST_F(UiSpinnerTest, MessageIsMadeSafe) {
    auto cap = testing::reinit({.styled = false});
    {
        Spinner spinner("Downloading a" + ESC + "[2Jb…");
        ASSERT_TRUE(cap->wait_for("b…"));
    }
    EXPECT_EQ(cap->out.find(ESC), std::string::npos) << cap->out;
    EXPECT_NE(cap->out.find("Downloading a^[[2Jb…"), std::string::npos);
}

// update() from one thread while the drawing thread reads the message: the message is
// shared under a lock, so every frame shows one whole message.
TEST_F(UiSpinnerTest, ConcurrentUpdatesShowWholeMessages) {
    auto cap = testing::reinit({.styled = false});
    {
        Spinner spinner("message-0");
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 1; i <= 2000; ++i)
                spinner.update("message-" + std::to_string(i % 2 ? 1 : 22));
            done = true;
        });
        writer.join();
        spinner.update("final");
        ASSERT_TRUE(cap->wait_for("final"));
        EXPECT_TRUE(done);
    }
    ASSERT_TRUE(cap->out.ends_with(erase(9)));
    std::string frames = cap->out.substr(0, cap->out.size() - erase(9).size());
    const std::set<std::string> whole = {"message-0", "message-1", "message-22", "final"};
    std::size_t i = 0;
    for (std::size_t at = 0; at < frames.size(); ++i) {
        std::size_t next = frames.find('\r', at + 1);
        std::string frame = frames.substr(at + 1, next - at - 1);
        std::string prefix = std::string(FRAMES[i % 10]) + " ";
        ASSERT_TRUE(frame.starts_with(prefix)) << frame;
        EXPECT_TRUE(whole.count(frame.substr(prefix.size()))) << frame;
        at = next == std::string::npos ? frames.size() : next;
    }
    EXPECT_GE(i, 1u);
}

TEST_F(UiSpinnerTest, StyledFormDrawsOnlyOnATerminal) {
    auto cap = testing::reinit({.styled = true, .stdout_is_tty = false});
    { Spinner spinner("Fetching…"); }
    EXPECT_EQ(cap->out, "");

    cap = testing::reinit({.styled = true, .stdout_is_tty = true});
    {
        Spinner spinner("Fetching…");
        ASSERT_TRUE(cap->wait_for("Fetching…"));
        spinner.update("Pulling [outputs]…");
        ASSERT_TRUE(cap->wait_for("Pulling [outputs]…"));
    }
    EXPECT_TRUE(cap->out.starts_with("\r" + ESC + "[2K" + ESC + "[36m⠋" + ESC + "[0m Fetching… " +
                                     ESC + "[2m0:00:0"))
        << cap->out;
    EXPECT_TRUE(cap->out.ends_with("\r" + ESC + "[2K")) << cap->out;
}

// A line on standard error while the styled spinner shows on the same terminal: the
// spinner's line is cleared first and drawn again after, so the line starts in the first
// column.
TEST_F(UiSpinnerTest, StyledLinesOnStandardErrorGoAboveTheSpinner) {
    ScopedEnv no_color("NO_COLOR", "");
    auto cap = testing::reinit({.styled = true, .stdout_is_tty = true, .stderr_is_tty = true});
    {
        Spinner spinner("Pushing…");
        ASSERT_TRUE(cap->wait_for("Pushing…"));
        error("push refused");
        note("a remark");
    }
    std::lock_guard lock(cap->mutex);
    const std::string clear = "\r" + ESC + "[2K";
    EXPECT_NE(cap->screen.find(clear + "✗  push refused\n" + clear), std::string::npos)
        << cap->screen;
    EXPECT_NE(cap->screen.find(clear + "a remark\n" + clear), std::string::npos) << cap->screen;
    EXPECT_EQ(cap->err, "✗  push refused\na remark\n");
}

}  // namespace
}  // namespace tarrow::ui
