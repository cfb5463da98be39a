// Completion at the cursor: splitting the line, parameter facts, candidate sources, the
// decision, and path listings.
#include "tarrow/completion/completion.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "support/files.h"
#include "support/json.h"
#include "support/text.h"
#include "tarrow/cli/dispatch.h"
#include "tarrow/state/runtime.h"

namespace tarrow::completion {

namespace {

using support::json::Json;

// The lexer splits words only at ASCII blanks; the fallback splitter uses Unicode whitespace
// instead.
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Double and single quotes follow the same rule: a quoted word runs to the next quote of the same
// kind.
bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// substr clamps at the end, so a shorter s simply compares unequal. An empty prefix matches
// everything, which is how an empty word keeps every candidate.
bool begins_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// A token and where it starts in the text.
struct Piece {
    // Byte offset of the token's first character, kept so split_line can cut the raw last word out
    // of the line.
    std::size_t start;
    std::string text;
};

// Shell-like words without escapes or comments; nullopt when a quoted word never closes.
std::optional<std::vector<Piece>> lex(std::string_view text) {
    std::vector<Piece> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // Each quoted or bare run becomes one piece. For example, `"a b"c` yields `"a b"` at 0 and
        // `c` at 5, because the closing quote ends the word.
        if (is_quote(text[i])) {
            // The search is for the same character that opened the word, so `'it"s'` closes at the
            // second single quote and keeps the double quote inside.
            const std::size_t close = text.find(text[i], i + 1);
            if (close == std::string_view::npos) {
                // An unclosed quote fails the whole lex, and split_line then falls back to
                // splitting at whitespace.
                return std::nullopt;
            }
            i = close + 1;
        } else {
            // A bare word runs to the next separator even across quotes, so ab"c stays one piece.
            while (i < text.size() && !is_separator(text[i])) {
                ++i;
            }
        }
        pieces.push_back({start, std::string(text.substr(start, i - start))});
    }
    return pieces;
}

// Runs of any whitespace (Unicode included) split the valid UTF-8 text; cannot fail.
std::vector<Piece> split_at_whitespace(std::string_view text) {
    // Expects valid UTF-8, which split_line ensures before calling. Pieces keep byte offsets: "é
    // x" gives {0,"é"} and {3,"x"}, since é takes two bytes.
    std::vector<Piece> pieces;
    const std::u32string cps = support::text::decode(text);
    // Offsets are kept in bytes: re-encode code point by code point.
    std::size_t offset = 0;
    std::optional<std::size_t> start;
    std::string current;
    for (char32_t c : cps) {
        // Each code point is re-encoded on its own only to learn its byte length for the offset.
        std::string bytes;
        support::text::append_utf8(bytes, c);
        if (support::text::is_space(c)) {
            if (start) {
                pieces.push_back({*start, current});
                current.clear();
                start.reset();
            }
        } else {
            if (!start) {
                start = offset;
            }
            current += bytes;
        }
        offset += bytes.size();
    }
    // Flushes a word that runs to the end of the text.
    if (start) {
        pieces.push_back({*start, current});
    }
    return pieces;
}

bool ends_in_whitespace(std::string_view text) {
    // Empty text has no last character, so it counts as not ending in whitespace.
    const std::u32string cps = support::text::decode(support::text::replace_invalid(text));
    return !cps.empty() && support::text::is_space(cps.back());
}

bool has_blank(std::string_view text) {
    // Any Unicode whitespace counts; path_candidates quotes every path in which this finds one.
    for (char32_t c : support::text::decode(support::text::replace_invalid(text))) {
        if (support::text::is_space(c)) {
            return true;
        }
    }
    return false;
}

// The command's parameters that are positional arguments and offered.
std::vector<const cmd::Param*> visible_arguments(const cmd::Command& command) {
    std::vector<const cmd::Param*> args;
    // Keeps declaration order, which is the order in which next_argument fills arguments.
    for (const cmd::Param& p : command.params()) {
        if (p.is_argument() && !detail::is_hidden(p)) {
            args.push_back(&p);
        }
    }
    return args;
}

// The candidates of `all` whose text begins with `word`, in their order.
std::vector<Candidate> narrowed(std::vector<Candidate> all, std::string_view word) {
    // Filtering keeps the original order. The list is taken by value, so the caller's list is
    // untouched.
    std::erase_if(all, [&](const Candidate& c) { return !begins_with(c.text, word); });
    return all;
}

// A lookup that touches the disk or code outside the tree: an ordinary error there means
// nothing to offer, never a failed keystroke. Interrupts and exits pass through.
template <class F>
Analysis guarded(F&& lookup) {
    // Only std::exception descendants are caught, and they become an empty Analysis: no candidates
    // and no path kind.
    try {
        return lookup();
    } catch (const std::exception&) {
        return {};
    }
}

using ValueSource = std::vector<Candidate> (*)(const std::optional<fs::path>&);

// Option values the tree cannot carry: by command path as typed and parameter name.
struct ValueSourceRow {
    // The command path as analyse builds it: the resolved names joined by single spaces, e.g.
    // "runtime use".
    std::string_view command_path;
    // Compared with Param::get_name(), so it must equal the name given by .name() or the
    // registered argument name.
    std::string_view param_name;
    // Called with the --dir project, if any; value_completions then narrows its result by the
    // typed word.
    ValueSource source;
};

const std::array<ValueSourceRow, 2>& value_sources() {
    // Built once on first use. value_completions checks these rows before any type-based rule.
    static const std::array<ValueSourceRow, 2> rows = {{
        {"runtime use", "name", detail::runtime_names},
        {"runtime remove", "name", detail::runtime_names},
    }};
    return rows;
}

// A runtime label as a meta line: a text as it is, anything else as its JSON text.
std::string label_text(const Json& config) {
    // A missing or null label gives an empty meta line. A non-string label such as 3 shows as its
    // JSON text "3".
    auto it = config.find("label");
    if (it == config.end() || it->is_null()) {
        return "";
    }
    return it->is_string() ? it->get<std::string>() : support::json::dump_line(*it);
}

}  // namespace

std::string_view path_kind_name(PathKind kind) {
    // Every kind other than Files reads as "directories".
    return kind == PathKind::Files ? "files" : "directories";
}

std::size_t SplitLine::span() const {
    // Counts code points, not bytes, of the raw word, including any opening quote: raw `"é` spans
    // 2 though it is 3 bytes.
    return support::text::decode(support::text::replace_invalid(raw_word)).size();
}

// Splits the typed line into finished tokens, unquoted, and the word under the cursor, with
// raw_word as its raw text to the end of the line. A line ending in whitespace leaves the word
// empty.
SplitLine split_line(std::string_view typed) {
    // Offsets below are byte offsets into one text: make it valid UTF-8 once.
    const std::string valid = support::text::is_valid_utf8(typed)
                                  ? std::string(typed)
                                  : support::text::replace_invalid(typed);
    const std::string_view text = valid;
    std::vector<Piece> pieces;
    // For example, `runtime use "my` has an unclosed quote, so the whitespace split gives
    // `runtime`, `use` and `"my`, and unquote turns the last into the word my.
    if (auto lexed = lex(text)) {
        pieces = std::move(*lexed);
    } else {
        pieces = split_at_whitespace(text);
    }
    SplitLine split;
    // The lexer drops a trailing blank, so the raw text decides whether the last word is
    // still being typed: "runtime use " wants a runtime name, "runtime us" wants "use".
    if (!text.empty() && !ends_in_whitespace(text) && !pieces.empty()) {
        // raw_word runs from the last piece's start to the end of the text, so it keeps quotes as
        // typed.
        split.raw_word = std::string(text.substr(pieces.back().start));
        split.word = detail::unquote(pieces.back().text);
        pieces.pop_back();
    }
    for (const Piece& piece : pieces) {
        split.tokens.push_back(detail::unquote(piece.text));
    }
    return split;
}

namespace detail {

// A matched pair of quotes is stripped, a lone opening quote is dropped as still being typed, and
// a closing quote alone stays. So `"a b"` gives a b, `'ab` gives ab, `ab"` stays ab", and a lone
// `"` gives an empty string.
std::string unquote(std::string_view token) {
    if (token.size() >= 2 && is_quote(token.front()) && token.back() == token.front()) {
        return std::string(token.substr(1, token.size() - 2));
    }
    if (!token.empty() && is_quote(token.front())) {
        return std::string(token.substr(1));
    }
    return std::string(token);
}

bool is_hidden(const cmd::Param& param) {
    return param.is_hidden();
}

// A flag never takes a value, and neither does a parameter with nargs zero; every other parameter
// consumes the next word.
bool takes_value(const cmd::Param& param) {
    return !param.is_flag() && param.nargs() != 0;
}

// Primary spellings come first, then secondary ones such as --no-gpu of --gpu/--no-gpu. Only
// dash-started entries are kept, so positional arguments yield none.
std::vector<std::string> spellings(const cmd::Param& param) {
    std::vector<std::string> out;
    for (const auto* list : {&param.opts(), &param.secondary_opts()}) {
        for (const std::string& s : *list) {
            if (begins_with(s, "-")) {
                out.push_back(s);
            }
        }
    }
    return out;
}

// Whitespace runs collapse to single spaces. Text over META_WIDTH code points is cut to META_WIDTH
// - 1 and ends in an ellipsis, so the result is never longer than META_WIDTH code points.
std::string meta(std::string_view help) {
    std::string line;
    for (const std::string& w : support::text::split_whitespace(help)) {
        if (!line.empty()) {
            line += ' ';
        }
        line += w;
    }
    std::u32string cps = support::text::decode(support::text::replace_invalid(line));
    if (cps.size() <= META_WIDTH) {
        return line;
    }
    cps.resize(META_WIDTH - 1);
    cps += U'\u2026';
    return support::text::encode(cps);
}

std::string short_help(const cmd::Command& command) {
    // Any std::exception while building the short help leaves an empty meta line instead of ending
    // completion.
    try {
        return meta(command.get_short_help(META_WIDTH));
    } catch (const std::exception&) {
        return "";
    }
}

// A non-group yields nothing. Children are sorted by name, so candidates come alphabetically
// whatever the registration order, and hidden ones are left out.
std::vector<Candidate> subcommands(const cmd::Command& group, std::string_view word) {
    const cmd::Group* node = group.as_group();
    if (!node) {
        return {};
    }
    std::vector<const cmd::Command*> sorted;
    for (const auto& command : node->commands()) {
        sorted.push_back(command.get());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const cmd::Command* a, const cmd::Command* b) { return a->name() < b->name(); });
    std::vector<Candidate> out;
    for (const cmd::Command* command : sorted) {
        if (begins_with(command->name(), word) && !command->is_hidden()) {
            out.push_back({command->name(), short_help(*command)});
        }
    }
    return out;
}

// Gives one candidate per matching spelling, all sharing the parameter's help line, in parameter
// order. Options already on the line are offered again.
std::vector<Candidate> option_names(const cmd::Command& command, std::string_view word) {
    std::vector<Candidate> out;
    for (const cmd::Param& param : command.params()) {
        if (is_hidden(param)) {
            continue;
        }
        const std::string line = meta(param.get_help());
        for (const std::string& spelling : spellings(param)) {
            if (begins_with(spelling, word)) {
                out.push_back({spelling, line});
            }
        }
    }
    return out;
}

// Exact match only, so "--dir=x" or a bare prefix finds nothing. The first parameter carrying the
// spelling wins.
const cmd::Param* param_for_option(const cmd::Command& command, std::string_view text) {
    for (const cmd::Param& param : command.params()) {
        const auto all = spellings(param);
        if (std::find(all.begin(), all.end(), text) != all.end()) {
            return &param;
        }
    }
    return nullptr;
}

// The last finished token decides: the word being typed is that option's value only when the
// option takes one, as --dir does and --gpu does not.
const cmd::Param* pending_option(const cmd::Command& command,
                                 const std::vector<std::string>& tokens) {
    if (tokens.empty()) {
        return nullptr;
    }
    const std::string& last = tokens.back();
    // "--dir=x" already carries its value: the next word is not it.
    if (!begins_with(last, "-") || last.find('=') != std::string::npos) {
        return nullptr;
    }
    const cmd::Param* param = param_for_option(command, last);
    return param && takes_value(*param) ? param : nullptr;
}

bool names_a_directory(const cmd::Param& param) {
    // Only primary spellings are looked up in DIRECTORY_OPTIONS.
    for (const std::string& s : param.opts()) {
        if (std::find(DIRECTORY_OPTIONS.begin(), DIRECTORY_OPTIONS.end(), s) !=
            DIRECTORY_OPTIONS.end()) {
            return true;
        }
    }
    return false;
}

std::vector<Candidate> runtime_names(const std::optional<fs::path>& project) {
    // An unset or empty project path means the current directory.
    const fs::path folder = project && !project->empty() ? *project : fs::current_path();
    // peek never writes: Tab must not leave a runtime.json wherever the user stands.
    const std::optional<Json> document = runtime::peek(folder);
    std::vector<Candidate> out;
    // With no runtime document, the presets are offered with their labels.
    if (!document) {
        for (const runtime::Preset& preset : runtime::PRESETS) {
            out.push_back({std::string(preset.name), std::string(preset.label)});
        }
        return out;
    }
    const Json* active = support::json::member(*document, "active");
    // Entries come in the document's own key order under "runtimes".
    for (const auto& entry : document->at("runtimes").items()) {
        const std::string& name = entry.key();
        const Json& config = entry.value();
        // The active check comes first, so the active entry is labelled "active" without its
        // config being checked as an object.
        if (active && active->is_string() && active->get<std::string>() == name) {
            out.push_back({name, "active"});
        } else if (!config.is_object()) {
            // One broken entry makes the whole list untrustworthy.
            return {};
        } else {
            out.push_back({name, label_text(config)});
        }
    }
    return out;
}

// Rules apply in this order: a value_sources row, then a choice list, then a directory option,
// then a path type; anything else offers nothing. For example, --on-timeout with the word "c"
// gives just cancel.
Analysis value_completions(std::string_view command_path, const cmd::Param& param,
                           std::string_view word, const std::optional<fs::path>& project) {
    for (const ValueSourceRow& row : value_sources()) {
        if (row.command_path == command_path && row.param_name == param.get_name()) {
            return {narrowed(row.source(project), word), std::nullopt};
        }
    }
    const cmd::ParamType& type = param.get_type();
    if (type.kind() == cmd::TypeKind::Choice) {
        std::vector<Candidate> all;
        for (const std::string& value : type.choices()) {
            all.push_back({value, ""});
        }
        return {narrowed(std::move(all), word), std::nullopt};
    }
    // This is checked before the type, so a directory option lists folders whatever type it was
    // given.
    if (names_a_directory(param)) {
        return {{}, DIRECTORIES};
    }
    if (type.kind() == cmd::TypeKind::Path) {
        // FILES also lists folders, because path_candidates filters only for DIRECTORIES, so the
        // user can descend toward a file.
        return {{}, type.path_checks().file_okay ? FILES : DIRECTORIES};
    }
    return {};
}

// Counts positional words after the command path, skipping the values of options. For tokens
// dataset attach --dir p with consumed 2, p is the value of --dir, filled stays 0, and dataset_ref
// is next.
const cmd::Param* next_argument(const cmd::Command& command, const std::vector<std::string>& tokens,
                                std::size_t consumed) {
    std::size_t filled = 0;
    bool value_pending = false;
    // min keeps a consumed count past the end from starting beyond the tokens.
    for (std::size_t i = std::min(consumed, tokens.size()); i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (value_pending) {
            value_pending = false;
        } else if (begins_with(token, "-")) {
            const cmd::Param* param = param_for_option(command, token);
            // A token such as "--dir=p" carries its own value, so the word after it is not
            // skipped.
            value_pending = param && takes_value(*param) && token.find('=') == std::string::npos;
        } else {
            ++filled;
        }
    }
    const auto args = visible_arguments(command);
    if (args.empty()) {
        return nullptr;
    }
    if (filled < args.size()) {
        return args[filled];
    }
    // Once every argument is filled, only a variadic last one (nargs -1) keeps being offered.
    return args.back()->nargs() == -1 ? args.back() : nullptr;
}

// Decides what the cursor wants, in this order: palette, option names, a pending option's value,
// subcommands, then the next positional argument.
Analysis analyse(const cmd::Group& group, const std::vector<std::string>& tokens,
                 std::string_view word, const std::optional<fs::path>& project) {
    // The palette is offered only for the first word on the line.
    if (tokens.empty() && begins_with(word, PALETTE_PREFIX)) {
        return {palette(group, word.substr(PALETTE_PREFIX.size())), std::nullopt};
    }
    const cmd::Command* command = &group;
    std::string command_path;
    std::size_t consumed = 0;
    // When resolution fails, the root stays the command, with an empty path and nothing consumed.
    if (auto resolved = dispatch::resolve_path(group, tokens)) {
        command = resolved->second;
        consumed = resolved->first.size();
        for (const std::string& name : resolved->first) {
            command_path += (command_path.empty() ? "" : " ") + name;
        }
    }
    // A word starting with a dash always completes as an option name, even right after an option
    // that expects a value.
    if (begins_with(word, "-")) {
        return {option_names(*command, word), std::nullopt};
    }
    if (const cmd::Param* option = pending_option(*command, tokens)) {
        return guarded([&] { return value_completions(command_path, *option, word, project); });
    }
    // A group with children offers subcommands; an empty group falls through to its arguments.
    const cmd::Group* node = command->as_group();
    if (node && !node->commands().empty()) {
        return {subcommands(*command, word), std::nullopt};
    }
    const cmd::Param* argument = next_argument(*command, tokens, consumed);
    if (!argument) {
        return {};
    }
    return guarded([&] { return value_completions(command_path, *argument, word, project); });
}

}  // namespace detail

std::vector<Candidate> completions_for(const cmd::Group& group,
                                       const std::vector<std::string>& tokens,
                                       std::string_view word,
                                       const std::optional<fs::path>& project) {
    // Each public entry runs a full analyse, so asking for both the candidates and the path kind
    // repeats the lookup, disk reads included.
    return detail::analyse(group, tokens, word, project).candidates;
}

std::optional<PathKind> path_kind_for(const cmd::Group& group,
                                      const std::vector<std::string>& tokens, std::string_view word,
                                      const std::optional<fs::path>& project) {
    return detail::analyse(group, tokens, word, project).path_kind;
}

std::vector<Candidate> path_candidates(PathKind kind, std::string_view word) {
    // The word splits at its last slash. "data/tr" keeps "data/" as typed for the candidate text
    // and matches entries beginning with tr, giving e.g. "data/train/".
    const std::size_t slash = word.rfind('/');
    const std::string typed_folder(slash == std::string_view::npos ? ""
                                                                   : word.substr(0, slash + 1));
    const std::string_view prefix = slash == std::string_view::npos ? word : word.substr(slash + 1);
    // No folder typed means the current directory. A typed folder goes through expand_user for the
    // listing, while the candidate text keeps it as typed.
    const fs::path folder =
        typed_folder.empty() ? fs::path(".") : support::files::expand_user(typed_folder);

    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    std::error_code ec;
    // A missing or unreadable folder sets ec and yields no candidates. increment(ec) stops at the
    // first error instead of throwing.
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Dot entries stay out of sight unless the word asks for them, as in any shell.
        if (!begins_with(name, prefix) || (name.front() == '.' && !begins_with(prefix, "."))) {
            continue;
        }
        std::error_code type_ec;
        // If the entry's type cannot be read, type_ec is set and the entry counts as a file.
        const bool is_folder = it->is_directory(type_ec);  // a link to a folder counts
        if (kind == DIRECTORIES && !is_folder) {
            continue;
        }
        entries.emplace_back(std::move(name), is_folder);
    }
    // Sorting the pairs orders them by name first.
    std::sort(entries.begin(), entries.end());

    std::vector<Candidate> out;
    for (const auto& [name, is_folder] : entries) {
        // Folders get a trailing slash so the next Tab continues inside them.
        std::string text = typed_folder + name + (is_folder ? "/" : "");
        // The shell splits its line at blanks: a path holding one goes on the line quoted.
        if (has_blank(text)) {
            // Double quotes are used unless the text already holds one; my dir/ goes on the line
            // as "my dir/" in double quotes.
            const char quote = text.find('"') == std::string::npos ? '"' : '\'';
            text = quote + text + quote;
        }
        out.push_back({std::move(text), ""});
    }
    return out;
}

}  // namespace tarrow::completion
