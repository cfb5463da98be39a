// The "/" command palette: every visible command and group-and-subcommand path flattened
// into one ranked list, narrowed by a query; and the hidden `commands` command, which
// lists the same entries for menus built outside the terminal.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "support/json.h"
#include "support/text.h"
#include "tarrow/cli/cli.h"
#include "tarrow/completion/completion.h"
#include "tarrow/ui/ui.h"

namespace tarrow::completion {

namespace {

// Full Unicode case folding (lower-casing for the ASCII names of the tree).
std::string casefold(std::string_view text) {
    // utf8proc_map allocates the folded copy and reports its length in `n`; the copy is taken into
    // a std::string and freed here, so the caller never owns the C buffer.
    utf8proc_uint8_t* folded = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
    // A negative `n` is a utf8proc error code (for example malformed UTF-8), so the text is
    // lower-cased instead and comparison still works for ASCII names.
    if (n < 0) {
        return support::text::to_lower(text);
    }
    std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
    std::free(folded);
    return out;
}

// The node's sub-commands in code-point order of their names; none for a leaf.
std::vector<const cmd::Command*> children_by_name(const cmd::Command& node) {
    std::vector<const cmd::Command*> out;
    if (const cmd::Group* group = node.as_group()) {
        for (const auto& command : group->commands()) {
            out.push_back(command.get());
        }
    }
    // Byte comparison of UTF-8 strings gives the same result as code-point order, which is why
    // plain `<` on names suffices.
    std::sort(out.begin(), out.end(),
              [](const cmd::Command* a, const cmd::Command* b) { return a->name() < b->name(); });
    return out;
}

// Whether a later word of the label, its leading dashes stripped, begins with the query:
// "/set" finds "auth --setup".
bool a_word_begins_with(const std::string& folded_label, const std::string& query) {
    // Example: label "auth --setup" with query "set" gives the words "auth" and "--setup"; dashes
    // end at index 2 and "setup" begins with "set", so it matches. A word made only of dashes
    // yields npos and is skipped.
    for (const std::string& word : support::text::split_whitespace(folded_label)) {
        const std::size_t start = word.find_first_not_of('-');
        if (start != std::string::npos && word.compare(start, query.size(), query) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool opens_palette(std::string_view text_before_cursor) {
    const SplitLine split = split_line(text_before_cursor);
    // "/pu" opens the palette, but "auth /pu" does not, because "auth" is already a finished
    // token.
    return split.tokens.empty() && split.word.starts_with(PALETTE_PREFIX);
}

namespace detail {

// Listed names rank by their table index with an empty tie-breaker ("push" gives {2, ""}), while
// unlisted ones rank after all of them and among themselves by name ("zeta" gives {18, "zeta"}).
std::pair<std::size_t, std::string> palette_rank(std::string_view name) {
    const auto it = std::find(PALETTE_ORDER.begin(), PALETTE_ORDER.end(), name);
    if (it != PALETTE_ORDER.end()) {
        return {static_cast<std::size_t>(it - PALETTE_ORDER.begin()), ""};
    }
    return {PALETTE_ORDER.size(), std::string(name)};
}

std::vector<Candidate> palette_children(const cmd::Command& command, std::string_view prefix,
                                        int depth) {
    // palette_entries starts at depth 1 under a one-word label, so labels grow to at most four
    // words before this cut-off returns nothing.
    if (depth >= PALETTE_DEPTH) {
        return {};
    }
    std::vector<Candidate> out;
    for (const cmd::Command* child : children_by_name(command)) {
        // The recursion happens only for a visible child, so a hidden command drops its whole
        // subtree; each label is followed at once by its descendants.
        if (child->is_hidden()) {
            continue;
        }
        const std::string label = std::string(prefix) + " " + child->name();
        out.push_back({label, short_help(*child)});
        auto below = palette_children(*child, label, depth + 1);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

std::vector<Candidate> palette_entries(const cmd::Command& group) {
    // The sort by name runs first, then the stable sort by rank, so table order leads and unlisted
    // commands stay alphabetical.
    std::vector<const cmd::Command*> ranked = children_by_name(group);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const cmd::Command* a, const cmd::Command* b) {
                         return palette_rank(a->name()) < palette_rank(b->name());
                     });
    std::vector<Candidate> out;
    for (const cmd::Command* command : ranked) {
        if (command->is_hidden()) {
            continue;
        }
        out.push_back({command->name(), short_help(*command)});
        // Extras land right after their top-level command and before its subcommands, so "auth
        // --setup" precedes "auth" subcommand paths.
        for (const PaletteExtra& extra : PALETTE_EXTRAS) {
            if (extra.command == command->name()) {
                out.push_back({std::string(extra.label), std::string(extra.meta)});
            }
        }
        auto below = palette_children(*command, command->name());
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

std::vector<Candidate> palette(const cmd::Command& group, std::string_view query) {
    std::vector<Candidate> entries = palette_entries(group);
    // An empty query, as right after typing "/", lists every entry in palette order.
    if (query.empty()) {
        return entries;
    }
    // Both sides are folded, so matching ignores case. Whole-label prefix matches come first,
    // word-start matches next, each keeping palette order, and anything else is dropped.
    const std::string folded_query = casefold(query);
    std::vector<Candidate> leading, trailing;
    for (Candidate& entry : entries) {
        const std::string folded = casefold(entry.text);
        if (folded.starts_with(folded_query)) {
            leading.push_back(std::move(entry));
        } else if (a_word_begins_with(folded, folded_query)) {
            trailing.push_back(std::move(entry));
        }
    }
    leading.insert(leading.end(), std::make_move_iterator(trailing.begin()),
                   std::make_move_iterator(trailing.end()));
    return leading;
}

}  // namespace detail

}  // namespace tarrow::completion

namespace tarrow::cli {

void commands_cmd(cmd::Context&) {
    using support::json::Json;
    const auto entries = completion::detail::palette_entries(root());
    Json list = Json::array();
    std::vector<ui::Row> rows;
    for (const completion::Candidate& entry : entries) {
        // The same stripped help feeds both the JSON list and the table, so the two outputs agree.
        const std::string help = support::text::strip(entry.meta);
        list.push_back(Json{{"label", entry.text}, {"help", help}});
        rows.push_back({entry.text, help});
    }
    ui::data(Json{{"commands", list}}, "commands");
    // In JSON mode ui::data has already carried the result, so the table is skipped.
    if (ui::is_json()) {
        return;
    }
    ui::print_table(std::to_string(entries.size()) + " command(s)", {"Command", "What it does"},
                    rows);
}

}  // namespace tarrow::cli
