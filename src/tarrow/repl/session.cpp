// The shell's state record and its texts: the project label, the plain prompt, the right
// prompt, the prompt box rules, the terminal checks, the next-step tables and the tokenizer.
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "support/files.h"
#include "support/text.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"

namespace tarrow::repl {

namespace {

// Consulted by next_step only when the line exited 0; the transparent std::less<> lets a
// string_view key be looked up without building a string, so "push" ending 0 gives "watch".
const std::map<std::string, std::string, std::less<>> NEXT_STEPS = {
    {"init", "execute"}, {"push", "watch"}, {"watch", "pull"}, {"auth", "whoami"}};
// Consulted for every non-zero code: "execute" ending 1 gives "logs", while a failed "push" gives
// no hint at all.
const std::map<std::string, std::string, std::less<>> FAILED_NEXT_STEPS = {{"execute", "logs"},
                                                                           {"run", "logs"}};

// Both quote characters are single bytes in UTF-8, so strip_quotes can compare raw bytes at the
// token's ends.
constexpr std::string_view QUOTES = "\"'";

bool is_quote(char32_t c) {
    return c == U'"' || c == U'\'';
}

// Writes width − 3 horizontal pieces between the corners, so the rule spans width − 1 columns: 80
// gives 77 pieces; a width of 3 or less gives the two corners alone.
std::string rule(std::size_t width, std::string_view left, std::string_view right) {
    std::string out(left);
    for (std::size_t i = 3; i < width; ++i)
        out += "\u2500";
    out += right;
    return out;
}

}  // namespace

// ---- session ------------------------------------------------------------------------------

Session::Session(std::optional<fs::path> project) : project_(std::make_shared<Project>()) {
    project_->folder = std::move(project);
}

std::optional<fs::path> Session::project() const {
    std::lock_guard lock(project_->mutex);
    return project_->folder;
}

void Session::set_project(std::optional<fs::path> project) {
    std::lock_guard lock(project_->mutex);
    project_->folder = std::move(project);
}

std::function<std::optional<fs::path>()> Session::project_source() const {
    // The lambda holds its own shared_ptr to the Project, so the completer's worker can still call
    // it, under the same lock, after the Session is destroyed.
    return [shared = project_] {
        std::lock_guard lock(shared->mutex);
        return shared->folder;
    };
}

std::string Session::label() const {
    const std::optional<fs::path> folder = project();
    if (!folder)
        return {};
    // A trailing separator is no empty last component; the root of a file system has no
    // name of its own and is labelled by its whole path.
    fs::path trimmed = folder->lexically_normal();
    // Worked case: "/home/u/proj/" normalizes with its trailing separator kept and no filename, so
    // its parent "/home/u/proj" gives "proj"; "/" equals its root path, keeps the empty filename
    // and is labelled "/".
    if (!trimmed.has_filename() && trimmed.has_parent_path() && trimmed != trimmed.root_path())
        trimmed = trimmed.parent_path();
    std::string name = trimmed.filename().string();
    return name.empty() ? folder->string() : name;
}

std::string Session::prompt() const {
    const std::string name = label();
    if (!project())
        return std::string(identity::CLI_COMMAND) + "> ";
    return std::string(identity::CLI_COMMAND) + "(" + name + ")> ";
}

std::string Session::rprompt() const {
    std::vector<std::string> parts;
    if (project())
        parts.push_back(label());
    // prompt_gpu_hours may throw for a cached quota of another shape; any std::exception only
    // drops the GPU part.
    try {
        if (const std::optional<double> left = prompt_gpu_hours())
            parts.push_back("GPU " + hours(*left) + "h");
    } catch (const std::exception&) {
        // A cached quota of another shape (a hand edit): the label alone.
    }
    std::string out;
    // The separator goes only between parts: "proj  ·  GPU 8.5h", or "GPU 8.5h" alone without a
    // project.
    for (const std::string& part : parts)
        out += (out.empty() ? "" : std::string(SEPARATOR)) + part;
    return out;
}

// ---- terminal checks and next step --------------------------------------------------------

namespace detail {

bool truthy(const std::optional<std::string>& value) {
    static const std::set<std::string> falsey{"", "off", "no", "0", "false"};
    // Absent becomes "", which is falsey; "  OFF " strips and lowers to "off", also false; "1" or
    // "yes" count as set.
    return !falsey.count(support::text::to_lower(support::text::strip(value.value_or(""))));
}

}  // namespace detail

bool interactive_ok() {
    if (detail::truthy(support::files::getenv_opt(std::string(NO_REPL_ENV_VAR).c_str())))
        return false;
    const auto term = support::files::getenv_opt("TERM");
    if (support::text::to_lower(support::text::strip(term.value_or(""))) == "dumb")
        return false;
    // isatty answers false for a closed or absent descriptor, without an error.
    if (isatty(STDIN_FILENO) != 1)
        return false;
    return isatty(STDOUT_FILENO) == 1;
}

std::optional<std::string> next_step(std::string_view command, int code) {
    const auto& table = code == 0 ? NEXT_STEPS : FAILED_NEXT_STEPS;
    const auto it = table.find(command);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// ---- prompt box ---------------------------------------------------------------------------

std::size_t width() {
    winsize ws{};
    // Asks the terminal on stdout; a failed call (stdout not a terminal) or a reported width of 0
    // falls back to 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

std::string box_top(std::size_t width) {
    return rule(width, "\u256d", "\u256e");
}

std::string box_bottom(std::size_t width) {
    return rule(width, "\u2570", "\u256f");
}

// ---- tokenizer ----------------------------------------------------------------------------

namespace detail {

std::optional<std::vector<std::string>> split(std::string_view line) {
    // Invalid UTF-8 is replaced before decoding, so any byte string decodes and the loop works on
    // code points.
    const std::u32string chars = support::text::decode(support::text::replace_invalid(line));
    std::vector<std::string> words;
    std::optional<std::u32string> current;
    char32_t open = 0;
    for (char32_t c : chars) {
        if (open) {
            if (c == open)
                open = 0;
            else
                current->push_back(c);
        } else if (support::text::is_space(c)) {
            if (current) {
                words.push_back(support::text::encode(*current));
                current.reset();
            }
        } else if (is_quote(c) && (!current || (!current->empty() && current->back() == U'='))) {
            open = c;
            // An immediately closed pair ("") still creates a word, so it yields one empty
            // argument.
            if (!current)
                current.emplace();
        } else {
            if (!current)
                current.emplace();
            current->push_back(c);
        }
    }
    // A quote still open at the end discards every word.
    if (open)
        return std::nullopt;
    if (current)
        words.push_back(support::text::encode(*current));
    return words;
}

std::string strip_quotes(std::string_view token) {
    // Works on bytes: 'x' becomes x, but "x' and a lone " are returned unchanged.
    if (token.size() >= 2 && token.front() == token.back() &&
        QUOTES.find(token.front()) != std::string_view::npos)
        return std::string(token.substr(1, token.size() - 2));
    return std::string(token);
}

}  // namespace detail

std::vector<std::string> tokenize(std::string_view line) {
    if (std::optional<std::vector<std::string>> words = detail::split(line))
        return *words;
    // The empty result is what run_line treats as nothing having run.
    ui::error("Unbalanced quotes \u2014 No closing quotation.");
    return {};
}

}  // namespace tarrow::repl
