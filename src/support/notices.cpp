#include "support/notices.h"

#include <mutex>
#include <set>
#include <utility>

namespace support::notices {

namespace {

struct State {
    std::mutex lock;
    Sink sink;
    std::set<std::string, std::less<>> delivered;
};

// Never freed: a notice may still be raised while static objects are destroyed at exit.
State& state() {
    static State* instance = new State;
    return *instance;
}

}  // namespace

Sink set_sink(Sink sink) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::swap(s.sink, sink);
    return sink;
}

void warn_once(std::string_view key, const std::string& text) {
    auto& s = state();
    Sink sink;
    {
        std::lock_guard guard(s.lock);
        if (!s.sink || !s.delivered.emplace(key).second)
            return;
        sink = s.sink;
    }
    sink(text);
}

void forget_delivered() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.delivered.clear();
}

}  // namespace support::notices
