// The completion model: what a completer offers and the state of an open menu.
//
// A completer is asked with the text before the cursor (in a worker thread when the
// terminal driver runs it; see completion_worker.h); it answers with items. Each item says what to
// write (text), how far back from the cursor the span it replaces starts (start: zero or negative,
// counted in characters), one line to show beside it (description), and a mark the program may set
// to recognise its own kinds of item later (a key binding asks the highlighted item what it is).
//
// The editor has no completers of its own (no path completer either): the program passes
// the one that knows its command line, so the prompt offers what that program decided.
//
// An open menu remembers the line as it was when the menu opened. Moving to item n puts
// that line back and writes item n over its span, so moving through the menu never piles
// one item onto another; moving to "nothing" puts the typed line back. The menu belongs
// to the text it was opened on: any other change of the text drops it (the editor
// compares the buffer's version).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineedit {

struct CompletionItem {
    std::string text;         // written over the span it replaces
    int start = 0;            // the span's start, in characters back from the cursor (<= 0)
    std::string description;  // shown beside the text; may be empty
    int mark = 0;             // the program's own tag for the item; 0 for none

    friend bool operator==(const CompletionItem&, const CompletionItem&) = default;
};

// Gives the items for the text before the cursor. It may run in a worker thread and must
// then only read; whatever it throws counts as no items.
using Completer = std::function<std::vector<CompletionItem>(std::string_view text_before_cursor)>;

// An open completion menu.
class CompletionState {
  public:
    const std::vector<CompletionItem>& items() const { return items_; }
    // The highlighted item's index; none while nothing is highlighted.
    std::optional<std::size_t> selected() const { return selected_; }
    // The highlighted item, or null.
    const CompletionItem* current() const { return selected_ ? &items_[*selected_] : nullptr; }

  private:
    friend class Editor;
    std::vector<CompletionItem> items_;
    std::optional<std::size_t> selected_;
    std::u32string original_;  // the line when the menu opened
    std::size_t original_cursor_ = 0;
    std::uint64_t version_ = 0;  // the buffer's version the menu belongs to
};

// The text every item adds after the cursor when each replaces its span, when all the
// items agree on it and each begins with the text of its span (what Tab inserts before it
// opens a menu); empty otherwise.
std::u32string common_completion(const std::vector<CompletionItem>& items,
                                 std::u32string_view before_cursor);

}  // namespace lineedit
