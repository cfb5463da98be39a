// The start-up header (the wordmark with its traces, or the one-line name), its state line
// and next-step line, all from local files: the sign-in cache, the cached quota snapshot
// and the project folder. Nothing here reaches the network.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>

#include "support/errors.h"
#include "support/text.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/state/session.h"
#include "tarrow/ui/ui.h"

namespace tarrow::repl {

namespace {

using support::json::Json;

// The decorative traces beside the wordmark's rows, outer end first.
const std::vector<std::u32string> TRACE_ROWS = {
    U"\u2504\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u25e6",
    U"\u2504\u2500\u2500\u2500\u2500\u25aa\u2500\u2500\u2500\u25e6",
    U"\u2504\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u25e6",
    U"\u2504\u2500\u2500\u2500\u2500\u2500\u2500\u25e6",
    U"\u2504\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u25aa\u2500\u2500\u25e6",
    U"\u2504\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u25e6",
};

// Shared by key_hints_markup and key_hints_plain, so the styled and plain headers list the same
// keys in the same order.
const std::vector<std::pair<std::string_view, std::string_view>> KEY_HINTS = {
    {"/", "commands"}, {"^C", "cancel"}, {"^D", "exit"}};

// Found inside the text next_step_line writes (" — try:  "). style_next_step splits there into
// situation and command.
constexpr std::string_view NEXT_STEP_MARKER = " try:  ";

// A number as the quota snapshot may hold it: a JSON number, or text spelling one.
double as_number(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        // The whole stripped text must be the number. " 12.5 " gives 12.5, while "12h" stops after
        // two of three characters and falls through to the ValueError, as does text stod cannot
        // start on.
        const std::string text = support::text::strip(value.get<std::string>());
        std::size_t used = 0;
        try {
            const double number = std::stod(text, &used);
            if (used == text.size())
                return number;
        } catch (const std::exception&) {
        }
    }
    throw support::ValueError("The cached quota holds a figure that is no number.");
}

// Whether a JSON value is "false" in the snapshot's sense: null, false, 0, "", {} or [].
bool falsy(const Json& value) {
    // A number is compared as a double, so both 0 and 0.0 count as false.
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0) ||
           (value.is_string() && value.get<std::string>().empty()) ||
           ((value.is_object() || value.is_array()) && value.empty());
}

// Outside text for one line of the header: a line break in it is shown in caret form like
// every other control character, so it cannot split the line.
std::string one_line(std::string_view text) {
    // Passed through ui::literal after sanitizing, so outside text is shown as written rather than
    // read as markup.
    return ui::literal(support::text::sanitize_for_terminal(text, /*keep_newlines=*/false));
}

std::string key_hints_markup() {
    std::string out;
    for (const auto& [key, word] : KEY_HINTS) {
        if (!out.empty())
            out += "    ";
        out += ui::style("success", key) + "  " + ui::style("muted", word);
    }
    return out;
}

std::string key_hints_plain() {
    std::string out;
    for (const auto& [key, word] : KEY_HINTS)
        out += (out.empty() ? "" : "    ") + std::string(key) + "  " + std::string(word);
    return out;
}

}  // namespace

std::optional<std::string> cached_username() {
    return session::get_username();
}

std::optional<double> cached_gpu_hours() {
    // A missing or falsy quota key becomes an empty record and so yields nullopt, while a
    // non-record such as 5 throws. For example, total 30 and used 12.5 give 17.5; used 40 is
    // clamped to 0; a used of "" or null counts as 0.
    const Json settings = paths::get_all();
    Json quota = settings.is_object() && settings.contains(cli::QUOTA_CACHE_KEY)
                     ? settings[std::string(cli::QUOTA_CACHE_KEY)]
                     : Json::object();
    if (falsy(quota))
        quota = Json::object();
    if (!quota.is_object())
        throw support::ValueError("The cached quota is not a record.");
    if (!quota.contains("gpu") || falsy(quota["gpu"]))
        return std::nullopt;
    const Json& entry = quota["gpu"];
    if (!entry.is_object())
        throw support::ValueError("The cached GPU quota is not a record.");
    if (!entry.contains("total") || entry["total"].is_null())
        return std::nullopt;
    const double total = as_number(entry["total"]);
    const double used =
        entry.contains("used") && !falsy(entry["used"]) ? as_number(entry["used"]) : 0.0;
    return std::max(0.0, total - used);
}

namespace {

// Which file config.json was when it was read: another file, size or time means it changed.
struct SettingsStamp {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    // The defaulted comparison checks every field, so a change of path, device, inode, size, or
    // either time counts as a different file.
    bool operator==(const SettingsStamp&) const = default;
};

std::optional<SettingsStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    // Any stat failure, not only a missing file, yields nullopt.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return SettingsStamp{path.string(),     st.st_dev,          st.st_ino,
                         st.st_size,        st.st_mtim.tv_sec,  st.st_mtim.tv_nsec,
                         st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The figure as last read, with the file it was read from (process-wide, under its lock).
struct GpuMemo {
    std::mutex mutex;
    std::optional<SettingsStamp> stamp;
    std::optional<double> hours;
    std::exception_ptr failure;
};

GpuMemo& gpu_memo() {
    // Heap-allocated and never deleted, so no static destructor runs.
    static GpuMemo* memo = new GpuMemo;  // never freed: a redraw may come during exit
    return *memo;
}

}  // namespace

std::optional<double> prompt_gpu_hours() {
    // Looked at before it is read: a file replaced between the two is read again next time,
    // never kept as the answer of the newer file.
    const std::optional<SettingsStamp> stamp = stamp_of(paths::detail::config_file());
    if (!stamp)
        return cached_gpu_hours();  // no file: the defaults, at no cost
    GpuMemo& memo = gpu_memo();
    std::lock_guard lock(memo.mutex);
    // An empty memo stamp differs from any real one, so the first call always reads the file.
    if (memo.stamp != stamp) {
        memo.hours.reset();
        memo.failure = nullptr;
        try {
            // A failed read is kept as well, so the same broken file rethrows on each call without
            // being read again until its stamp changes.
            memo.hours = cached_gpu_hours();
        } catch (const std::exception&) {
            memo.failure = std::current_exception();
        }
        memo.stamp = stamp;
    }
    if (memo.failure)
        std::rethrow_exception(memo.failure);
    return memo.hours;
}

std::string hours(double value) {
    // Measured first: a hand-edited figure may run to hundreds of digits, all shown.
    const int length = std::snprintf(nullptr, 0, "%.1f", value);
    std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // size()+1 lets snprintf write its terminating NUL into the slot std::string keeps after the
    // last character.
    std::snprintf(out.data(), out.size() + 1, "%.1f", value);
    // The trailing zeros are cut back to the point, then the point itself: "3.0" becomes "3",
    // "17.5" stays, and "10.0" becomes "10".
    while (!out.empty() && out.back() == '0')
        out.pop_back();
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out.empty() || out == "-" ? "0" : out;
}

namespace detail {

std::vector<std::string> state_segments() {
    std::vector<std::string> segments;
    // An empty username is left out, like a missing one. The GPU figure comes straight from
    // cached_gpu_hours, not the memo, and its ValueError propagates to the caller.
    if (const std::optional<std::string> user = cached_username(); user && !user->empty())
        segments.push_back(*user);
    if (const std::optional<double> left = cached_gpu_hours())
        segments.push_back("GPU " + hours(*left) + "h left");
    return segments;
}

std::string next_step_line(const Session& session) {
    const std::optional<fs::path> project = session.project();
    if (!project)
        return "no project \u2014 try:  init train.ipynb";
    std::error_code ec;
    // Checked like has_marker, except that every unexpected failure names the marker, including a
    // denied folder.
    const bool ready = fs::exists(*project / PROJECT_MARKER, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw support::OsError(ec.value(), *project / PROJECT_MARKER);
    return session.label() + " \u2014 try:  " + (ready ? "execute" : "init");
}

bool room_for_art() {
    // Keeps the same two spare columns that header_markup requires before drawing the art.
    return width() >= static_cast<std::size_t>(ui::banner_width()) + 2;
}

std::string style_trace(std::string_view text) {
    std::string out;
    // Styled one code point at a time. Glyphs found in TRACE_NODES get the success style, others
    // are muted, and spaces stay unstyled.
    for (char32_t c : support::text::decode(text)) {
        const std::string glyph = support::text::encode(std::u32string(1, c));
        if (c == U' ')
            out += glyph;
        else if (TRACE_NODES.find(glyph) != std::string_view::npos)
            out += ui::style("success", glyph);
        else
            out += ui::style("muted", glyph);
    }
    return out;
}

std::pair<std::string, std::string> side_panels(std::size_t row, std::size_t left_w,
                                                std::size_t right_w) {
    // Rows beyond the table cycle around it. The left panel keeps the trace's inner end, next to
    // the wordmark, and pads on the outside. A 10-point row in a 7-column field loses its three
    // outer points, and a 12-column field gets two spaces in front; below TRACE_MIN the panel is
    // blank.
    const std::u32string& body = TRACE_ROWS[row % TRACE_ROWS.size()];
    std::string left;
    if (left_w >= 1 && left_w - 1 >= TRACE_MIN) {
        const std::size_t field = left_w - 1;
        std::u32string cut = body.size() > field ? body.substr(body.size() - field) : body;
        cut.insert(0, field - cut.size(), U' ');
        left = style_trace(support::text::encode(cut)) + " ";
    } else {
        left = std::string(left_w, ' ');
    }
    std::string right;
    // Reversed so the inner end touches the wordmark. Both branches fill right_w - 1 columns: one
    // gap space plus right_w - 2 of trace, or blanks.
    if (right_w >= 2 && right_w - 2 >= TRACE_MIN) {
        const std::size_t field = right_w - 2;
        std::u32string reversed(body.rbegin(), body.rend());
        std::u32string cut = reversed.substr(0, std::min(field, reversed.size()));
        cut.append(field - cut.size(), U' ');
        right = " " + style_trace(support::text::encode(cut));
    } else {
        right = std::string(right_w > 0 ? right_w - 1 : 0, ' ');
    }
    return {left, right};
}

std::string style_next_step(std::string_view line) {
    const std::size_t at = line.find(NEXT_STEP_MARKER);
    // Without the marker the whole line is muted. With it, only the situation is muted and
    // sanitized, and the command gets the success style.
    if (at == std::string_view::npos)
        return ui::style("muted", one_line(support::text::strip(line)));
    const std::string situation = support::text::strip(line.substr(0, at));
    const std::string command = support::text::strip(line.substr(at + NEXT_STEP_MARKER.size()));
    return ui::style("muted", one_line(situation) + std::string(NEXT_STEP_MARKER)) +
           ui::style("success", command);
}

std::string plain_banner() {
    return std::string(identity::CLI_COMMAND) + " " + std::string(identity::VERSION) +
           " \u2014 'help' for builtins, 'exit' to leave.";
}

std::vector<std::string> header_markup(const Session& session, std::size_t total) {
    std::vector<std::string> lines;
    const std::size_t art = static_cast<std::size_t>(ui::banner_width());
    std::string indent;
    if (total >= art + 2) {
        // For 80 columns and 50-column art: pad is 15 and right_w 15. The right panel fills 14 of
        // those, so the widest line takes 79 columns.
        const std::size_t pad = (total - art) / 2;
        const std::size_t right_w = total > pad + art ? total - pad - art : 0;
        const std::vector<std::string> rows = ui::banner_markup();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto [left, right] = side_panels(i, pad, right_w);
            lines.push_back(left + rows[i] + right);
        }
        lines.emplace_back();
        indent = std::string(pad, ' ') + "  ";
        lines.push_back(indent + ui::style("muted", identity::VERSION));
    } else {
        // Too narrow for the art, the name and version share one line and the lines below get a
        // two-space indent.
        indent = "  ";
        lines.push_back(ui::style("heading", identity::CLI_COMMAND) + " " +
                        ui::style("info", identity::VERSION));
    }
    const std::vector<std::string> segments = state_segments();
    if (!segments.empty()) {
        std::string line = indent;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i > 0)
                line += ui::style("muted", SEPARATOR);
            line += ui::style("info", one_line(segments[i]));
        }
        lines.push_back(line);
    }
    lines.push_back(indent + style_next_step(next_step_line(session)));
    lines.push_back(indent + key_hints_markup());
    return lines;
}

}  // namespace detail

std::vector<std::string> header_markup(const Session& session) {
    return detail::header_markup(session, width());
}

std::vector<std::string> header_lines(const Session& session) {
    // The unstyled header has the same lines as the styled one: name and version, the state
    // segments, the next step and the key hints.
    std::vector<std::string> lines;
    lines.push_back(std::string(identity::CLI_COMMAND) + " " + std::string(identity::VERSION));
    const std::vector<std::string> segments = detail::state_segments();
    if (!segments.empty()) {
        std::string line = "  ";
        for (std::size_t i = 0; i < segments.size(); ++i)
            line += (i > 0 ? std::string(SEPARATOR) : "") + segments[i];
        lines.push_back(line);
    }
    lines.push_back("  " + detail::next_step_line(session));
    lines.push_back("  " + key_hints_plain());
    return lines;
}

void greet(const Session& session) {
    std::vector<std::string> markup;
    try {
        // The whole header is built before any line is emitted, so a failing file read (ValueError
        // or OsError) shows only the plain banner and never half a header.
        markup = header_markup(session);
    } catch (const std::exception&) {
        markup = {ui::style("muted", detail::plain_banner())};
    }
    for (const std::string& line : markup)
        ui::emit(line);
}

}  // namespace tarrow::repl
