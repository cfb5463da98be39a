// The frame renderers: pure functions from one snapshot (and sizes) to panels and a layout.
// No I/O, no lock, no clock but the header's. Data goes into markup escaped, and outside
// text is made fit for one row first, so every log line and notebook row takes exactly
// one row whatever it holds.
#include <algorithm>
#include <ctime>

#include "support/text.h"
#include "tarrow/dashboard/dashboard.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"

namespace tarrow::dashboard {

namespace {

term::Style named_style(std::string_view name) {
    return term::parse_style(name).value_or(term::Style{});
}

// Outside text as escaped markup for one row.
std::string as_markup(std::string_view text) {
    return term::escape(one_row(text));
}

term::Renderable row_text(std::string text, const term::Style& style = {}) {
    return term::as_renderable(term::StyledText(std::move(text), style), true);
}

std::string local_clock() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// A borderless table spanning the width, with `gap` blanks between its cells.
term::Table grid(std::size_t gap) {
    term::Table t;
    t.box = std::nullopt;
    t.show_header = false;
    t.show_edge = false;
    t.pad_edge = false;
    t.padding = gap;
    t.collapse_padding = true;
    t.expand = true;
    return t;
}

term::Column column(term::Justify justify, int ratio = 0, bool ellipsis = false,
                    const term::Style& style = {}) {
    term::Column c;
    c.justify = justify;
    c.ratio = ratio;
    c.no_wrap = true;
    c.overflow = ellipsis ? term::Overflow::ellipsis : term::Overflow::crop;
    c.style = style;
    return c;
}

term::Panel panel(term::Renderable body, std::string title_markup = {}) {
    term::Panel p(std::move(body), std::move(title_markup));
    p.pad_x = 1;
    p.pad_y = 0;
    return p;
}

// The rows a panel of `rows` rows holds inside its borders.
int interior(std::size_t rows) {
    return rows >= 2 ? static_cast<int>(rows) - 2 : 0;
}

// The smaller of a requested limit and what the region holds: what is drawn must fit, so
// that a pane shorter than asked for still shows the lines that matter (the newest log
// lines, the highlighted notebook) rather than whatever comes first.
int fitting(std::optional<int> wanted, std::size_t rows) {
    const int room = interior(rows);
    if (!wanted || *wanted <= 0)
        return room;
    return std::min(*wanted, room);
}

}  // namespace

// ---- one row ----------------------------------------------------------------------------

std::string one_row(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\x1b') {
            // An escape sequence: CSI up to its final byte, OSC/DCS/PM/APC/SOS up to BEL or
            // ST, anything else the escape and the one character after it.
            ++i;
            if (i >= text.size())
                break;
            const char kind = text[i++];
            if (kind == '[') {
                while (i < text.size() && !(text[i] >= '@' && text[i] <= '~'))
                    ++i;
                if (i < text.size())
                    ++i;
            } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
                while (i < text.size()) {
                    if (text[i] == '\a') {
                        ++i;
                        break;
                    }
                    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
                        i += 2;
                        break;
                    }
                    ++i;
                }
            }
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            while (i < text.size() &&
                   (text[i] == '\n' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
                ++i;
            if (!folded.empty() && i < text.size())
                folded += ' ';
            continue;
        }
        folded += c;
        ++i;
    }
    return support::text::expand_tabs(support::text::sanitize_for_terminal(folded, false));
}

// ---- panes ------------------------------------------------------------------------------

std::pair<int, int> notebook_window(int count, int selected, std::optional<int> height) {
    if (!height || *height <= 0 || count <= *height)
        return {0, std::max(count, 0)};
    int start = selected - *height / 2;
    start = std::max(0, std::min(start, count - *height));
    return {start, start + *height};
}

term::Panel render_header(const Snapshot& state, const std::optional<std::string>& now) {
    const std::string clock = now ? *now : local_clock();
    const std::string label =
        state.project && !state.project->filename().empty()
            ? state.project->filename().string()
            : (state.project ? state.project->parent_path().filename().string() : "");
    term::Table t = grid(0);
    t.columns = {column(term::Justify::left), column(term::Justify::center, 1, true),
                 column(term::Justify::right)};
    t.rows.push_back({"[bold]" + std::string(identity::CLI_COMMAND) + "[/bold] " +
                          term::escape(identity::VERSION),
                      (state.username.empty() ? "—" : as_markup(state.username)) +
                          "   project: " + (label.empty() ? "—" : as_markup(label)),
                      as_markup(clock)});
    return panel(term::as_renderable(std::move(t)));
}

term::Panel render_notebooks(const Snapshot& state, std::optional<int> height) {
    const int count = static_cast<int>(state.notebooks.size());
    const auto [first, last] = notebook_window(count, state.selected, height);
    const bool attached = state.ref && !state.ref->empty();
    std::vector<term::Renderable> rows;
    for (int i = first; i < last; ++i) {
        const std::string& ref = state.notebooks[static_cast<std::size_t>(i)].ref;
        const std::string shown = ref.empty() ? "—" : one_row(ref);
        const bool is_attached = attached && !ref.empty() && ref == *state.ref;
        term::StyledText row(std::string(i == state.selected ? ">" : " ") +
                             (is_attached ? "●" : " ") + " " + shown);
        if (i == state.selected)
            row.stylize_over(named_style("reverse"));
        rows.push_back(term::as_renderable(std::move(row), true));
    }
    term::Renderable body =
        rows.empty() ? row_text("No notebooks yet.", named_style("dim")) : term::group(rows);
    return panel(std::move(body), "notebooks (" + std::to_string(count) + ")");
}

term::Panel render_run(const Snapshot& state) {
    term::Table t = grid(2);
    t.columns = {column(term::Justify::right, 0, false, named_style("dim")),
                 column(term::Justify::left, 1, true)};
    t.rows.push_back({"kernel", state.ref ? as_markup(*state.ref) : "nothing attached"});
    t.rows.push_back(
        {"state",
         ui::status_badge(one_row(state.status.status.empty() ? "unknown" : state.status.status))});
    t.rows.push_back({"stream", state.follow ? "following" : "paused"});
    if (!state.status.failure.empty())
        t.rows.push_back(
            {"failure", "[bold red]" + as_markup(state.status.failure) + "[/bold red]"});
    if (!state.fatal.empty())
        t.rows.push_back({"stopped", "[bold red]" + as_markup(state.fatal) + "[/bold red]"});
    if (!state.error.empty())
        t.rows.push_back({"last error", "[yellow]" + as_markup(state.error) + "[/yellow]"});
    return panel(term::as_renderable(std::move(t)), "run");
}

namespace {

// A log line as one row of at most `columns` columns, ending in "…" when cut. The walk
// stops at the pane's edge however long the line is: a frame costs what it shows. Lines
// are cleaned when stored; a control character in a line that was not (a snapshot made
// by hand) is still shown in caret form, never sent.
term::StyledText log_row(std::string_view line, std::size_t columns) {
    if (columns == 0)
        return {};
    std::string out;
    std::size_t used = 0;
    std::size_t room = 0;  // bytes of `out` that leave a column for the "…"
    for (std::size_t pos = 0; pos < line.size();) {
        const support::text::Cluster c = support::text::cluster_at(line, pos);
        pos += c.bytes.size();
        std::string_view piece = c.bytes;
        std::size_t width = c.width;
        const char caret[2] = {'^', static_cast<char>(piece.front() ^ 0x40)};
        if (piece.size() == 1 &&
            (static_cast<unsigned char>(piece.front()) < 0x20 || piece.front() == '\x7f')) {
            piece = std::string_view(caret, 2);
            width = 2;
        }
        if (used + width > columns) {
            out.resize(room);
            out += "…";
            break;
        }
        out += piece;
        used += width;
        if (used < columns)
            room = out.size();
    }
    return term::StyledText(std::move(out));
}

}  // namespace

term::Panel render_logs(const Snapshot& state, std::optional<int> height) {
    std::size_t from = 0;
    if (height && *height > 0 && state.logs.size() > static_cast<std::size_t>(*height))
        from = state.logs.size() - static_cast<std::size_t>(*height);
    term::Renderable body;
    if (from == state.logs.size()) {
        body = row_text("No output yet.", named_style("dim"));
    } else {
        body = [lines =
                    std::vector<std::string>(state.logs.begin() + static_cast<std::ptrdiff_t>(from),
                                             state.logs.end())](std::size_t width) {
            term::Rows rows;
            rows.reserve(lines.size());
            for (const std::string& line : lines)
                rows.push_back(log_row(line, width));
            return rows;
        };
    }
    std::string title = state.ref ? "logs — " + one_row(*state.ref) : "logs";
    if (!state.follow)
        title += "  (paused)";
    return panel(std::move(body), term::escape(title));
}

term::Panel render_footer(const Snapshot& state) {
    term::Table t = grid(2);
    t.columns = {column(term::Justify::left, 1, true), column(term::Justify::right)};
    t.rows.push_back(
        {term::escape(format_quota(state.quota)), "[dim]" + std::string(KEY_HINTS) + "[/dim]"});
    return panel(term::as_renderable(std::move(t)));
}

// ---- the frame --------------------------------------------------------------------------

term::Layout build_layout(const Snapshot& state, const std::optional<std::string>& now,
                          std::optional<int> log_height, std::optional<int> notebook_height) {
    // The panes are drawn at the height their region gets, so what they show is chosen
    // for that height: the notebook window around the highlight, the newest log lines.
    // They read the snapshot where it is, never a copy of its log.
    const Snapshot* snap = &state;
    term::Layout notebooks;
    notebooks.name = "notebooks";
    notebooks.draw = [snap, notebook_height](std::size_t w, std::size_t h) {
        return term::render_panel(render_notebooks(*snap, fitting(notebook_height, h)), w, h);
    };
    term::Layout logs;
    logs.name = "logs";
    logs.draw = [snap, log_height](std::size_t w, std::size_t h) {
        return term::render_panel(render_logs(*snap, fitting(log_height, h)), w, h);
    };
    return term::Layout::column(
        "root", {term::Layout::panel("header", render_header(state, now), 3),
                 term::Layout::row(
                     "body", {std::move(notebooks),
                              term::Layout::column(
                                  "detail",
                                  {term::Layout::panel("run", render_run(state), RUN_PANEL_HEIGHT),
                                   std::move(logs)},
                                  std::nullopt, 2)}),
                 term::Layout::panel("footer", render_footer(state), 3)});
}

int log_height(std::size_t rows) {
    return std::max(3, static_cast<int>(rows) - static_cast<int>(CHROME_HEIGHT));
}

int notebook_height(std::size_t rows) {
    return std::max(1, static_cast<int>(rows) - static_cast<int>(NOTEBOOK_CHROME));
}

term::Rows draw_frame(const Snapshot& state, std::size_t width, std::size_t height,
                      const std::optional<std::string>& now) {
    if (height < MIN_HEIGHT || width < MIN_WIDTH) {
        // Nothing of the frame would fit whole: one line that does, and says what would,
        // instead of a frame the terminal would scroll or tear.
        return term::make_frame({term::StyledText(std::string(TOO_SMALL))}, width, height).rows;
    }
    return term::render_layout(
               build_layout(state, now, log_height(height), notebook_height(height)), width, height)
        .rows;
}

}  // namespace tarrow::dashboard
