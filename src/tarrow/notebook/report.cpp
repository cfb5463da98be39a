// Report rows: from the tracker's progress record, or from the executed notebook.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/runtime.h"

namespace tarrow::notebook {

namespace json = support::json;
namespace text = support::text;
using support::ValueError;

namespace {

// A member of an object, or `fallback` when absent.
const Json& get_or(const Json& object, std::string_view key, const Json& fallback) {
    auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

// get_or hands back a reference, so its fallbacks are these file-level constants; a temporary
// passed as the fallback would be destroyed before the caller used the result.
const Json NULL_VALUE = nullptr;
const Json EMPTY_TEXT = "";
const Json EMPTY_LIST = Json::array();

// The seconds of an "elapsed" value, a number or a text holding one.
double seconds_of(const Json& elapsed) {
    if (elapsed.is_number())
        return elapsed.get<double>();
    if (elapsed.is_string()) {
        const std::string digits = text::strip(elapsed.get_ref<const std::string&>());
        char* end = nullptr;
        // Stripped text must be consumed whole by strtod: " 12.5 " gives 12.5, while "12s" stops
        // at 's' and, like an empty text, falls through to the error.
        double value = digits.empty() ? 0.0 : std::strtod(digits.c_str(), &end);
        if (!digits.empty() && end == digits.c_str() + digits.size())
            return value;
    }
    throw ValueError("A progress entry's \"elapsed\" is not a number.");
}

// A text stored as one string or as an array of strings.
std::string joined_text(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (!value.is_array())
        throw ValueError("An output's text is neither text nor a list of lines.");
    // Parts are joined with nothing between them, so line breaks come only from the strings
    // themselves.
    std::string out;
    for (const Json& part : value) {
        if (!part.is_string())
            throw ValueError("An output's text holds a line that is not text.");
        out += part.get_ref<const std::string&>();
    }
    return out;
}

const Json& array_member(const Json& object, std::string_view key, std::string_view what) {
    // An absent key counts as an empty list; a present member of any other type is refused, with
    // `what` naming it in the message.
    const Json& value = get_or(object, key, EMPTY_LIST);
    if (!value.is_array())
        throw ValueError(std::string(what) + " is not a list.");
    return value;
}

}  // namespace

Json read_pulled_json(const fs::path& path, std::uintmax_t max_bytes) {
    struct stat st;
    // The size limit applies only to a regular file that stat can read; anything else goes
    // straight to read_strict, which reports its own problems.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        throw ValueError(path.string() + " is larger than " + std::to_string(max_bytes) +
                         " bytes.");
    return json::read_strict(path, path.string(), /*lenient=*/true);
}

Json read_progress(const Json& data) {
    // No type check here: a "cells" of any type is returned as it stands, and a missing one
    // becomes an empty list.
    return get_or(data, "cells", EMPTY_LIST);
}

std::vector<ReportRow> progress_as_report(const Json& data) {
    if (!data.is_object())
        throw ValueError("The progress record is not a JSON object.");
    std::vector<ReportRow> rows;
    const Json& entries = array_member(data, "cells", "The progress record's \"cells\"");
    for (const Json& entry : entries) {
        if (!entry.is_object())
            throw ValueError("A progress entry is not a JSON object.");
        ReportRow row;
        // The tracker numbers entries from 1, and that same number fills both the index and the
        // execution count.
        row.index = get_or(entry, "cell", NULL_VALUE);
        row.exec_count = row.index;
        const Json& status = get_or(entry, "status", NULL_VALUE);
        // A status that runtime::is_on rejects reads "skipped"; a text is kept as it is, and any
        // other value is shown as its compact JSON.
        row.status = !runtime::is_on(status) ? "skipped"
                     : status.is_string()    ? status.get<std::string>()
                                             : json::dump_line(status);
        const Json& elapsed = get_or(entry, "elapsed", NULL_VALUE);
        if (!elapsed.is_null()) {
            char buf[64];
            // A progress row's preview holds the elapsed time to one decimal, for example 12
            // becomes "12.0s".
            std::snprintf(buf, sizeof buf, "%.1fs", seconds_of(elapsed));
            row.preview = buf;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ReportRow> parse_executed_notebook(const fs::path& notebook_path) {
    const Json nb = read_pulled_json(notebook_path, MAX_NOTEBOOK_BYTES);
    if (!nb.is_object())
        throw ValueError("The notebook " + notebook_path.string() + " is not a JSON object.");
    std::vector<ReportRow> rows;
    const Json& cells = array_member(nb, "cells", "The notebook's \"cells\"");
    // `i` counts every cell, including skipped and tracker cells, so a row's index is the cell's
    // position in the whole notebook.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Json& cell = cells[i];
        if (!cell.is_object())
            throw ValueError("A notebook cell is not a JSON object.");
        const Json& type = get_or(cell, "cell_type", NULL_VALUE);
        if (type != "code" || detail::has_tracker(cell))
            continue;
        const Json& outputs = array_member(cell, "outputs", "A cell's \"outputs\"");
        bool has_error = false;
        for (const Json& output : outputs) {
            if (!output.is_object())
                throw ValueError("A cell output is not a JSON object.");
            // A single "error" output anywhere in the cell is enough to mark the row as an error.
            has_error = has_error || get_or(output, "output_type", NULL_VALUE) == "error";
        }
        ReportRow row;
        row.index = i;
        row.exec_count = get_or(cell, "execution_count", NULL_VALUE);
        // An error takes precedence over the execution count; without one, the count decides
        // between done and skipped.
        row.status = has_error ? "error" : runtime::is_on(row.exec_count) ? "done" : "skipped";
        row.preview = detail::output_preview(outputs);
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace detail {

std::string output_preview(const Json& outputs, std::size_t max_len) {
    // Outputs are walked from last to first, and the first one whose text is not blank supplies
    // the preview.
    for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
        const Json& output = *it;
        if (!output.is_object())
            throw ValueError("A cell output is not a JSON object.");
        // A missing output_type defaults to empty text, which matches no branch and leaves the
        // body empty.
        const Json& type = get_or(output, "output_type", EMPTY_TEXT);
        std::string body;
        if (type == "stream") {
            body = joined_text(get_or(output, "text", EMPTY_TEXT));
        } else if (type == "execute_result" || type == "display_data") {
            const Json& data = get_or(output, "data", NULL_VALUE);
            if (!data.is_null()) {
                if (!data.is_object())
                    throw ValueError("An output's \"data\" is not a JSON object.");
                body = joined_text(get_or(data, "text/plain", EMPTY_TEXT));
            }
        }
        const std::string stripped = text::strip(body);
        if (stripped.empty())
            continue;
        std::string last;
        // Only the last non-blank line of that body is kept, stripped.
        for (const std::string& line : text::split_lines(stripped))
            if (!text::strip(line).empty())
                last = text::strip(line);
        const std::u32string points = text::decode(last);
        // Length is counted in code points rather than bytes, so a multi-byte character is never
        // cut; with max_len 5, "abcdefg" becomes "abcde…".
        if (points.size() <= max_len)
            return last;
        return text::encode(std::u32string_view(points).substr(0, max_len)) + "…";
    }
    // Returns empty text when there are no outputs or none of them holds visible text.
    return "";
}

}  // namespace detail

}  // namespace tarrow::notebook
