// The shared state's operations and the key map.
#include <algorithm>

#include "support/text.h"
#include "tarrow/dashboard/dashboard.h"

namespace tarrow::dashboard {

namespace {

// Cuts a line to at most LOG_LINE_BYTES bytes at a character boundary, marking the cut.
void cap_line(std::string& line) {
    constexpr std::string_view MARK = "…";
    if (line.size() <= LOG_LINE_BYTES)
        return;
    std::size_t end = 0;
    while (end < line.size()) {
        const std::size_t next = end + support::text::char_at(line, end).bytes.size();
        if (next > LOG_LINE_BYTES - MARK.size())
            break;
        end = next;
    }
    line.resize(end);
    line += MARK;
}

}  // namespace

DashboardState::DashboardState(std::optional<fs::path> project, std::optional<std::string> ref)
    : project_(std::move(project)) {
    data_.project = project_;
    if (ref && !ref->empty())
        data_.ref = std::move(ref);
}

Snapshot DashboardState::snapshot() const {
    std::lock_guard guard(lock_);
    return data_;
}

std::pair<std::optional<std::string>, std::int64_t> DashboardState::attachment() const {
    std::lock_guard guard(lock_);
    return {data_.ref, data_.generation};
}

bool DashboardState::following() const {
    std::lock_guard guard(lock_);
    return data_.follow;
}

std::optional<std::string> DashboardState::selected_ref() const {
    if (data_.notebooks.empty())
        return std::nullopt;
    const int last = static_cast<int>(data_.notebooks.size()) - 1;
    const int index = std::clamp(data_.selected, 0, last);
    const std::string& ref = data_.notebooks[static_cast<std::size_t>(index)].ref;
    if (ref.empty())
        return std::nullopt;
    return ref;
}

void DashboardState::set_notebooks(std::vector<api::KernelSummary> rows) {
    std::lock_guard guard(lock_);
    data_.notebooks = std::move(rows);
    const int count = static_cast<int>(data_.notebooks.size());
    if (data_.selected >= count)
        data_.selected = std::max(count - 1, 0);
}

void DashboardState::set_status(api::RunStatus status) {
    std::lock_guard guard(lock_);
    data_.status = std::move(status);
}

void DashboardState::set_quota(std::optional<Quota> quota) {
    std::lock_guard guard(lock_);
    data_.quota = std::move(quota);
}

void DashboardState::set_username(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    data_.username = name.value_or("");
}

void DashboardState::set_error(std::string message) {
    std::lock_guard guard(lock_);
    data_.error = std::move(message);
}

void DashboardState::set_fatal(std::string message) {
    std::lock_guard guard(lock_);
    if (data_.fatal.empty())
        data_.fatal = std::move(message);
}

void DashboardState::append_log(std::string line, std::optional<std::int64_t> generation) {
    // Prepared before the lock is taken.
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return;  // a bare line end is framing, not output
    cap_line(line);
    std::lock_guard guard(lock_);
    if (generation && *generation != data_.generation)
        return;
    if (data_.logs.size() >= LOG_LINES)
        data_.logs.pop_front();
    data_.logs.push_back(std::move(line));
}

void DashboardState::move(int delta) {
    std::lock_guard guard(lock_);
    if (data_.notebooks.empty())
        return;
    const int last = static_cast<int>(data_.notebooks.size()) - 1;
    data_.selected = std::clamp(data_.selected + delta, 0, last);
}

void DashboardState::attach(std::optional<std::string> ref) {
    {
        std::lock_guard guard(lock_);
        std::optional<std::string> target = ref && !ref->empty() ? std::move(ref) : selected_ref();
        if (!target) {
            data_.error = std::string(NOTHING_TO_ATTACH);
            return;
        }
        data_.ref = std::move(target);
        data_.status = api::RunStatus{};
        data_.logs.clear();
        ++data_.generation;
        data_.error.clear();
    }
    request_refresh();
}

void DashboardState::toggle_follow() {
    std::lock_guard guard(lock_);
    data_.follow = !data_.follow;
}

std::vector<std::shared_ptr<support::Event>> DashboardState::wakeups_copy() const {
    std::lock_guard guard(lock_);
    return wakeups_;
}

void DashboardState::request_refresh() {
    {
        std::lock_guard guard(lock_);
        data_.error.clear();
    }
    for (const auto& wake : wakeups_copy())
        wake->set();
}

void DashboardState::request(Action action) {
    std::lock_guard guard(lock_);
    data_.pending = action;
}

std::optional<Action> DashboardState::take_request() {
    std::lock_guard guard(lock_);
    std::optional<Action> action = std::exchange(data_.pending, std::nullopt);
    if (stop_.is_set())
        return std::nullopt;  // quitting wins over a pending action
    return action;
}

void DashboardState::quit() {
    stop_.set();
    for (const auto& wake : wakeups_copy())
        wake->set();
}

std::shared_ptr<support::Event> DashboardState::new_wakeup() {
    auto wake = std::make_shared<support::Event>();
    std::lock_guard guard(lock_);
    wakeups_.push_back(wake);
    return wake;
}

// ---- key map ----------------------------------------------------------------------------

namespace {

struct KeyBinding {
    std::string_view key;
    void (*command)(DashboardState&);
};

// `x` and `q` neighbour each other: take_request() drops an `x` that a quit follows.
constexpr KeyBinding KEY_ACTIONS[] = {
    {"q", [](DashboardState& s) { s.quit(); }},
    {"\x1b", [](DashboardState& s) { s.quit(); }},
    {"j", [](DashboardState& s) { s.move(1); }},
    {"k", [](DashboardState& s) { s.move(-1); }},
    {"\r", [](DashboardState& s) { s.attach(); }},
    {"\n", [](DashboardState& s) { s.attach(); }},
    {"r", [](DashboardState& s) { s.request_refresh(); }},
    {"f", [](DashboardState& s) { s.toggle_follow(); }},
    {"x", [](DashboardState& s) { s.request(Action::execute); }},
};

}  // namespace

bool handle_key(std::string_view key, DashboardState& state) {
    for (const KeyBinding& binding : KEY_ACTIONS) {
        if (binding.key == key) {
            binding.command(state);
            return true;
        }
    }
    return false;
}

std::string key_text(const term::Key& key) {
    switch (key.kind) {
        case term::Key::Kind::text:
            return key.text;
        case term::Key::Kind::up:
            return "k";
        case term::Key::Kind::down:
            return "j";
        case term::Key::Kind::escape:
            return "\x1b";
        case term::Key::Kind::other:
            break;
    }
    return {};
}

}  // namespace tarrow::dashboard
