// Report rows from the tracker's progress record and from the executed notebook, the
// output preview, and the limits that keep a crafted pulled file an ordinary error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "tarrow/notebook/notebook.h"
#include "testing/sandbox.h"

namespace tarrow::notebook {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// A row as one comparable line: index|exec_count|status|preview.
std::string show(const ReportRow& row) {
    // Index and execution count go through dump, so a missing value shows as null; an entry with
    // no "cell" gives "null|null|running|1.2s".
    return row.index.dump() + "|" + row.exec_count.dump() + "|" + row.status + "|" + row.preview;
}

std::vector<std::string> show(const std::vector<ReportRow>& rows) {
    std::vector<std::string> out;
    for (const ReportRow& row : rows)
        out.push_back(show(row));
    return out;
}

// The cell number serves as both index and count, and elapsed is shown with one decimal and an s:
// 12.34 gives 12.3s, and the string "4.5" is read as 4.5. Entries with no elapsed time and an
// empty or missing status become skipped with no preview.
TEST(ProgressReportTest, RowsFromTheProgressRecord) {
    struct Case {
        const char* record;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {R"({})", {}},
        {R"({"cells": []})", {}},
        {R"({"cells": [{"cell": 1, "elapsed": 12.34, "ts": "10:00:00", "status": "done"},
                       {"cell": 2, "elapsed": 0, "status": "error"},
                       {"cell": 3, "elapsed": "4.5", "status": "done"},
                       {"cell": 4, "status": ""},
                       {"cell": 5, "elapsed": null},
                       {"elapsed": 1.25, "status": "running"}]})",
         {"1|1|done|12.3s", "2|2|error|0.0s", "3|3|done|4.5s", "4|4|skipped|", "5|5|skipped|",
          "null|null|running|1.2s"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(show(progress_as_report(Json::parse(c.record))), c.rows) << c.record;
}

// Each of these is a ValueError: a top level that is no object, cells that are no array, an entry
// that is no object, or an elapsed time that is a non-numeric string or a boolean.
TEST(ProgressReportTest, RecordOfTheWrongShapeIsAnError) {
    for (const char* record :
         {R"([])", R"({"cells": {}})", R"({"cells": [1]})", R"({"cells": [{"elapsed": "soon"}]})",
          R"({"cells": [{"elapsed": true}]})"})
        EXPECT_THROW(progress_as_report(Json::parse(record)), support::ValueError) << record;
}

// The entries come back as stored, unknown keys included; a record without "cells" gives an empty
// array.
TEST(ProgressReportTest, ReadProgressGivesTheEntriesUnchanged) {
    const Json record = Json::parse(R"({"cells": [{"cell": 1, "x": [1]}], "other": 2})");
    EXPECT_EQ(read_progress(record), record["cells"]);
    EXPECT_EQ(read_progress(Json::object()), Json::array());
}

// Rows follow the cells' positions with the tracker at 0, so the code cells give rows 2, 3, 4, 5
// and 7. The tracker, markdown and raw cells give none, and "Code" with a capital letter is not a
// code cell.
TEST(ExecutedNotebookReportTest, OneRowPerCodeCellAtItsPosition) {
    TempDir dir;
    // A byte-order mark in front: read past, as a notebook saved by some editors has one.
    write_file(dir / "nb.ipynb",
               "\xEF\xBB\xBF"
               R"j({"cells": [
      {"cell_type": "code", "source": ["# \u2500\u2500 tarrow cell tracker\n"], "outputs": []},
      {"cell_type": "markdown", "source": "# Title"},
      {"cell_type": "code", "execution_count": null, "outputs": []},
      {"cell_type": "code", "execution_count": 3},
      {"cell_type": "code", "execution_count": null,
       "outputs": [{"output_type": "error", "ename": "ValueError"}]},
      {"cell_type": "code", "execution_count": 5,
       "outputs": [{"output_type": "stream", "text": ["a\n", "b\n", "\n"]},
                   {"output_type": "error", "ename": "KeyError"}]},
      {"cell_type": "raw", "source": "x"},
      {"cell_type": "code", "execution_count": 0,
       "outputs": [{"output_type": "execute_result", "data": {"text/plain": "42"}},
                   {"output_type": "display_data", "data": {"image/png": "iVBOR"}}]},
      {"cell_type": "Code", "execution_count": 9}
    ]})j");
    // A null count with no outputs is skipped, and an error output makes the row error whatever
    // the count. A count of 0 is skipped yet still previewed, and the preview passes over the
    // error to take "b".
    EXPECT_EQ(show(parse_executed_notebook(dir / "nb.ipynb")),
              (std::vector<std::string>{"2|null|skipped|", "3|3|done|", "4|null|error|",
                                        "5|5|error|b", "7|0|skipped|42"}));
}

// Broken JSON, an array at the top level, a cell that is no object, an output that is no object,
// and stream text that is a number all end as support::Error.
TEST(ExecutedNotebookReportTest, UnusableNotebookIsAnError) {
    TempDir dir;
    const char* cases[] = {
        "{\"cells\": [",
        "[]",
        "{\"cells\": [1]}",
        "{\"cells\": [{\"cell_type\": \"code\", \"outputs\": [\"x\"]}]}",
        ("{\"cells\": [{\"cell_type\": \"code\", \"outputs\": "
         "[{\"output_type\": \"stream\", \"text\": 7}]}]}"),
    };
    for (const char* text : cases) {
        write_file(dir / "nb.ipynb", text);
        EXPECT_THROW(parse_executed_notebook(dir / "nb.ipynb"), support::Error) << text;
    }
    // A missing file and a directory each give their own error type.
    EXPECT_THROW(parse_executed_notebook(dir / "missing.ipynb"), support::OsError);
    EXPECT_THROW(parse_executed_notebook(dir.path()), support::files::NotRegularFile);
}

// Crafted pulled files end as ordinary errors: nesting past the parser's limit, and a
// file past the size limit (refused before it is read).
TEST(ExecutedNotebookReportTest, DeepOrHugeFilesAreOrdinaryErrors) {
    TempDir dir;
    // 200000 open brackets must end as a parse error like any other malformed text.
    write_file(dir / "deep.ipynb", "{\"cells\": " + std::string(200000, '[') + "]}");
    EXPECT_THROW(parse_executed_notebook(dir / "deep.ipynb"), support::JsonParseError);

    write_file(dir / "huge.ipynb", "{}");
    // resize_file puts the file one byte over the limit without writing any content, so the
    // refusal rests on the size alone.
    fs::resize_file(dir / "huge.ipynb", MAX_NOTEBOOK_BYTES + 1);
    EXPECT_THROW(parse_executed_notebook(dir / "huge.ipynb"), support::ValueError);

    write_file(dir / "progress.json", "{\"cells\": []}");
    // The text is 13 bytes: a limit of 5 refuses it and a limit of exactly 13 accepts it, so the
    // limit is inclusive.
    EXPECT_THROW(read_pulled_json(dir / "progress.json", 5), support::ValueError);
    EXPECT_EQ(read_pulled_json(dir / "progress.json", 13), Json::parse("{\"cells\": []}"));
}

TEST(OutputPreviewTest, LastNonBlankLineOfTheLastOutputWithText) {
    // l72 is exactly the default limit of 72 characters; e73 is 73 two-byte "é", so cutting after
    // 72 code points keeps 144 bytes.
    const std::string l72(72, 'x');
    const std::string e73 = [] {
        std::string s;
        for (int i = 0; i < 73; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    struct Case {
        std::string name;
        Json outputs;
        std::string preview;
    };
    // Line ends include \r\n, \r and U+2028. Whitespace-only outputs, error outputs and outputs
    // without text/plain are passed over, and blanks are trimmed only at the ends of the chosen
    // line.
    const Case cases[] = {
        {"no outputs", Json::array(), ""},
        {"72 characters kept whole", Json::array({{{"output_type", "stream"}, {"text", l72}}}),
         l72},
        {"73 characters cut", Json::array({{{"output_type", "stream"}, {"text", l72 + "y\n"}}}),
         l72 + "…"},
        {"code points, not bytes", Json::array({{{"output_type", "stream"}, {"text", e73}}}),
         e73.substr(0, 144) + "…"},
        {"outer blanks go, inner stay",
         Json::array({{{"output_type", "stream"}, {"text", "first\n   loss  0.5 \t\n  \n"}}}),
         "loss  0.5"},
        {"every kind of line end",
         Json::array({{{"output_type", "stream"}, {"text", "a\r\nb\rc\u2028d"}}}), "d"},
        {"whitespace-only output skipped",
         Json::array({{{"output_type", "execute_result"}, {"data", {{"text/plain", "7"}}}},
                      {{"output_type", "stream"}, {"text", Json::array({" ", "\n"})}}}),
         "7"},
        {"error output carries no text",
         Json::array({{{"output_type", "stream"}, {"text", "before"}},
                      {{"output_type", "error"}, {"evalue", "boom"}}}),
         "before"},
        {"image without text skipped",
         Json::array({{{"output_type", "display_data"}, {"data", {{"text/plain", "<Figure>"}}}},
                      {{"output_type", "display_data"}, {"data", {{"image/png", "AA"}}}},
                      {{"output_type", "display_data"}}}),
         "<Figure>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::output_preview(c.outputs), c.preview) << c.name;
    // A second argument sets the limit: three characters are kept, then the ellipsis.
    EXPECT_EQ(
        detail::output_preview(Json::array({{{"output_type", "stream"}, {"text", "abcdef"}}}), 3),
        "abc…");
    // A text/plain value that is no string is a ValueError, not an empty preview.
    EXPECT_THROW(detail::output_preview(Json::array(
                     {{{"output_type", "execute_result"}, {"data", {{"text/plain", 1}}}}})),
                 support::ValueError);
}

}  // namespace
}  // namespace tarrow::notebook
