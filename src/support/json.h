// JSON: the document model (nlohmann::basic_json over ordered objects, so key order is kept)
// and the program's own writers, which give exact text:
//  - dump_file: the file form (2-space indent, one member per line, ": " after keys,
//    {} and [] for empty containers, non-ASCII as \uXXXX, no final line break);
//  - dump_line: the one-line form (", " between members and elements, ": " after keys).
// Floats are written in the shortest text that reads back the same (2.0, 0.0001, 1e-05,
// 1e+16); NaN and infinities become null so the output is always valid JSON.
// A number read from text that this rule would write otherwise (1.10, 1e5, -0, an integer
// beyond 64 bits, which reads as the nearest double) keeps that text beside it in the object
// or array that holds it, and dump_file writes it back as long as the value there is still
// the one read: a rewrite of a file changes only the values it sets. A number copied out of
// its container on its own carries no text. Readers of the value see the number alone;
// dump_line always writes the rule's form.
// parse_strict reads the program's own files: a byte-order mark, invalid UTF-8, numbers no
// double can hold (1e400) and nesting deeper than MAX_DEPTH are errors, and errors never
// quote the content.
// read_file reads one of the program's own JSON files and tells a missing file, an
// unusable one (with the reason) and a parsed document apart. Both file readers refuse,
// unread and with an error naming the file, anything but a regular file (after links): a
// FIFO in place of a settings file would otherwise hold the command until a writer came,
// and one taken for a missing file would let the command go on as if the file were not there.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace support::json {

// The texts that numbers of one object (by key) or array (by index, as decimal text) were
// read with, each with the value it was read as, so that a text is used only for that value.
// Travels with its container when it is copied; never compared, never seen by readers.
class NumberTexts {
  public:
    using Type = nlohmann::detail::value_t;

    NumberTexts() = default;
    NumberTexts(const NumberTexts& other);
    NumberTexts& operator=(const NumberTexts& other);
    NumberTexts(NumberTexts&&) noexcept = default;
    NumberTexts& operator=(NumberTexts&&) noexcept = default;

    // Keeps `text` for the number at `where`, read as the value (`type`, `bits`: the integer's
    // or the double's bits), replacing what was kept there before.
    void keep(std::string_view where, std::string_view text, Type type, std::uint64_t bits);
    // The text kept for `where` when the number there is still (`type`, `bits`), else nullptr.
    const std::string* find(std::string_view where, Type type, std::uint64_t bits) const;
    bool empty() const { return !entries_ || entries_->empty(); }

  private:
    struct Entry {
        std::string text;
        Type type;
        std::uint64_t bits;
    };
    using Entries = std::unordered_map<std::string, Entry>;
    // Most containers keep nothing: one pointer, allocated on the first text kept.
    std::unique_ptr<Entries> entries_;
};

// The object and array types of Json: nlohmann's ordered map and std::vector, each with the
// number texts of its own members or elements.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct Members : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
    using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;
    NumberTexts number_texts;
};

template <class T, class Allocator = std::allocator<T>>
struct Elements : std::vector<T, Allocator> {
    using std::vector<T, Allocator>::vector;
    NumberTexts number_texts;
};

using Json = nlohmann::basic_json<Members, Elements>;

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
// is Unusable with a reason such as "it is not valid JSON". Something other than a regular
// file there (a FIFO, device, socket or folder) is refused unread: throws
// files::NotRegularFile ("<path> is not a regular file"), which no caller may take for a
// missing file. Throws no other ordinary error for the file itself.
FileRead read_file(const std::filesystem::path& path);

// Reads and strictly parses a whole file, as parse_strict does (parse_lenient with
// `lenient`), for a caller that cannot go on without it. Its errors name the file as `shown`
// ("kernel-metadata.json in /project"): JsonParseError "<shown> is not valid JSON: <reason>",
// Utf8Error "<shown> is not UTF-8 text: <reason>"; OsError when it cannot be read;
// files::NotRegularFile for a FIFO, device, socket or folder.
Json read_strict(const std::filesystem::path& path, std::string_view shown, bool lenient = false);

// The file form; numbers keep the text they were read with (see above).
std::string dump_file(const Json& value);
// The one-line form, every number in the writer's own form.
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
