// The terminal test behind bare tarrow, `repl` and `ui`: which environments and streams
// count as a usable terminal.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarrow/cli/cli.h"
#include "testing/sandbox.h"

namespace {

// Puts a pseudo-terminal (or /dev/null) on stdin and stdout for the life of the object.
class Streams {
  public:
    // Flushes stdout before duplicating so text the test already buffered reaches the real stdout,
    // not the substitute. The saved duplicates of descriptors 0 and 1 are what the destructor
    // restores. /dev/null is opened read-write so the same descriptor can stand in for either
    // stream.
    Streams(bool stdin_tty, bool stdout_tty) {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        null_ = open("/dev/null", O_RDWR);
        std::fflush(stdout);
        saved_in_ = dup(STDIN_FILENO);
        saved_out_ = dup(STDOUT_FILENO);
        // Each stream is chosen on its own: the pty's slave end is a terminal and /dev/null is
        // not, which gives the four combinations the cases need.
        dup2(stdin_tty ? slave_ : null_, STDIN_FILENO);
        dup2(stdout_tty ? slave_ : null_, STDOUT_FILENO);
    }
    // Flushes again before restoring, so output buffered while the substitute was in place lands
    // there instead of leaking into the test log. All five descriptors are closed afterwards.
    ~Streams() {
        std::fflush(stdout);
        dup2(saved_in_, STDIN_FILENO);
        dup2(saved_out_, STDOUT_FILENO);
        for (int fd : {saved_in_, saved_out_, master_, slave_, null_}) {
            close(fd);
        }
    }

  private:
    int master_ = -1, slave_ = -1, null_ = -1, saved_in_ = -1, saved_out_ = -1;
};

TEST(InteractiveOk, NeedsTerminalsAndNoOptOut) {
    struct Case {
        std::optional<std::string> no_repl;
        std::optional<std::string> term;
        bool stdin_tty, stdout_tty;
        bool expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, "xterm", true, true, true},
        {std::nullopt, std::nullopt, true, true, true},
        {"", "xterm", true, true, true},
        {"  ", "xterm", true, true, true},
        {"0", "xterm", true, true, true},
        {"False", "xterm", true, true, true},
        {" NO ", "xterm", true, true, true},
        {"off", "xterm", true, true, true},
        {"1", "xterm", true, true, false},
        {"yes", "xterm", true, true, false},
        {std::nullopt, "dumb", true, true, false},
        {std::nullopt, " DUMB ", true, true, false},
        {std::nullopt, "xterm", false, true, false},
        {std::nullopt, "xterm", true, false, false},
        {std::nullopt, "xterm", false, false, false},
    };
    for (const auto& c : cases) {
        testing_support::ScopedEnv no_repl("TARROW_NO_REPL", c.no_repl);
        testing_support::ScopedEnv term("TERM", c.term);
        bool answer = false;
        {
            // The inner scope restores the real streams before EXPECT_EQ runs, so a failure
            // message is not written into the pty or /dev/null.
            Streams streams(c.stdin_tty, c.stdout_tty);
            answer = tarrow::cli::detail::interactive_ok();
        }
        EXPECT_EQ(answer, c.expected)
            << c.no_repl.value_or("<unset>") << " / " << c.term.value_or("<unset>") << " / "
            << c.stdin_tty << c.stdout_tty;
    }
}

}  // namespace
