// Runs the built tarrow binary as a user runs it: arguments, environment and standard
// streams in, exit status and the two output streams out. Standard input is /dev/null
// unless a test asks for a pipe it interrupts on, or for a pseudo-terminal on stdin and
// stdout, on which a conversation of turns can be typed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace e2e {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    // On a pseudo-terminal: whether echo was on when the program had finished with it.
    std::optional<bool> echo_at_end;
};

// A signal sent to tarrow once its stdout or its stderr holds `after` (as Ctrl-C would be).
struct SignalWhen {
    std::string after;
    int signal = SIGINT;
};

// One turn of a conversation on the pseudo-terminal: once stdout shows `await` (after the
// previous turn's text), optionally wait until the program has turned echo off, and until
// `ready` answers true (an event outside the program's output, e.g. the fake service saw a
// request; it does its own bounded waiting), then type `send`, or send the signal `signal`
// when it is not 0.
struct Turn {
    std::string await;
    std::string send;
    bool after_echo_off = false;
    int signal = 0;
    std::function<bool()> ready = {};
    // Echo must be off already when `await` shows (a hidden answer typed at once is safe).
    bool echo_off_when_shown = false;
};

// Whether the terminal behind a pseudo-terminal's master side echoes what is typed.
inline std::optional<bool> echo_on(int master) {
    termios mode{};
    if (tcgetattr(master, &mode) != 0)
        return std::nullopt;
    return (mode.c_lflag & ECHO) != 0;
}

// Waits up to five seconds for the program to turn echo off; false when it never does.
inline bool wait_for_echo_off(int master) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (echo_on(master) == false)
            return true;
        usleep(5000);
    }
    return false;
}

// Texts kept alive with the null-ended array of C strings a spawn takes.
class Strings {
  public:
    explicit Strings(std::vector<std::string> texts = {}) : texts_(std::move(texts)) {}
    void add(std::string text) { texts_.push_back(std::move(text)); }
    // Valid while the object lives and is not added to.
    char** data() {
        pointers_.clear();
        for (std::string& text : texts_)
            pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// The current environment changed by `env` (nullopt unsets), as a program under test sees it:
// a terminal type that draws, and no opt-out of the shell.
inline Strings environment(const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    merged.erase("TARROW_NO_REPL");
    merged["TERM"] = "xterm";
    for (const auto& [name, value] : env) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    Strings out;
    for (const auto& [name, value] : merged)
        out.add(name + "=" + value);
    return out;
}

// Runs tarrow with `args` and the current environment changed by `env` (nullopt
// unsets), collecting both streams; a run that outlives 60 seconds is killed and fails.
// With `interrupt`, stdin is a pipe kept open (a prompt waits on it) and the signal is
// sent once stdout or stderr shows the awaited text. With `terminal`, stdin and stdout are a
// pseudo-terminal and `turns` are played on it in order.
inline Outcome run_tarrow(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& program = TARROW_BINARY, bool terminal = false,
                          const std::optional<SignalWhen>& interrupt = std::nullopt,
                          const std::vector<Turn>& turns = {}) {
    Strings envp = environment(env);
    Strings argv({program});
    for (const std::string& arg : args)
        argv.add(arg);

    int out_pipe[2], err_pipe[2];
    if (terminal) {
        // stdin and stdout on a pseudo-terminal; its master side is read as stdout.
        int master = -1, slave = -1;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        out_pipe[0] = master;
        out_pipe[1] = slave;
    } else {
        EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    }
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    int in_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminal) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 0);
    } else if (interrupt) {
        EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
    }
    Outcome outcome;
    bool signalled = false;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        close(out_pipe[0]);
        close(err_pipe[0]);
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_fds = 2;
    bool timed_out = false;
    std::size_t next_turn = 0;
    std::size_t searched = 0;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                    if (interrupt && !signalled &&
                        (outcome.out.find(interrupt->after) != std::string::npos ||
                         outcome.err.find(interrupt->after) != std::string::npos)) {
                        kill(pid, interrupt->signal);
                        signalled = true;
                    }
                    while (terminal && i == 0 && next_turn < turns.size()) {
                        const Turn& turn = turns[next_turn];
                        const auto at = outcome.out.find(turn.await, searched);
                        if (at == std::string::npos)
                            break;
                        searched = at + turn.await.size();
                        ++next_turn;
                        if (turn.echo_off_when_shown && echo_on(fds[0].fd) != false)
                            ADD_FAILURE() << "echo was still on when " << turn.await << " showed";
                        if (turn.after_echo_off && !wait_for_echo_off(fds[0].fd))
                            ADD_FAILURE() << "echo stayed on at " << turn.await;
                        if (turn.ready && !turn.ready())
                            ADD_FAILURE() << "the awaited event never came at " << turn.await;
                        if (turn.signal != 0) {
                            kill(pid, turn.signal);
                        } else if (write(fds[0].fd, turn.send.data(), turn.send.size()) !=
                                   static_cast<ssize_t>(turn.send.size())) {
                            ADD_FAILURE() << "cannot type " << turn.send;
                        }
                    }
                    if (terminal && i == 0)
                        outcome.echo_at_end = echo_on(fds[0].fd);
                } else {
                    if (terminal && i == 0)
                        outcome.echo_at_end = echo_on(fds[0].fd);
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    if (in_pipe[1] >= 0) {
        close(in_pipe[1]);
    }
    if (interrupt && !signalled) {
        ADD_FAILURE() << "tarrow never wrote " << interrupt->after;
    }
    if (next_turn < turns.size()) {
        ADD_FAILURE() << "tarrow never wrote " << turns[next_turn].await;
    }
    if (timed_out) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "tarrow did not finish within 60 seconds";
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return outcome;
}

}  // namespace e2e
