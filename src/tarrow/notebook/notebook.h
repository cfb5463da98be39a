// The folder notebook/ is this module: notebook files (files.cpp), the tracker cell
// (tracker.cpp), the pushed form written straight from a notebook's text (pushed.cpp) and
// the report rows (report.cpp).
//
// The user's notebook around a run: the tracker cell and the per-cell report rows.
//
// Owns three things. First, byte-exact notebook files: a read that returns the stored
// text untouched (line ends, byte-order mark, final line end) and an atomic write that
// never leaves an empty or half-written notebook (a sibling temporary file, synced, then
// renamed over the real file, so a symlink keeps pointing at its file). A file with
// several hard links is rewritten in place instead, since a rename would cut it off from
// its other names; a failed write puts the old bytes back, and the undo record below
// covers a crash in the middle. Second, the tracker cell: the Python source that records each
// cell's progress inside the Kaggle kernel, its injection at the top of the notebook for a push,
// and the byte-exact restore afterwards. Third, the report rows, built from the tracker's
// progress file or from the executed notebook.
//
// Safety of the user's file: before the injected copy is written, an undo record is saved
// in the configuration folder (owner-only), keyed by the notebook's real path: the original
// bytes as they are beside a small record naming them, with a digest of the injected bytes
// and the original's times. The original is most often the user's own file under a second
// name, which the restore puts back as it is; else a copy (mode 0600). The restore removes
// both. A run killed in between
// leaves them behind; the next injection (or recover_interrupted) puts the user's bytes
// back first. A record that cannot be saved (a read-only configuration folder) costs one
// warning and only that protection: the restore after the push still runs. A restore never
// overwrites a save the user made meanwhile: it keeps their file and writes the original
// beside it as "<notebook>.tarrow-orig". A restore that puts the original bytes back puts
// back their modification time too, so an open editor sees no change on disk.
//
// Reads of the notebook never wait: a FIFO or device where the notebook should be is
// refused before anything is read, so no read runs where Ctrl-C is held back and hangs.
//
// It prints only the notices of those rescues and of an undo record it cannot use
// (ui::info, ui::warn); the report itself is printed by cli_runs. Everything runs on the calling
// thread and takes no lock: another program writing the same notebook at the same moment is not
// coordinated with beyond the atomic replace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tarrow::notebook {

namespace fs = std::filesystem;
using support::json::Json;

// ---- tracker injection and restore -------------------------------------------------------

// A file's access and modification times.
struct FileTimes {
    timespec accessed{};
    timespec modified{};
};

// What inject_tracker changed, for restore_notebook to undo.
struct UndoRecord {
    std::string original;            // the file's exact bytes before the injection
    std::string injected_sha256;     // digest (hex) of the exact bytes written for the push
    std::optional<FileTimes> times;  // the original's times, put back with its bytes
    std::string injected;            // the exact bytes written for the push, while this run
                                     // holds them ("" in a record read back from disk)
};

// What restore_notebook found and did.
enum class RestoreOutcome {
    unchanged,        // the file already held the original bytes; nothing written
    restored,         // the original bytes were written back (the file held the pushed copy,
                      // or was gone)
    kept_users_file,  // the user changed the file meanwhile: kept, original saved beside it
};

// Puts the tracker cell at the top of the notebook and writes the file in the pushed form
// (2-space JSON, ASCII, LF, no final line end). Returns nullopt, writing nothing, when the
// first cell already is a tracker cell. A leftover undo record of an interrupted run is
// dealt with first (recover_interrupted). The read runs with Ctrl-C live; the record and
// the write hold it back until both are done. Throws support::OsError, support::Utf8Error,
// support::JsonParseError or support::ValueError (not a regular file, not a notebook
// object, "cells" not an array); the file is then untouched.
std::optional<UndoRecord> inject_tracker(const fs::path& notebook_path);

// Checks that `text`, read from `path`, is a notebook the tracker can work on: UTF-8 JSON
// (a byte-order mark allowed) holding an object whose "cells", when present, is a list.
// Throws support::Utf8Error, support::JsonParseError or support::ValueError naming the file.
void check_notebook(const fs::path& path, const std::string& text);

// Undoes inject_tracker: writes the original bytes back when the file holds the pushed
// copy or is gone, leaves a file that already holds them untouched, and keeps a file the
// user changed meanwhile (with a warning and the original beside it). Removes the saved
// undo record once done. Throws support::OsError when the write fails; the file and the
// saved record are then left as they were. The warning comes after all of it: when it cannot
// be printed (support::WriteError), the notebook is settled and the record gone all the same.
RestoreOutcome restore_notebook(const fs::path& notebook_path, const UndoRecord& undo);

// Deals with an undo record left by a run that ended between injection and restore: puts
// the original back when the file still holds the injected copy (or is gone), otherwise
// keeps the user's file and saves the original beside it; says what it did and removes
// the record. Returns true when a record was found. Throws support::OsError when a write
// fails (the record then stays for the next attempt). First removes the temporary files
// that killed runs left among the saved records.
bool recover_interrupted(const fs::path& notebook_path);

// Removes a tracker cell standing first in the notebook and writes the notebook in the
// pushed form; false, writing nothing, when the first cell is not a tracker cell. For a
// notebook that already carries a tracker; right after a push, use restore_notebook.
bool remove_tracker(const fs::path& notebook_path);

// ---- report rows -------------------------------------------------------------------------

// The largest executed notebook and progress file the report reads; larger ones are a
// support::ValueError like any other unusable file.
inline constexpr std::uintmax_t MAX_NOTEBOOK_BYTES = 256u << 20;
inline constexpr std::uintmax_t MAX_PROGRESS_BYTES = 16u << 20;

// One line of the cell report.
struct ReportRow {
    Json index;           // tracker: the entry's "cell"; notebook: the cell's position from 0
    Json exec_count;      // tracker: the entry's "cell"; notebook: "execution_count" as stored
    std::string status;   // "done", "error", "skipped", or a tracker's own word
    std::string preview;  // tracker: elapsed time ("12.3s"); notebook: last output line
};

// Reads a pulled JSON file of at most `max_bytes`: UTF-8, a leading byte-order mark
// skipped, nesting limited to support::json::MAX_DEPTH. Throws support::OsError,
// support::Utf8Error, support::JsonParseError or support::ValueError (too large).
Json read_pulled_json(const fs::path& path, std::uintmax_t max_bytes);

// One row per entry of a parsed progress record, in its order. Throws support::ValueError
// for a record or entry that is not an object, or an "elapsed" that is no number.
std::vector<ReportRow> progress_as_report(const Json& data);

// One row per code cell of the executed notebook that is not a tracker cell, in notebook
// order. Throws as read_pulled_json (limit MAX_NOTEBOOK_BYTES) and support::ValueError
// for a document of the wrong shape.
std::vector<ReportRow> parse_executed_notebook(const fs::path& notebook_path);

// The "cells" array of a parsed progress record, unchanged; an empty array when absent.
Json read_progress(const Json& data);

// ---- internals shared with the tests ------------------------------------------------------

namespace detail {

// The tracker cell's source with its four placeholders: $marker, $progress_file, $ready
// and $app. The cell writes its progress file in KERNEL_WORKING_DIR.
extern const std::string_view TRACKER_TEMPLATE;
inline constexpr std::string_view KERNEL_WORKING_DIR = "/kaggle/working/";
// The template filled with the program's identity; what a pushed notebook carries.
const std::string& tracker_source();
// The prefixes that identify a tracker cell: the current marker, then the legacy ones.
const std::vector<std::string_view>& tracker_markers();

// The file's whole text, exactly as stored; throws support::OsError, support::Utf8Error or
// support::files::NotRegularFile (never waits on a FIFO).
std::string read_exact(const fs::path& path);
// Replaces the file's content with `text` atomically (see the module comment); a new
// file gets mode 0600, an existing one keeps its mode. `copy_from` names a file that most
// likely holds `text` already: when it does, and shares the file system and the target's
// owner and mode, it is put in place itself (support::files::link_atomic), else its bytes
// are copied. A file with more links than `own_links` (the names this program gave it) is
// rewritten in place, so the user's other names keep it. Throws support::OsError with the
// target left as it was and no temporary file behind.
void write_exact(const fs::path& path, std::string_view text, const fs::path& copy_from = {},
                 nlink_t own_links = 0);
// A cell's "source" as one string (an array of lines joined); "" when absent. Throws
// support::ValueError for any other kind of value.
std::string src_str(const Json& cell);
// True when the cell's source begins with one of the tracker markers.
bool has_tracker(const Json& cell);
// The tracker cell as a notebook stores it.
Json tracker_cell();
// The pushed form of a notebook made from its text alone, and its first cell before the
// injection (its text as stored; empty when "cells" was empty or absent), to be checked
// for a tracker.
struct TextInjection {
    std::string pushed;
    std::string_view first_cell;
};
// The pushed form of the notebook `text` (support::json::dump_file of the notebook with the
// tracker cell first in "cells"), made in one pass without a document. nullopt for a text it
// is not sure of (not valid JSON, a byte-order mark, a repeated key, no object, "cells" no
// array, ...): the document path then decides, and for every text it accepts it gives the
// same bytes as this pass.
std::optional<TextInjection> inject_on_text(std::string_view text);
// The last non-blank line of the last output that carries text, cut to `max_len` code
// points and "…". Throws support::ValueError for a text that is no string or array.
std::string output_preview(const Json& outputs, std::size_t max_len = 72);
// Where the undo record of a notebook (given by its real path) is saved, the file of
// original bytes beside it, and saving and dropping both. save_undo throws
// support::OsError with nothing left behind; it returns true when the saved original is the
// notebook's own file under a second name (a notebook with no other link, on the same file
// system), which the notebook's next write must then replace, never rewrite in place.
fs::path undo_record_path(const fs::path& real_notebook_path);
fs::path undo_original_path(const fs::path& real_notebook_path);
bool save_undo(const fs::path& real_notebook_path, const UndoRecord& undo);
void drop_saved_undo(const fs::path& real_notebook_path);
// Appended to the notebook's name for the original kept beside a file the user changed
// ("-2", "-3", ... follow when that name holds something else already).
inline constexpr std::string_view KEPT_ORIGINAL_SUFFIX = ".tarrow-orig";

}  // namespace detail

}  // namespace tarrow::notebook
