// The per-cell report's readers over any pulled file: the progress record and the executed
// notebook either give rows or fail with a ValueError (never another error or a crash); a
// notebook gives at most one row per cell, each preview at most 72 code points and an ellipsis; a progress
// record gives one row per entry.
#include <fstream>
#include <string>

#include "fuzz.h"
#include "support/errors.h"
#include "support/text.h"
#include "tarrow/notebook/notebook.h"

namespace {

namespace notebook = tarrow::notebook;
using support::json::Json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = fuzz::fresh_folder("report");
    const auto path = folder / "pulled.json";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    Json parsed;
    try {
        parsed = notebook::read_pulled_json(path, notebook::MAX_PROGRESS_BYTES);
    } catch (const support::ValueError&) {
        return 0;
    }
    try {
        const auto rows = notebook::progress_as_report(parsed);
        const Json cells = notebook::read_progress(parsed);
        FUZZ_CHECK(cells.is_array());
        FUZZ_CHECK(rows.size() == cells.size());
    } catch (const support::ValueError&) {
    }
    try {
        const auto rows = notebook::parse_executed_notebook(path);
        // A document without cells has no rows.
        const Json* cells = support::json::member(parsed, "cells");
        FUZZ_CHECK(cells ? cells->is_array() && rows.size() <= cells->size() : rows.empty());
        for (const auto& row : rows) {
            FUZZ_CHECK(support::text::is_valid_utf8(row.preview));
            FUZZ_CHECK(fuzz::code_points(row.preview) <= 73);
        }
    } catch (const support::ValueError&) {
    }
    return 0;
}
