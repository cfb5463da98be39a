// The spinner: a term::StatusLine on the styled console, or a drawing thread of its own
// that redraws one plain line on standard output every 0.1 s.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/text.h"
#include "tarrow/ui.h"
#include "term/console.h"

namespace tarrow::ui {

namespace {

constexpr auto PAUSE = std::chrono::milliseconds(100);

}  // namespace

// Shared by the spinner and its drawing thread; the message is read by the thread at
// every frame while update() may replace it, so every access takes the lock.
struct Spinner::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string message;
    bool silent = false;
    bool active = false;
    bool stop = false;
    bool finished = false;
    std::size_t idx = 0;
    std::unique_ptr<term::StatusLine> status;  // styled form
};

Spinner::Spinner(std::string message) : state_(std::make_shared<State>()) {
    state_->message = std::move(message);
    state_->silent = is_json();
    if (state_->silent)
        return;
    state_->active = true;
    if (is_rich()) {
        state_->status =
            std::make_unique<term::StatusLine>(*console(), detail::clean(state_->message));
        state_->status->start();
        return;
    }
    std::thread([state = state_] {
        try {
            std::unique_lock lock(state->mutex);
            while (!state->stop) {
                std::string line = "\r" + style("info", term::SPINNER_FRAMES[state->idx % 10]) +
                                   " " + detail::clean(state->message);
                lock.unlock();
                detail::write_stdout(line, true);
                lock.lock();
                ++state->idx;
                state->cv.wait_for(lock, PAUSE, [&] { return state->stop; });
            }
        } catch (...) {
        }
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->cv.notify_all();
    }).detach();
}

Spinner::~Spinner() {
    try {
        stop();
    } catch (...) {
    }
}

void Spinner::update(std::string msg) {
    std::lock_guard lock(state_->mutex);
    state_->message = std::move(msg);
    if (!state_->silent && state_->status)
        state_->status->update(detail::clean(state_->message));
}

std::string Spinner::message() const {
    std::lock_guard lock(state_->mutex);
    return state_->message;
}

void Spinner::stop() {
    if (!state_->active)
        return;
    state_->active = false;
    if (state_->status) {
        state_->status->stop();
        return;
    }
    std::size_t length;
    {
        std::unique_lock lock(state_->mutex);
        state_->stop = true;
        state_->cv.notify_all();
        state_->cv.wait(lock, [&] { return state_->finished; });
        // Columns, not characters: a message with wide characters takes two columns for
        // each, and the blanks must cover the whole line.
        length = support::text::display_width(detail::clean(state_->message));
    }
    detail::write_stdout("\r" + std::string(length + 4, ' ') + "\r", true);
}

}  // namespace tarrow::ui
