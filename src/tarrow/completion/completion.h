// The folder completion/ is this module: the analysis (completion.cpp) and the palette
// (palette.cpp).
//
// Completion of a partly typed command line, and the "/" command palette.
//
// It owns: splitting the text before the cursor into finished tokens and the partial word
// (with the span that word takes on the line), the facts about parameters that completion
// reads off the command tree, the candidates for a position (subcommands, option
// spellings, option values, runtime names, file and folder paths), the decision at the
// cursor (literal candidates, a kind of path, or nothing), the palette with its ranking
// and narrowing, and the body of the hidden `commands` command (cli::commands_cmd).
//
// It knows nothing of the line editor: the shell's completer turns these answers into
// menu items. Everything is read from the live command tree at each call (there is no
// table of commands or options), so a command added to the tree completes at once.
//
// Completion runs on a keystroke, so it never contacts Kaggle, never writes a file, never
// prints, and never uses the root group's lookup (which announces retired names on
// stderr). Its only reads are the tree, the project's runtime.json (at the two positions
// that take a runtime name, through runtime::peek, which never creates the file) and the
// folders a path position lists. Every function keeps no state and takes no lock: any
// thread may call it while the tree (built once, then only read) is shared.
//
// Candidate texts come from outside (file names, runtime names and labels): whoever draws
// them on a terminal makes them safe first; they are returned exactly as found.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/cmd.h"

namespace tarrow::completion {

namespace fs = std::filesystem;

// One thing the cursor position can take: the text that replaces the partial word when it
// is accepted, and one line shown beside it in the menu (possibly empty).
struct Candidate {
    std::string text;
    std::string meta;
    bool operator==(const Candidate&) const = default;
};

// The kind of filesystem path a position takes.
enum class PathKind { Files, Directories };
inline constexpr PathKind FILES = PathKind::Files;
inline constexpr PathKind DIRECTORIES = PathKind::Directories;
// "files" or "directories".
std::string_view path_kind_name(PathKind kind);

// The most code points a meta line may have, its ellipsis included.
inline constexpr std::size_t META_WIDTH = 56;

// The text before the cursor, split for completion.
struct SplitLine {
    std::vector<std::string> tokens;  // finished tokens, one quote layer removed
    std::string word;                 // the partial word at the cursor, unquoted; "" after a blank
    // The partial word exactly as typed, quotes included: the last characters of the text.
    // Accepting a candidate replaces this span, so a word typed in full between quotes is
    // replaced from its opening quote, not from somewhere inside it.
    std::string raw_word;
    // The length of raw_word in code points: how far back from the cursor a candidate's
    // replacement starts.
    std::size_t span() const;
};

// Splits the text before the cursor; accepts any text and never fails. Quotes group only
// at the start of a token, backslashes are ordinary characters, and a quote still open at
// the end falls back to splitting at whitespace.
SplitLine split_line(std::string_view text);

// ---- the decision at the cursor -----------------------------------------------------------

// What the cursor position takes: literal candidates in offer order, or a kind of path
// (never both).
struct Analysis {
    std::vector<Candidate> candidates;
    std::optional<PathKind> path_kind;
    bool operator==(const Analysis&) const = default;
};

// The literal candidates for the partial word `word` after the finished `tokens`, read from
// `group` (normally cli::root()); `project` is the shell's project folder, if any (runtime
// names come from its runtime.json, else from the current directory's). Empty at a path
// position. A first word that begins with PALETTE_PREFIX gives the palette entries, whose
// texts are bare command labels: accepting one replaces the whole word, slash included.
std::vector<Candidate> completions_for(const cmd::Group& group,
                                       const std::vector<std::string>& tokens,
                                       std::string_view word,
                                       const std::optional<fs::path>& project = std::nullopt);

// The kind of path the position takes, or nullopt; the other half of the same decision.
std::optional<PathKind> path_kind_for(const cmd::Group& group,
                                      const std::vector<std::string>& tokens, std::string_view word,
                                      const std::optional<fs::path>& project = std::nullopt);

// The entries of the folder that the partial path `word` names whose names begin with its
// last component ("~" at the start stands for the home folder; a relative path counts
// from the current directory), folders only for DIRECTORIES, in name order. Each text is
// the whole word to put on the line: what was typed before the last component, the entry's
// name and "/" after a folder, in double quotes (single quotes when the name holds a
// double quote) when it holds a blank, so the shell reads it as one word. A folder that
// cannot be listed gives nothing.
std::vector<Candidate> path_candidates(PathKind kind, std::string_view word);

// ---- the command palette ------------------------------------------------------------------

// The character that, at the start of a line's first word, opens the palette.
inline constexpr std::string_view PALETTE_PREFIX = "/";

// An extra palette entry, listed right after the top-level command it names, in this
// table's order; fixed texts, not read from the tree.
struct PaletteExtra {
    std::string_view command;
    std::string_view label;
    std::string_view meta;
};
inline constexpr std::array<PaletteExtra, 2> PALETTE_EXTRAS = {{
    {"auth", "auth --setup", "Enter your Kaggle API credentials"},
    {"auth", "auth --status", "Show the status of your Kaggle session"},
}};

// Whether a menu opened with this text before the cursor is the palette: no finished token
// and a partial word beginning with PALETTE_PREFIX.
bool opens_palette(std::string_view text_before_cursor);

namespace detail {

// One layer of quotes off a token: a surrounding pair, or a lone opening quote.
std::string unquote(std::string_view token);

// Facts read off a parameter of the tree.
bool is_hidden(const cmd::Param& param);
bool takes_value(const cmd::Param& param);
std::vector<std::string> spellings(const cmd::Param& param);  // dashed, primary then "off"
// A help text as one line of at most META_WIDTH code points, cut with "…".
std::string meta(std::string_view help);
// A command's short help as a meta line; "" when it cannot be had.
std::string short_help(const cmd::Command& command);

// Candidate sources.
std::vector<Candidate> subcommands(const cmd::Command& group, std::string_view word);
std::vector<Candidate> option_names(const cmd::Command& command, std::string_view word);
const cmd::Param* param_for_option(const cmd::Command& command, std::string_view text);
const cmd::Param* pending_option(const cmd::Command& command,
                                 const std::vector<std::string>& tokens);

// Option spellings whose values are folders although the tree declares them as text.
inline constexpr std::array<std::string_view, 4> DIRECTORY_OPTIONS = {"--dir", "--output-dir",
                                                                      "--save-to", "--dest"};
bool names_a_directory(const cmd::Param& param);
std::vector<Candidate> runtime_names(const std::optional<fs::path>& project);
Analysis value_completions(std::string_view command_path, const cmd::Param& param,
                           std::string_view word, const std::optional<fs::path>& project);
const cmd::Param* next_argument(const cmd::Command& command, const std::vector<std::string>& tokens,
                                std::size_t consumed);
Analysis analyse(const cmd::Group& group, const std::vector<std::string>& tokens,
                 std::string_view word, const std::optional<fs::path>& project);

// The palette.
inline constexpr int PALETTE_DEPTH = 4;
inline constexpr std::array<std::string_view, 18> PALETTE_ORDER = {
    "init",    "execute", "push",  "watch",   "status", "logs",   "pull", "notebooks", "quota",
    "runtime", "dataset", "paths", "convert", "auth",   "whoami", "ui",   "repl",      "run"};
std::pair<std::size_t, std::string> palette_rank(std::string_view name);
std::vector<Candidate> palette_children(const cmd::Command& command, std::string_view prefix,
                                        int depth = 1);
std::vector<Candidate> palette_entries(const cmd::Command& group);
std::vector<Candidate> palette(const cmd::Command& group, std::string_view query);

}  // namespace detail

}  // namespace tarrow::completion
