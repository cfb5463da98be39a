#include "lineedit/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <mutex>

#include "support/errors.h"
#include "support/sync.h"
#include "support/terminal_rescue.h"

namespace lineedit {

namespace detail {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN)
                throw support::OsError(errno, {}, "writing to the terminal");
            // A terminal that takes nothing (stopped output, a full pseudo-terminal) must not
            // hold Ctrl-C back: the rest is dropped and the caller sees the interrupt.
            if (support::interrupt::pending())
                return;
            if (errno == EAGAIN) {
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, 100);
            }
            continue;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace detail

using detail::write_all;

namespace {

// How long a lone Escape waits for the rest of a sequence before it counts as the key.
constexpr int ESCAPE_WAIT_MS = 50;
constexpr std::chrono::milliseconds ESCAPE_WAIT{ESCAPE_WAIT_MS};
// A terminal sends a paste in one burst; this long without a byte, a paste whose end
// marker never came is ended with what arrived.
constexpr std::chrono::milliseconds PASTE_QUIET{500};
// The interrupt bridge's signal may be taken by another thread and then interrupts no
// poll here, so the wait looks at the bridge this often.
constexpr int INTERRUPT_CHECK_MS = 100;
constexpr std::string_view PASTE_ON = "\x1b[?2004h";
constexpr std::string_view PASTE_OFF = "\x1b[?2004l";

// The wake-up pipe of the reader that is reading now, for the SIGWINCH and SIGCONT
// handlers, and what they saw.
std::atomic<int> signal_wake_fd{-1};
std::atomic<bool> resized{false};
std::atomic<bool> continued{false};

extern "C" void on_terminal_signal(int signo) {
    int saved = errno;
    (signo == SIGCONT ? continued : resized).store(true);
    int fd = signal_wake_fd.load();
    if (fd >= 0) {
        char byte = 'r';
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe is a queued wake
    }
    errno = saved;
}

// Routes SIGWINCH (a resize) and SIGCONT (running again after a stop from outside, when
// whoever ran meanwhile may have put the terminal back in cooked mode) to a wake-up pipe
// while alive.
class SignalHooks {
  public:
    explicit SignalHooks(int wake_fd) {
        signal_wake_fd.store(wake_fd);
        continued.store(false);
        struct sigaction action {};
        action.sa_handler = on_terminal_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGWINCH, &action, &previous_resize_);
        ::sigaction(SIGCONT, &action, &previous_continue_);
    }
    ~SignalHooks() {
        ::sigaction(SIGWINCH, &previous_resize_, nullptr);
        ::sigaction(SIGCONT, &previous_continue_, nullptr);
        signal_wake_fd.store(-1);
    }
    SignalHooks(const SignalHooks&) = delete;
    SignalHooks& operator=(const SignalHooks&) = delete;

  private:
    struct sigaction previous_resize_ {};
    struct sigaction previous_continue_ {};
};

// Line breaks for a terminal whose output processing is off.
std::string with_returns(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            out += "\r\n";
        else
            out.push_back(c);
    }
    return out;
}

namespace rescue = support::terminal_rescue;

// Bracketed paste off, synchronized output ended (a frame may have been cut) and the cursor
// shown: what the terminal needs when the process dies while a line is being read.
constexpr char PASTE_OFF_AT_THE_END[] = "\x1b[?2004l\x1b[?2026l\x1b[?25h";

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0)
        throw support::OsError(errno, {}, "reading the terminal mode");
    enter();
}

RawMode::~RawMode() {
    restore();
}

void RawMode::enter() {
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // A crash, abort() or exit() in another thread, an uncaught exception, SIGHUP or SIGQUIT
    // would otherwise leave the user's terminal without echo, line editing or signals.
    rescue::arm_endings();
    rescue::mode_changed(fd_, saved_, raw);
    if (::tcsetattr(fd_, TCSADRAIN, &raw) != 0) {
        int error = errno;
        rescue::mode_restored();
        throw support::OsError(error, {}, "setting the terminal mode");
    }
    raw_ = true;
}

void RawMode::restore() {
    if (!raw_)
        return;
    // Must succeed even while an interrupt is on its way.
    support::interrupt::Defer defer;
    while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
    }
    rescue::mode_restored();
    raw_ = false;
}

WindowSize window_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        WindowSize size;
        size.width = ws.ws_col;
        size.height = ws.ws_row > 0 ? ws.ws_row : 24;
        return size;
    }
    return {};
}

struct LineReader::Shared {
    std::mutex mutex;
    std::string pending;  // text waiting to be shown above the prompt
    bool active = false;  // a line is being read
    int out_fd = 1;
    int wake_read = -1;
    int wake_write = -1;

    ~Shared() {
        ::close(wake_read);
        ::close(wake_write);
    }

    void print_above(std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!active) {
            write_all(out_fd, text);
            return;
        }
        pending.append(text);
        wake();
    }

    void wake() const {
        char byte = 'w';
        [[maybe_unused]] ssize_t n = ::write(wake_write, &byte, 1);  // a full pipe is a wake
    }
};

LineReader::LineReader(TerminalOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    if (options_.depth == ColorDepth::none)
        options_.theme = Theme::monochrome();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw support::OsError(errno, {}, "creating the wake-up pipe");
    shared_->out_fd = options_.out_fd;
    shared_->wake_read = fds[0];
    shared_->wake_write = fds[1];
    editor_.set_completion_in_background(true);
    worker_ = std::make_unique<CompletionWorker>(redrawer(), printer());
}

LineReader::~LineReader() = default;

void LineReader::print_above(std::string_view text) {
    shared_->print_above(text);
}

std::function<void(std::string_view)> LineReader::printer() const {
    return [shared = shared_](std::string_view text) { shared->print_above(text); };
}

void LineReader::request_redraw() {
    shared_->wake();
}

std::function<void()> LineReader::redrawer() const {
    return [shared = shared_] { shared->wake(); };
}

// One read_line: the state that lives as long as the call.
class LineReader::Session {
  public:
    Session(LineReader& reader, const Prompt& prompt)
        : reader_(reader), prompt_(prompt), painter_(reader.options_.depth) {}

    ~Session() {
        // Leave the prompt on screen with the cursor below it, then show what other
        // threads still had for above it. All under the lock: a thread that prints at once
        // from here on must wait until the cursor has left the prompt.
        std::lock_guard<std::mutex> lock(reader_.shared_->mutex);
        reader_.shared_->active = false;
        try {
            rescue::written_off(rescue::Written::paste);
            std::string out(PASTE_OFF);
            if (painter_.painted())
                out += painter_.leave();
            out += with_returns(reader_.shared_->pending);
            write_all(reader_.options_.out_fd, out);
        } catch (const support::OsError&) {
            // The terminal is gone; nothing more can be shown on it.
        }
        reader_.shared_->pending.clear();
    }

    void start() {
        {
            std::lock_guard<std::mutex> lock(reader_.shared_->mutex);
            reader_.shared_->active = true;
        }
        size_ = window_size(reader_.options_.out_fd);
        rescue::written_on(rescue::Written::paste, reader_.options_.out_fd, PASTE_OFF_AT_THE_END,
                           nullptr);
        write(std::string(PASTE_ON) + fresh_row(size_.width));
        draw(false);
    }

    void write(std::string_view bytes) { write_all(reader_.options_.out_fd, bytes); }

    void draw(bool final) {
        View view = reader_.editor_.view(final);
        view.message = prompt_.message;
        if (prompt_.right_prompt) {
            try {
                view.right_prompt = prompt_.right_prompt();
            } catch (...) {
                // A failing right prompt is left out, whatever it threw; an interrupt stays
                // pending on the bridge, where the read loop sees it.
                view.right_prompt.clear();
            }
        }
        view.theme = &reader_.options_.theme;
        write(painter_.paint(render(view, size_.width, size_.height)));
    }

    // Handles a wake-up: running again after a stop, a resize, lines for above the
    // prompt, a redraw request.
    void woken(RawMode& raw) {
        char drain[64];
        while (::read(reader_.shared_->wake_read, drain, sizeof drain) > 0) {
        }
        if (continued.exchange(false))
            resume(raw);
        std::string out;
        if (resized.exchange(false)) {
            size_ = window_size(reader_.options_.out_fd);
            out += painter_.erase(size_.width);
        }
        std::string lines;
        {
            std::lock_guard<std::mutex> lock(reader_.shared_->mutex);
            std::size_t end = reader_.shared_->pending.rfind('\n');
            if (end != std::string::npos) {
                lines = reader_.shared_->pending.substr(0, end + 1);
                reader_.shared_->pending.erase(0, end + 1);
            }
        }
        if (!lines.empty()) {
            if (painter_.painted())
                out += painter_.erase();
            out += with_returns(lines);
        }
        write(out);
    }

    void suspend(RawMode& raw) {
        rescue::written_off(rescue::Written::paste);
        write(std::string(PASTE_OFF) + painter_.leave());
        raw.restore();
        ::kill(::getpid(), SIGTSTP);
        continued.store(false);
        rescue::written_on(rescue::Written::paste, reader_.options_.out_fd, PASTE_OFF_AT_THE_END,
                           nullptr);
        resume(raw);
    }

    // Running again after a stop: the shell that resumed us may have changed the terminal
    // and written over the prompt, so raw mode and bracketed paste are set again and the
    // prompt is drawn anew on the cursor's row.
    void resume(RawMode& raw) {
        raw.enter();
        size_ = window_size(reader_.options_.out_fd);
        write(std::string(PASTE_ON) + fresh_row(size_.width));
        painter_.forget();
    }

    void clear_screen() {
        write("\x1b[H\x1b[2J");
        painter_.forget();
    }

  private:
    LineReader& reader_;
    const Prompt& prompt_;
    Painter painter_;
    WindowSize size_;
};

namespace {

// Whether an interrupt from outside arrived: SIGINT counts as Ctrl-C at the prompt (the
// bridge is cleared, the line discarded); SIGTERM throws support::Interrupted.
bool interrupted_from_outside() {
    if (!support::interrupt::pending())
        return false;
    if (support::interrupt::signal_number() == SIGINT) {
        support::interrupt::clear();
        return true;
    }
    support::interrupt::raise_if_pending();
    return false;
}

}  // namespace

ReadResult LineReader::read_line(const Prompt& prompt) {
    using Clock = std::chrono::steady_clock;
    editor_.reset();
    RawMode raw(options_.in_fd);
    SignalHooks signal_hooks(shared_->wake_write);
    Session session(*this, prompt);
    session.start();

    Clock::time_point next_redraw = Clock::now() + prompt.redraw_interval;
    bool periodic = prompt.redraw_interval.count() > 0;
    // Keys typed ahead of this prompt come first.
    std::deque<Key> keys = std::move(typeahead_);
    typeahead_.clear();
    // However the call ends, an answer still being worked on is for a line that is gone.
    struct CancelCompletion {
        CompletionWorker& worker;
        ~CancelCompletion() { worker.cancel(); }
    } cancel_completion{*worker_};
    Clock::time_point pending_since = Clock::now();  // when bytes last arrived
    char bytes[4096];
    for (;;) {
        bool redraw = false;
        while (!keys.empty()) {
            Key key = std::move(keys.front());
            keys.pop_front();
            Outcome outcome = editor_.handle(key);
            if (std::optional<CompletionRequest> request = editor_.take_completion_request())
                worker_->submit(editor_.completer(), std::move(*request));
            redraw = true;
            if (outcome == Outcome::none)
                continue;
            if (outcome == Outcome::suspend) {
                session.suspend(raw);
                continue;
            }
            if (outcome == Outcome::clear_screen) {
                session.clear_screen();
                continue;
            }
            // The line is done: what was typed after it belongs to the next prompt.
            typeahead_ = std::move(keys);
            session.draw(true);
            if (outcome == Outcome::accepted)
                return {ReadStatus::line, editor_.accepted_line()};
            if (outcome == Outcome::interrupted)
                return {ReadStatus::interrupted, {}};
            return {ReadStatus::end_of_input, {}};
        }
        if (redraw) {
            session.draw(false);
            next_redraw = Clock::now() + prompt.redraw_interval;
        }

        int timeout = -1;
        if (periodic) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_redraw - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        if (decoder_.in_paste() || decoder_.pending()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                pending_since + (decoder_.in_paste() ? PASTE_QUIET : ESCAPE_WAIT) - Clock::now());
            int wait = static_cast<int>(std::max<long long>(0, left.count()));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        timeout = timeout < 0 ? INTERRUPT_CHECK_MS : std::min(timeout, INTERRUPT_CHECK_MS);
        pollfd fds[2] = {{options_.in_fd, POLLIN, 0}, {shared_->wake_read, POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (interrupted_from_outside()) {
            session.draw(true);
            return {ReadStatus::interrupted, {}};
        }
        if (ready < 0) {
            if (errno != EINTR)
                throw support::OsError(errno, {}, "waiting for the terminal");
            continue;
        }
        // A lone Escape, and a paste that stopped without its end, are settled by their
        // own timers, whatever else wakes the loop.
        if (decoder_.in_paste() && Clock::now() - pending_since >= PASTE_QUIET) {
            for (Key& key : decoder_.end_paste())
                keys.push_back(std::move(key));
        } else if (decoder_.pending() && !decoder_.in_paste() &&
                   Clock::now() - pending_since >= ESCAPE_WAIT) {
            for (Key& key : decoder_.flush())
                keys.push_back(std::move(key));
        }
        if (ready == 0) {
            if (periodic && Clock::now() >= next_redraw) {
                session.draw(false);
                next_redraw = Clock::now() + prompt.redraw_interval;
            }
        }
        if (fds[1].revents & POLLIN) {
            session.woken(raw);
            if (std::optional<CompletionWorker::Answer> answer = worker_->take())
                editor_.deliver_completion(answer->id, std::move(answer->items));
            session.draw(false);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(options_.in_fd, bytes, sizeof bytes);
            if (n == 0)
                return {ReadStatus::end_of_input, {}};
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                if (errno == EIO)  // the terminal hung up
                    return {ReadStatus::end_of_input, {}};
                throw support::OsError(errno, {}, "reading the terminal");
            }
            for (Key& key : decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n))))
                keys.push_back(std::move(key));
            pending_since = Clock::now();
        }
    }
}

}  // namespace lineedit
