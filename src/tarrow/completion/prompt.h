// The prompt half of completion: the shell's completer and the "/" palette's key bindings,
// on the line editor (src/lineedit). The analysis (completion.h) knows nothing of the
// editor; only this header and the shell's loop include it.
//
// The completer turns the analysis's answers into menu items: palette entries on a palette
// line, path entries at a path position, literal candidates otherwise. It reads the live
// command tree, the project's runtime.json and folders on every request and keeps
// nothing, so the line editor may run it on its worker thread; the project comes from a
// callable asked anew at each request. It never prints and never writes.
//
// A palette entry is marked (CompletionItem::mark == PALETTE_COMPLETION): the Enter
// bindings ask the highlighted item what it is, so nothing remembers whether the palette
// is open. The bindings keep no state between keys and run on the editing thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/cmd.h"
#include "lineedit/completion.h"
#include "lineedit/keymap.h"

namespace tarrow::completion {

// The mark of an item that the palette offers.
inline constexpr int PALETTE_COMPLETION = 0x70616c;

// The 64 characters that narrow an open palette: letters, digits, "-" and "_".
inline constexpr std::string_view PALETTE_KEYS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

// How many characters before the cursor the palette's bindings read at most: a line whose
// cursor stands further in is no palette line (no entry is anywhere near that long).
inline constexpr std::size_t PALETTE_LOOKAHEAD = 256;

// Where the shell's project comes from at each request.
using ProjectSource = std::function<std::optional<std::filesystem::path>()>;

// The shell's completer over `group`, with the project asked of `project` at each request
// (an empty function: no project). It shares the ownership of `group`: a lookup left
// running on a worker thread may read it after everyone else has let go of it.
lineedit::Completer make_completer(std::shared_ptr<const cmd::Group> group,
                                   ProjectSource project = {});

// The palette's key bindings: "/" opens the palette, letters, digits, "-", "_" and
// Backspace narrow or widen it, Enter on a palette entry puts it on the line without
// running it. Added on top of `keys` (the editor's map, usually empty).
lineedit::KeyMap make_palette_key_bindings(lineedit::KeyMap keys = {});

}  // namespace tarrow::completion
