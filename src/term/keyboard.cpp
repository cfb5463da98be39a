#include "term/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "support/detached.h"
#include "support/sync.h"
#include "support/terminal_rescue.h"
#include "support/text.h"

namespace term {

namespace rescue = support::terminal_rescue;

// ---- cbreak ---------------------------------------------------------------------------

Cbreak::Cbreak(int fd) : fd_(fd) {
    if (fd_ < 0 || ::isatty(fd_) != 1 || ::tcgetattr(fd_, &saved_) != 0)
        return;
    termios mode = saved_;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    // Without flow control: Ctrl-S would freeze every frame until a Ctrl-Q.
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    rescue::arm_endings();
    rescue::arm_suspend();
    rescue::mode_changed(fd_, saved_, mode);
    // After pending output, dropping what was typed before the view opened.
    if (::tcsetattr(fd_, TCSAFLUSH, &mode) != 0) {
        rescue::mode_restored();
        return;
    }
    active_ = true;
}

Cbreak::~Cbreak() {
    restore();
}

void Cbreak::restore() {
    if (!active_)
        return;
    active_ = false;
    // Must happen even while an interrupt is on its way.
    support::interrupt::Defer defer;
    while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
    }
    rescue::mode_restored();
}

// ---- key reader -----------------------------------------------------------------------

struct KeyReader::State {
    int fd = -1;
    // The wake pipe: both ends are closed by the owner once the thread has ended (left
    // open for a thread that outlived close(), which still polls the read end).
    int wake_read = -1;
    int wake_write = -1;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Key> queue;
    bool stop = false;
    bool ended = false;
    bool finished = false;
};

namespace {

enum class Wait { ready, timeout, stop, broken };

// Waits up to `timeout` for input on the terminal or a word on the wake pipe.
Wait wait_input(KeyReader::State& s, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.wake_read, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;  // a signal for the bridge: the owner notices it, not this thread
        if (n < 0)
            return Wait::broken;
        if (n == 0)
            return Wait::timeout;
        if (fds[1].revents != 0)
            return Wait::stop;
        if (fds[0].revents & POLLIN)
            return Wait::ready;
        return Wait::broken;  // POLLHUP, POLLERR, POLLNVAL without data
    }
}

// Reads up to `want` bytes that are there now; empty at end of input or on a failure.
std::string read_bytes(int fd, std::size_t want) {
    char buf[8];
    for (;;) {
        const ssize_t n = ::read(fd, buf, std::min(want, sizeof buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        return std::string(buf, static_cast<std::size_t>(n));
    }
}

void push(KeyReader::State& s, Key key) {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(key));
}

bool stopping(KeyReader::State& s) {
    std::lock_guard lock(s.mutex);
    return s.stop;
}

// The reading loop: one byte at a time, an escape byte followed by the two bytes of an
// arrow sequence when they come within ESCAPE_WAIT.
void read_keys(KeyReader::State& s) {
    constexpr std::chrono::milliseconds IDLE{200};
    while (!stopping(s)) {
        Wait w = wait_input(s, IDLE);
        if (w == Wait::timeout)
            continue;
        if (w != Wait::ready)
            return;
        const std::string byte = read_bytes(s.fd, 1);
        if (byte.empty())
            return;  // end of input: nothing more will ever come
        if (byte[0] != '\x1b') {
            push(s, {Key::Kind::text, support::text::replace_invalid(byte)});
            continue;
        }
        w = wait_input(s, ESCAPE_WAIT);
        if (w == Wait::timeout) {
            push(s, {Key::Kind::escape, "\x1b"});
            continue;
        }
        if (w != Wait::ready)
            return;
        const std::string rest = read_bytes(s.fd, 2);
        if (rest.empty())
            return;
        // Arrows in normal ("ESC [") and in application cursor mode ("ESC O").
        if (rest == "[A" || rest == "OA")
            push(s, {Key::Kind::up, {}});
        else if (rest == "[B" || rest == "OB")
            push(s, {Key::Kind::down, {}});
        else
            push(s, {Key::Kind::other, {}});
    }
}

}  // namespace

KeyReader::KeyReader(int fd, std::string thread_name)
    : cbreak_(fd), state_(std::make_shared<State>()) {
    open_ = true;
    if (!cbreak_.active())
        return;  // not a terminal: no keys
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    state_->fd = fd;
    state_->wake_read = fds[0];
    state_->wake_write = fds[1];
    support::detached::start(thread_name, [state = state_] {
        try {
            read_keys(*state);
        } catch (...) {
        }
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->finished = true;
        state->cv.notify_all();
    });
}

KeyReader::~KeyReader() {
    try {
        close();
    } catch (...) {
    }
}

std::vector<Key> KeyReader::take() {
    std::lock_guard lock(state_->mutex);
    std::vector<Key> keys(state_->queue.begin(), state_->queue.end());
    state_->queue.clear();
    return keys;
}

bool KeyReader::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended && !state_->stop;
}

void KeyReader::close() {
    if (!open_)
        return;
    open_ = false;
    if (state_->wake_write >= 0) {
        bool finished = false;
        {
            std::unique_lock lock(state_->mutex);
            state_->stop = true;
        }
        const char word = 1;
        [[maybe_unused]] ssize_t n = ::write(state_->wake_write, &word, 1);
        {
            std::unique_lock lock(state_->mutex);
            finished = state_->cv.wait_for(lock, std::chrono::seconds(1),
                                           [&] { return state_->finished; });
        }
        if (finished) {
            ::close(state_->wake_read);
            ::close(state_->wake_write);
        }
    }
    cbreak_.restore();
}

}  // namespace term
