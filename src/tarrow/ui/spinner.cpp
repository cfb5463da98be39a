// The spinner: a term::StatusLine on the styled console, or a drawing thread of its own
// that redraws one plain line on standard output every 0.1 s.
#include <mutex>

#include "support/sync.h"
#include "support/text.h"
#include "tarrow/ui/ui.h"
#include "term/console.h"

namespace tarrow::ui {

namespace {

constexpr auto PAUSE = std::chrono::milliseconds(100);

}  // namespace

// Shared by the spinner and its drawing thread; the message is read by the thread at
// every frame while update() may replace it, so every access takes the lock.
struct Spinner::State {
    std::mutex mutex;
    std::string message;
    bool silent = false;
    bool active = false;
    std::size_t idx = 0;
    std::unique_ptr<term::StatusLine> status;  // styled form
    support::Ticker ticker;                    // plain form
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
    // The thread holds the state weakly: the state owns the ticker, so a strong hold
    // would make the thread co-owner of its own stop flag.
    std::weak_ptr<State> weak = state_;
    state_->ticker.start(PAUSE, [weak] {
        auto state = weak.lock();
        if (!state)
            return;
        std::string line;
        {
            std::lock_guard lock(state->mutex);
            line = "\r" + style("info", term::SPINNER_FRAMES[state->idx % 10]) + " " +
                   detail::clean(state->message);
            ++state->idx;
        }
        detail::write_stdout(line, true);
    });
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
    state_->ticker.stop();
    // Columns, not characters: a message with wide characters takes two columns for
    // each, and the blanks must cover the whole line.
    std::size_t length = support::text::display_width(detail::clean(message()));
    detail::write_stdout("\r" + std::string(length + 4, ' ') + "\r", true);
}

}  // namespace tarrow::ui
