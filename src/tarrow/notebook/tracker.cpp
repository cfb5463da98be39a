// The tracker cell: its Python source, recognising it, and putting it into a notebook.
#include <sys/stat.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include "support/errors.h"
#include "support/files.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"

namespace tarrow::notebook {

namespace files = support::files;
namespace json = support::json;

namespace detail {

// Runs first in the Kaggle kernel. IPython reports the execution of this very cell to the
// hooks it has just registered; that one is skipped, so the entries are the notebook's own
// cells, counted from 1. After every later execution it appends an
// entry and rewrites the whole progress file (compact JSON, which Python's json.dumps
// writes by default); when the execution raised, the last entry turns to "error". A write
// that fails (no /kaggle/working outside Kaggle) is ignored so the notebook never notices.
// Outside IPython, get_ipython is undefined and the cell prints the skip line instead.
// Placeholders are a dollar sign and a name, because the Python is full of braces.
const std::string_view TRACKER_TEMPLATE =
    R"py($marker (auto-injected — do not remove) ──
import json as _tw_json, pathlib as _tw_path, time as _tw_time
_TW_LOG = _tw_path.Path("/kaggle/working/$progress_file")
_tw_st = {"n": 0, "log": [], "t0": _tw_time.time(), "own": True}

def _tw_post_exec():
    if _tw_st.pop("own", False): return
    _tw_st["n"] += 1
    _tw_st["log"].append({"cell": _tw_st["n"],
                          "elapsed": round(_tw_time.time() - _tw_st["t0"], 1),
                          "ts": _tw_time.strftime("%H:%M:%S"),
                          "status": "done"})
    try:
        _TW_LOG.write_text(_tw_json.dumps({"cells": _tw_st["log"]}))
    except Exception:
        pass

def _tw_err_hook(result):
    if _tw_st["log"] and getattr(result, "error_in_exec", None):
        _tw_st["log"][-1]["status"] = "error"
        try: _TW_LOG.write_text(_tw_json.dumps({"cells": _tw_st["log"]}))
        except Exception: pass

try:
    _tw_ip = get_ipython()
    _tw_ip.events.register("post_execute", _tw_post_exec)
    _tw_ip.events.register("post_run_cell", _tw_err_hook)
    print("$ready  " + _tw_time.strftime("%H:%M:%S"))
except Exception as _tw_e:
    print("[$app] tracker skipped: " + str(_tw_e))
# ── end $app tracker ──
)py";

namespace {

// The template with every "$name" replaced by its value; a name without a value is a
// mistake in the template itself.
std::string fill(std::string_view tpl,
                 const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    const auto is_name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    std::string out;
    std::size_t i = 0;
    while (i < tpl.size()) {
        if (tpl[i] != '$') {
            out.push_back(tpl[i++]);
            continue;
        }
        std::size_t end = i + 1;
        while (end < tpl.size() && is_name_char(tpl[end]))
            ++end;
        std::string_view name = tpl.substr(i + 1, end - i - 1);
        bool found = false;
        for (const auto& [key, value] : values) {
            if (key == name) {
                out += value;
                found = true;
            }
        }
        if (!found)
            throw std::logic_error("tracker template: unknown placeholder $" + std::string(name));
        i = end;
    }
    return out;
}

}  // namespace

const std::string& tracker_source() {
    static const std::string source =
        fill(TRACKER_TEMPLATE, {
                                   {"marker", identity::TRACKER_MARKER},
                                   {"progress_file", identity::PROGRESS_FILE},
                                   {"ready", identity::TRACKER_READY_PREFIX},
                                   {"app", identity::APP_NAME},
                               });
    return source;
}

const std::vector<std::string_view>& tracker_markers() {
    static const std::vector<std::string_view> markers = [] {
        std::vector<std::string_view> all{identity::TRACKER_MARKER};
        all.insert(all.end(), identity::LEGACY_TRACKER_MARKERS.begin(),
                   identity::LEGACY_TRACKER_MARKERS.end());
        return all;
    }();
    return markers;
}

std::string src_str(const Json& cell) {
    if (!cell.is_object())
        throw support::ValueError("A notebook cell is not a JSON object.");
    auto it = cell.find("source");
    if (it == cell.end())
        return "";
    if (it->is_string())
        return it->get<std::string>();
    if (!it->is_array())
        throw support::ValueError("A notebook cell's source is neither text nor a list of lines.");
    std::string joined;
    for (const Json& line : *it) {
        if (!line.is_string())
            throw support::ValueError("A notebook cell's source holds a line that is not text.");
        joined += line.get_ref<const std::string&>();
    }
    return joined;
}

bool has_tracker(const Json& cell) {
    const std::string source = src_str(cell);
    for (std::string_view marker : tracker_markers())
        if (support::text::starts_with(source, marker))
            return true;
    return false;
}

Json tracker_cell() {
    Json cell = Json::object();
    cell["cell_type"] = "code";
    cell["execution_count"] = nullptr;
    cell["metadata"] = Json{{"tags", Json::array({std::string(identity::TRACKER_TAG)})}};
    cell["outputs"] = Json::array();
    cell["source"] = tracker_source();
    return cell;
}

}  // namespace detail

namespace {

// The notebook document and its cells, checked for the shape every change needs.
struct Parsed {
    Json document;
    Json cells;
};

Parsed parse_notebook(const fs::path& path, const std::string& text) {
    // A byte-order mark is no reason to fail a run: it is skipped here, and the restore
    // writes the stored bytes back, mark included.
    Parsed parsed{Json(), Json::array()};
    try {
        parsed.document = json::parse_lenient(text);
    } catch (const support::JsonParseError& e) {
        throw support::JsonParseError("The notebook " + path.string() + " is not valid JSON: " +
                                      e.what());
    }
    if (!parsed.document.is_object())
        throw support::ValueError("The notebook " + path.string() + " is not a JSON object.");
    if (auto it = parsed.document.find("cells"); it != parsed.document.end())
        parsed.cells = *it;
    if (!parsed.cells.is_array())
        throw support::ValueError("The \"cells\" of the notebook " + path.string() +
                                  " are not a list.");
    return parsed;
}

}  // namespace

void check_notebook(const fs::path& path, const std::string& text) {
    support::text::require_utf8(text);
    parse_notebook(path, text);
}

std::optional<UndoRecord> inject_tracker(const fs::path& notebook_path) {
    recover_interrupted(notebook_path);
    const fs::path real = files::resolve(notebook_path);
    // Read with Ctrl-C live: the read never waits (a FIFO is refused), and nothing has
    // changed yet that would need undoing.
    UndoRecord undo;
    undo.original = detail::read_exact(real);
    if (struct stat st{}; ::stat(real.c_str(), &st) == 0)
        undo.times = FileTimes{st.st_atim, st.st_mtim};
    std::string injected;
    if (std::optional<detail::TextInjection> fast = detail::inject_on_text(undo.original)) {
        // The usual notebook: the pushed form straight from the text, and only the first
        // cell parsed, to see whether it already is the tracker.
        if (!fast->first_cell.empty() &&
            detail::has_tracker(json::parse_strict(fast->first_cell)))
            return std::nullopt;
        injected = std::move(fast->pushed);
    } else {
        // Anything unusual goes through the document, which also gives the errors.
        Parsed nb = parse_notebook(notebook_path, undo.original);
        if (!nb.cells.empty() && detail::has_tracker(nb.cells.front()))
            return std::nullopt;
        Json cells = Json::array({detail::tracker_cell()});
        for (Json& cell : nb.cells)
            cells.push_back(std::move(cell));
        // An existing "cells" keeps its place among the keys; a new one goes last.
        nb.document["cells"] = std::move(cells);
        injected = json::dump_file(nb.document);
    }
    undo.injected_sha256 = api::sha256_hex(injected);

    // The record and the pushed copy go together: Ctrl-C waits until both are written.
    support::interrupt::Defer defer;
    // The record reaches the disk before the user's file changes, so a run killed from
    // here on can still be undone by the next one. Without it the run goes on: the
    // restore after the push does not need it.
    bool saved = false;
    bool linked = false;  // the saved original is the notebook's file under a second name
    try {
        linked = detail::save_undo(real, undo);
        saved = true;
    } catch (const std::exception& e) {
        ui::warn("Could not save the undo record of " + notebook_path.string() + " (" + e.what() +
                 "); the notebook is still put back after the push, but not if this run is "
                 "killed before then.");
    }
    try {
        detail::write_exact(real, injected, {}, linked ? 1 : 0);
    } catch (...) {
        if (saved)
            detail::drop_saved_undo(real);
        throw;
    }
    undo.injected = std::move(injected);
    return undo;
}

bool remove_tracker(const fs::path& notebook_path) {
    Parsed nb = parse_notebook(notebook_path, detail::read_exact(notebook_path));
    if (nb.cells.empty() || !detail::has_tracker(nb.cells.front()))
        return false;
    nb.cells.erase(nb.cells.begin());
    nb.document["cells"] = std::move(nb.cells);
    detail::write_exact(notebook_path, json::dump_file(nb.document));
    return true;
}

}  // namespace tarrow::notebook
