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

// One log event as the pane takes it, prepared before the state's lock is taken: its lines
// split at its line feeds, of each only what follows its last carriage return (progress
// output redraws its line), cleaned and bounded; the final line breaks are framing and
// show nothing, but say whether the event ended its line. Only the last LOG_LINES lines of
// a huge event are prepared: the pane keeps no more.
struct EventRows {
    std::vector<std::string> lines;  // oldest first
    // The event's first line is among `lines` (not pushed out by the lines after it).
    bool whole = true;
    // On a row left open, the first line redraws it (a carriage return inside it), or only
    // ends it (nothing before its first line feed).
    bool first_redraws = false;
    bool first_empty = false;
    bool ends_line = false;   // its final line breaks hold a line feed
    bool pending_cr = false;  // they are carriage returns only: the row stays open
};

// A line without its final carriage returns (they move the cursor and show nothing).
std::string_view without_final_cr(std::string_view text) {
    while (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return text;
}

EventRows event_rows(std::string_view event) {
    EventRows out;
    std::size_t end = event.size();
    while (end > 0 && (event[end - 1] == '\n' || event[end - 1] == '\r'))
        --end;
    const std::string_view framing = event.substr(end);
    out.ends_line = framing.find('\n') != std::string_view::npos;
    out.pending_cr = !framing.empty() && !out.ends_line;
    if (end == 0)
        return out;
    std::vector<std::string_view> pieces;  // newest first
    for (std::string_view rest = event.substr(0, end);;) {
        if (pieces.size() == LOG_LINES) {
            out.whole = false;
            break;
        }
        const std::size_t cut = rest.rfind('\n');
        if (cut == std::string_view::npos) {
            pieces.push_back(rest);
            break;
        }
        pieces.push_back(rest.substr(cut + 1));
        rest = rest.substr(0, cut);
    }
    const std::string_view first = without_final_cr(pieces.back());
    out.first_redraws = first.find('\r') != std::string_view::npos;
    out.first_empty = first.empty();
    out.lines.reserve(pieces.size());
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        std::string_view text = without_final_cr(*piece);
        if (const std::size_t cr = text.rfind('\r'); cr != std::string_view::npos)
            text.remove_prefix(cr + 1);
        // Bounded before it is cleaned (cleaning walks it) and after (tabs and caret
        // forms make it longer).
        std::string line(text.substr(0, LOG_LINE_BYTES + 4));
        cap_line(line);
        line = one_row(line);
        cap_line(line);
        out.lines.push_back(std::move(line));
    }
    return out;
}

bool active(std::string_view status) {
    const std::string state = api::normalise_state(status);
    return state == "queued" || state == "running";
}

}  // namespace

DashboardState::DashboardState(std::optional<fs::path> project, std::optional<std::string> ref)
    : project_(std::move(project)) {
    data_.project = project_;
    if (ref && !ref->empty())
        data_.ref = std::move(ref);
}

Snapshot DashboardState::snapshot(std::optional<std::size_t> log_tail) const {
    std::lock_guard guard(lock_);
    Snapshot copy = data_;
    const std::size_t kept = std::min(logs_.size(), log_tail.value_or(logs_.size()));
    copy.logs.assign(logs_.end() - static_cast<std::ptrdiff_t>(kept), logs_.end());
    return copy;
}

std::pair<std::optional<std::string>, std::int64_t> DashboardState::attachment() const {
    std::lock_guard guard(lock_);
    return {data_.ref, data_.generation};
}

bool DashboardState::following() const {
    std::lock_guard guard(lock_);
    return data_.follow;
}

bool DashboardState::run_over(std::int64_t generation) const {
    std::lock_guard guard(lock_);
    return generation == data_.generation && data_.ref && status_of_ == data_.ref &&
           api::is_terminal(data_.status.status);
}

std::int64_t DashboardState::refreshes() const {
    std::lock_guard guard(lock_);
    return refreshes_;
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

void DashboardState::set_status(api::RunStatus status, std::optional<std::string> asked) {
    std::lock_guard guard(lock_);
    // An answer that comes after the user attached another notebook is that notebook's
    // status no more: the header would show it for the new one until the next poll.
    if (asked && asked != data_.ref)
        return;
    // Only two answers for the attached notebook in a row tell a new run: an answer for
    // the ref attached before is no earlier state of this one. The log stream's whole-log
    // answer tells the run is over as well, also when every poll before failed.
    const bool same_notebook = asked && status_of_ == data_.ref;
    const bool over =
        (same_notebook && api::is_terminal(data_.status.status)) || (asked && whole_log_);
    if (over && active(status.status))
        begin_run();
    data_.status = std::move(status);
    status_of_ = std::move(asked);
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

void DashboardState::append_log(std::string_view event, std::optional<std::int64_t> generation) {
    if (event.empty())
        return;
    EventRows rows = event_rows(event);  // prepared before the lock is taken
    std::lock_guard guard(lock_);
    if (generation && *generation != data_.generation)
        return;
    auto line = rows.lines.begin();
    // A row the previous event left open is the pane's last one: an event that begins by
    // going back to its start draws over it, as a terminal shows a progress bar redrawn
    // frame by frame; one that begins with a line feed only ends it. Any other event is a
    // line of its own.
    if (cursor_ != LogCursor::new_line && rows.whole && line != rows.lines.end() &&
        !logs_.empty()) {
        if (rows.first_empty) {
            ++line;
        } else if (rows.first_redraws || cursor_ == LogCursor::row_start) {
            logs_.back() = std::move(*line);
            ++line;
        }
    }
    for (; line != rows.lines.end(); ++line) {
        if (logs_.size() >= LOG_LINES)
            logs_.pop_front();
        logs_.push_back(std::move(*line));
    }
    if (rows.ends_line)
        cursor_ = LogCursor::new_line;
    else if (rows.pending_cr)
        cursor_ = cursor_ == LogCursor::new_line && rows.lines.empty() ? LogCursor::new_line
                                                                       : LogCursor::row_start;
    else if (!rows.lines.empty())
        cursor_ = LogCursor::row_end;
}

void DashboardState::begin_run() {
    logs_.clear();
    cursor_ = LogCursor::new_line;
    whole_log_ = false;
    ++data_.generation;
}

bool DashboardState::restart_log(std::int64_t generation) {
    std::lock_guard guard(lock_);
    if (generation != data_.generation)
        return false;
    begin_run();
    return true;
}

void DashboardState::whole_log_read(std::int64_t generation) {
    std::lock_guard guard(lock_);
    if (generation == data_.generation)
        whole_log_ = true;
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
        status_of_.reset();
        begin_run();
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
        ++refreshes_;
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
