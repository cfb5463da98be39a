// JSON: the document model (nlohmann::ordered_json, which keeps key order) and the
// program's own writers, which give exact text:
//  - dump_file: the file form (2-space indent, one member per line, ": " after keys,
//    {} and [] for empty containers, non-ASCII as \uXXXX, no final line break);
//  - dump_line: the one-line form (", " between members and elements, ": " after keys).
// Floats are written in the shortest text that reads back the same (2.0, 0.0001, 1e-05,
// 1e+16); NaN and infinities become null so the output is always valid JSON.
// parse_strict reads the program's own files: a byte-order mark, invalid UTF-8 and
// nesting deeper than MAX_DEPTH are errors, and errors never quote the content.
// read_file reads one of the program's own JSON files and tells a missing file, an
// unusable one (with the reason) and a parsed document apart without throwing. Both file
// readers refuse, unread, anything but a regular file (after links): a FIFO in place of a
// settings file would otherwise hold the command until a writer came.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace support::json {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_DEPTH = 512;

// Parses a document; throws support::JsonParseError. A duplicate key keeps its first
// place and its last value.
Json parse_strict(std::string_view text);

// Parses a service answer: as strict, except that a leading byte-order mark is skipped.
Json parse_lenient(std::string_view text);


// The outcome of reading one of the program's own JSON files.
struct FileRead {
    enum class State { Missing, Unusable, Ok };
    State state = State::Missing;
    Json value;           // the parsed document when Ok (any JSON value)
    std::string problem;  // why an Unusable file cannot be used; never quotes its content

    bool ok() const { return state == State::Ok; }
    bool missing() const { return state == State::Missing; }
};

// Reads and strictly parses a whole file. Nothing at the path (or a parent that is not a
// folder) is Missing; a file that cannot be read, is not UTF-8 text or is not valid JSON
// is Unusable with a reason such as "it is not valid JSON" or "it is not a regular file". Never throws an ordinary
// error for the file itself.
FileRead read_file(const std::filesystem::path& path);

// Reads and strictly parses a whole file, as parse_strict does (parse_lenient with
// `lenient`), for a caller that cannot go on without it. Its errors name the file as `shown`
// ("kernel-metadata.json in /project"): JsonParseError "<shown> is not valid JSON: <reason>",
// Utf8Error "<shown> is not UTF-8 text: <reason>"; OsError when it cannot be read;
// files::NotRegularFile for a FIFO, device, socket or folder.
Json read_strict(const std::filesystem::path& path, std::string_view shown, bool lenient = false);

std::string dump_file(const Json& value);
std::string dump_line(const Json& value);

// A float as the writers print it ("2.0", "0.1", "1e-05", "1e+16", "null" for NaN/inf).
std::string format_float(double value);

// A JSON string literal (quotes included) with the writers' escapes.
std::string quote(std::string_view utf8);

// Small typed readers for documents of an unknown shape: they never throw.
const Json* member(const Json& object,
                   std::string_view key);  // nullptr when absent or not an object
std::string string_or(const Json& object, std::string_view key, std::string_view fallback = {});
bool bool_or(const Json& object, std::string_view key, bool fallback);

}  // namespace support::json
