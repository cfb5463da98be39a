// The pushed form made in one pass over a notebook's text against the document path, over any
// bytes: whatever the pass gives, the document path accepts too and gives the same bytes, and
// the first cell it reports is the document's first cell. It may leave a text to the document
// path, but never one the program itself writes: the one-line and file forms of every accepted
// notebook go through it.
#include <string>

#include "fuzz.h"
#include "support/errors.h"
#include "support/json.h"
#include "tarrow/notebook/notebook.h"

namespace {

namespace json = support::json;
using json::Json;
namespace detail = tarrow::notebook::detail;

// The notebook as the document path reads it, when it takes it: an object whose "cells",
// when present, is an array.
std::optional<Json> notebook_of(std::string_view text) {
    try {
        Json doc = json::parse_lenient(text);
        if (!doc.is_object() || (doc.contains("cells") && !doc["cells"].is_array()))
            return std::nullopt;
        return doc;
    } catch (const support::JsonParseError&) {
        return std::nullopt;
    }
}

std::string pushed_by_document(Json doc) {
    Json cells = Json::array({detail::tracker_cell()});
    if (doc.contains("cells"))
        for (const Json& cell : doc["cells"])
            cells.push_back(cell);
    doc["cells"] = std::move(cells);
    return json::dump_file(doc);
}

// The pass agrees with the document path on `text`; returns whether it took the text.
bool agrees(std::string_view text) {
    const auto fast = detail::inject_on_text(text);
    if (!fast)
        return false;
    const auto doc = notebook_of(text);
    FUZZ_CHECK(doc.has_value());
    FUZZ_CHECK(fast->pushed == pushed_by_document(*doc));
    const Json* cells = json::member(*doc, "cells");
    if (!cells || cells->empty()) {
        FUZZ_CHECK(fast->first_cell.empty());
    } else {
        FUZZ_CHECK(!fast->first_cell.empty());
        FUZZ_CHECK(json::parse_strict(fast->first_cell) == cells->front());
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    agrees(text);
    if (const auto doc = notebook_of(text)) {
        FUZZ_CHECK(agrees(json::dump_line(*doc)));
        FUZZ_CHECK(agrees(json::dump_file(*doc)));
    }
    return 0;
}
