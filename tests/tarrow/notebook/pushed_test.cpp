// The pushed form made from the notebook's text in one pass: it gives the very bytes of the
// document path for every notebook it takes, leaves everything unusual to that path, and a
// notebook pushed through it still comes back byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/errors.h"
#include "support/json.h"
#include "tarrow/api/api.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/identity.h"
#include "tarrow/testing/notebook_fixture.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace tarrow::notebook {
namespace {

namespace json = support::json;
using notebook_testing::names_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The document path's pushed form: the whole notebook parsed, the tracker put first, the
// document written in the file form.
std::string through_document(const std::string& text) {
    // Lenient parsing is what lets the document path take the unusual but valid texts below, such
    // as a leading byte-order mark or a repeated key.
    Json doc = json::parse_lenient(text);
    // The tracker goes in front and the stored cells follow in their order; with no "cells" key
    // the array holds the tracker alone, and the assignment below adds the key.
    Json cells = Json::array({detail::tracker_cell()});
    if (auto it = doc.find("cells"); it != doc.end())
        for (const Json& cell : *it)
            cells.push_back(cell);
    doc["cells"] = std::move(cells);
    // Every comparison in this file is against these serialised bytes, so the one pass must match
    // the document writer's layout exactly, not merely give an equal JSON value.
    return json::dump_file(doc);
}

// One stored notebook: name labels the failure trace, text is the file's exact bytes, and
// first_cell is the first element of "cells" cut from those bytes unchanged, spacing and escapes
// included.
struct Form {
    const char* name;
    std::string text;
    std::string first_cell;  // as stored; "" when there is none
};

// Valid notebooks in odd but ordinary forms; the one pass takes each of them.
const Form FORMS[] = {
    {"crlf and 4-space indentation",
     "{\r\n    \"cells\": [\r\n        {\r\n            \"cell_type\": \"code\",\r\n"
     "            \"source\": [\"print(1)\\n\", \"x\"]\r\n        }\r\n    ],\r\n"
     "    \"nbformat\": 4\r\n}\r\n",
     "{\r\n            \"cell_type\": \"code\",\r\n            \"source\": [\"print(1)\\n\", "
     "\"x\"]\r\n        }"},
    {"tabs", "{\n\t\"cells\": [\n\t\t{\"source\": \"a\\tb\"}\n\t],\n\t\"metadata\": {}\n}\n",
     "{\"source\": \"a\\tb\"}"},
    {"no indentation", "{\"cells\":[{\"source\":[]},{}],\"nbformat\":4,\"nbformat_minor\":5}",
     "{\"source\":[]}"},
    {"escaped key", "{\"\\u0063ells\": [{\"s\\u006furce\": \"x\"}], \"k\\\"ey\": 1}",
     "{\"s\\u006furce\": \"x\"}"},
    {"empty cells", "{\"metadata\": {}, \"cells\": [  ], \"nbformat\": 4}", ""},
    {"cells not the first key",
     "{\"metadata\": {\"kernelspec\": {\"name\": \"python3\"}}, \"cells\": [{}, 2]}", "{}"},
    {"cells key nested before the real one",
     "{\"metadata\": {\"cells\": [\"not these\"], \"x\": {\"cells\": {}}}, \"cells\": "
     "[{\"cell_type\": \"markdown\"}]}",
     "{\"cell_type\": \"markdown\"}"},
    {"no cells key", "{\"nbformat\": 4, \"metadata\": {\"k\": 1.5}}\n", ""},
    {"empty object", " {} ", ""},
    {"non-ascii and escapes",
     "{\"cells\": [{\"source\": \"caf\xC3\xA9 \xF0\x9F\x98\x80 \\u00e9\\uD83D\\uDE00 \\/ "
     "\\u0000\\u001F\\u007f \x7F \\b\\f\\n\\r\\t\\\"\\\\\"}], \"caf\xC3\xA9\": \"\\u0041\"}",
     "{\"source\": \"caf\xC3\xA9 \xF0\x9F\x98\x80 \\u00e9\\uD83D\\uDE00 \\/ "
     "\\u0000\\u001F\\u007f \x7F \\b\\f\\n\\r\\t\\\"\\\\\"}"},
    {"numbers",
     "{\"cells\": [{}, 0, -0, 7, -12, 1.5, 1.50, 1e5, 1E-7, -0.0, 2.5e+3, 123456789012345678, "
     "12345678901234567890, -9223372036854775808, 1234567890123456789012345, 0.1]}",
     "{}"},
    {"numbers inside cells and metadata",
     "{\"metadata\": {\"a\": 1.50, \"b\": [1e5, -0, 123456789012345678901234567890, 0.1]}, "
     "\"cells\": [{\"execution_count\": 1.0E0, \"outputs\": [{\"data\": [2.50e-3]}]}]}",
     "{\"execution_count\": 1.0E0, \"outputs\": [{\"data\": [2.50e-3]}]}"},
    {"literals and empty containers",
     "{\"cells\": [{ }, true, false, null, {}, [], [[]], {\"a\": {}}], \"m\": [ ]}", "{ }"},
    {"same key in different objects",
     "{\"a\": {\"k\": 1}, \"b\": {\"k\": 2}, \"cells\": [{\"k\": 1}, {\"k\": 2}]}",
     "{\"k\": 1}"},
};

// Every form must be taken by the one pass, and its pushed text must equal, byte for byte, what
// the document path gives for the same input.
TEST(NotebookPushedFormTest, OnePassGivesTheDocumentPathsBytes) {
    for (const Form& form : FORMS) {
        SCOPED_TRACE(form.name);
        // An empty result means the one pass declined the text, which alone fails the case here.
        const auto fast = detail::inject_on_text(form.text);
        ASSERT_TRUE(fast);
        EXPECT_EQ(fast->pushed, through_document(form.text));
        // The first cell is compared as stored, so "{ }" keeps its inner space and the crlf form
        // keeps its line ends and indentation; a notebook with no cells gives the empty string.
        EXPECT_EQ(fast->first_cell, form.first_cell);
    }
}

// Texts the one pass is not sure of; the document path takes the valid ones and refuses
// the rest.
TEST(NotebookPushedFormTest, UnusualTextsAreLeftToTheDocumentPath) {
    // The value of "m" opens json::MAX_DEPTH arrays inside the top-level object, which the table
    // below marks as refused by the document path.
    std::string deep = "{\"cells\": [], \"m\": ";
    for (int i = 0; i < json::MAX_DEPTH; ++i)
        deep += "[";
    for (int i = 0; i < json::MAX_DEPTH; ++i)
        deep += "]";
    deep += "}";
    const struct {
        const char* name;
        std::string text;
        bool valid;  // the document path accepts it
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"cells\": []}", true},
        {"repeated top-level cells", "{\"cells\": [1], \"cells\": [2]}", true},
        {"repeated key, one escaped", "{\"cells\": [{\"a\": 1, \"\\u0061\": 2}]}", true},
        {"repeated key in metadata", "{\"metadata\": {\"a\": 1, \"b\": 2, \"a\": 3}}", true},
        {"top level is an array", "[1, 2]", false},
        {"cells is no array", "{\"cells\": {}}", false},
        {"unterminated", "{\"cells\": [", false},
        {"trailing comma", "{\"cells\": [1,]}", false},
        {"text after the object", "{\"cells\": []} x", false},
        {"second object", "{} {}", false},
        {"lone high surrogate", "{\"cells\": [\"\\ud800\"]}", false},
        {"lone low surrogate", "{\"cells\": [\"\\udc00x\"]}", false},
        {"raw line break in a string", "{\"cells\": [\"a\nb\"]}", false},
        {"bad escape", "{\"cells\": [\"\\x41\"]}", false},
        {"invalid UTF-8 in a string", "{\"cells\": [\"\xC3\"]}", false},
        {"NUL byte", std::string("{\"cells\": [\"a\0\"]}", 17), false},
        {"leading zero", "{\"cells\": [01]}", false},
        {"number out of range", "{\"cells\": [1e400]}", false},
        {"bad literal", "{\"cells\": [nul]}", false},
        {"nesting too deep", deep, false},
    };
    // Whatever the verdict, the one pass must decline every case; whether the text is valid is
    // then checked against the document path on its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(detail::inject_on_text(c.text));
        // Acceptance repeats the document path's rules: the text parses, its top level is an
        // object, and "cells" is absent or an array; a parse error counts as refusal.
        bool accepted = true;
        try {
            Json doc = json::parse_lenient(c.text);
            accepted = doc.is_object() && (!doc.contains("cells") || doc["cells"].is_array());
        } catch (const support::JsonParseError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.valid);
    }
}

// Each test starts with a fresh capture of the UI output so it can check what was printed; the
// destructor resets the UI when the test ends.
class NotebookPushedFileTest : public ::testing::Test {
  protected:
    void SetUp() override { capture_ = ui::testing::reinit({}); }
    ~NotebookPushedFileTest() override { ui::testing::reset(); }

    fs::path nb() const { return dir_ / "nb.ipynb"; }

    // The folder holds only the notebook, so a test can check that no side file was left behind.
    TempDir dir_;
    std::shared_ptr<ui::testing::Capture> capture_;
};

// Each odd form is pushed in the file form and comes back exactly as stored.
TEST_F(NotebookPushedFileTest, OddFormsArePushedAndRestoredByteForByte) {
    for (const Form& form : FORMS) {
        SCOPED_TRACE(form.name);
        write_file(nb(), form.text);
        // inject_tracker writes the pushed form over the file and returns the undo record; an
        // empty result would mean a tracker was already first, which none of these forms has.
        std::optional<UndoRecord> undo = inject_tracker(nb());
        ASSERT_TRUE(undo);
        const std::string pushed = read_file(nb());
        EXPECT_EQ(pushed, through_document(form.text));
        // The record's hash must be of the exact bytes left on disk, since the restore tells the
        // pushed copy apart by those bytes.
        EXPECT_EQ(undo->injected_sha256, api::sha256_hex(pushed));
        EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
        EXPECT_EQ(read_file(nb()), form.text);
        // After a clean round trip only the notebook remains: no kept original and no temporary
        // file.
        EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"nb.ipynb"});
    }
    // Checked once after the loop: none of the forms may print anything.
    EXPECT_EQ(capture_->out + capture_->err, "");
}

// A tracker first is seen however its cell is written; only the first cell counts.
TEST_F(NotebookPushedFileTest, TrackerFirstIsSeenInAnyForm) {
    // The marker is escaped as a JSON string would carry it and its surrounding quotes are
    // dropped, so it can be spliced into the string literals below.
    std::string marker = json::quote(std::string(identity::TRACKER_MARKER));
    marker = marker.substr(1, marker.size() - 2);
    const struct {
        const char* name;
        std::string text;
        bool has_tracker;
    } cases[] = {
        {"plain", "{\"cells\": [{\"source\": \"" + marker + "\"}]}", true},
        {"escaped key, after metadata",
         "{\"metadata\": {}, \"cells\":[{\"s\\u006furce\":[\"" + marker + "\"]}, {}]}", true},
        {"tracker second", "{\"cells\": [{}, {\"source\": \"" + marker + "\"}]}", false},
        {"repeated key, the last holds the marker",
         "{\"cells\": [{\"source\": \"x\", \"source\": \"" + marker + "\"}]}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(nb(), c.text);
        // An empty result means a tracker was already first and nothing was injected; in the
        // repeated-key case the last "source" is the one that counts.
        EXPECT_EQ(!inject_tracker(nb()), c.has_tracker);
        // A notebook that already has its tracker keeps its bytes exactly.
        if (c.has_tracker) {
            EXPECT_EQ(read_file(nb()), c.text);
        }
    }
}

// The document path's refusals and their texts hold for every notebook it sees.
TEST_F(NotebookPushedFileTest, RefusalsKeepTheirErrors) {
    // Refusals that name the notebook open with this phrase and its path.
    const std::string shown = "The notebook " + nb().string();
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[1, 2]", shown + " is not a JSON object."},
        {"{\"cells\": {}}", "The \"cells\" of the notebook " + nb().string() + " are not a list."},
        {"{\"cells\": [1,]}", shown + " is not valid JSON: "},
        {"{\"cells\": [\"\\ud800\"]}", shown + " is not valid JSON: "},
        {"{\"cells\": [{\"source\": 3}]}", "A notebook cell's source is neither text nor a list"},
        {"{\"cells\": [1]}", "A notebook cell is not a JSON object."},
    };
    // Each message is checked only as a prefix, because parse errors go on after ": " with the
    // parser's own detail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(nb(), c.text);
        try {
            inject_tracker(nb());
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
        // A refused notebook keeps its bytes and leaves no side file in the folder.
        EXPECT_EQ(read_file(nb()), c.text);
        EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"nb.ipynb"});
    }
}

}  // namespace
}  // namespace tarrow::notebook
