/*
 * Keeps both sinks and the delivered warning keys behind one mutex; each notice copies its sink
 * under that lock and calls the copy after releasing it, so a sink may raise a notice itself,
 * while a per-thread counter silences waits.
 */
#include "support/notices.h"

#include <mutex>
#include <set>
#include <utility>

namespace support::notices {

namespace {

struct State {
    std::mutex lock;
    Sink sink;
    Sink wait_sink;
    std::set<std::string, std::less<>> delivered;
};

// Never freed: a notice may still be raised while static objects are destroyed at exit.
State& state() {
    static State* instance = new State;
    return *instance;
}

// Live QuietWaits guards on this thread; nested guards add up, so waits stay quiet until the
// outermost ends.
thread_local int t_quiet = 0;

}  // namespace

QuietWaits::QuietWaits() {
    ++t_quiet;
}

QuietWaits::~QuietWaits() {
    --t_quiet;
}

Sink set_sink(Sink sink) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::swap(s.sink, sink);
    return sink;
}

Sink set_wait_sink(Sink sink) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::swap(s.wait_sink, sink);
    return sink;
}

void warn_once(std::string_view key, const std::string& text) {
    auto& s = state();
    Sink sink;
    {
        std::lock_guard guard(s.lock);
        // Without a sink the key is not recorded, so a warning dropped early can still be
        // delivered once a sink is installed.
        if (!s.sink || !s.delivered.emplace(key).second)
            return;
        sink = s.sink;
    }
    sink(text);
}

void waiting(const std::string& text) {
    // Checked before the lock: the counter is this thread's own.
    if (t_quiet > 0)
        return;
    auto& s = state();
    Sink sink;
    {
        std::lock_guard guard(s.lock);
        sink = s.wait_sink;
    }
    if (sink)
        sink(text);
}

void forget_delivered() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.delivered.clear();
}

}  // namespace support::notices
