// The Kaggle client's inner pieces: what its .cpp files share (reading answers and log
// events, confined file writing, archive extraction) and what its tests reach directly.
//
// Not part of the client's interface: only src/kaggle and its tests include this header.
#pragma once

#include "kaggle/client.h"
#include "kaggle/http.h"

#include "support/json_array.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kaggle {

namespace detail {

// What a download reads from its socket at once, and the blocks it writes to its file.
// libcurl's default of 16 KiB costs a poll, a receive and a write per 16 KiB; with this a
// download runs at curl's own speed.
inline constexpr long TRANSFER_BUFFER_BYTES = 512 * 1024;

// Server-sent events of the live log: fed raw chunks as they arrive, gives the events of every
// complete `data:` line. Lines end at "\n" (a "\r" before it is dropped); blank and other lines
// are skipped; the payload's leading blanks are stripped; a JSON object payload is the event,
// anything else the event {"data": payload}; the payload END_OF_LOG ends the stream (later
// input is ignored).
class SseParser {
  public:
    std::vector<LogEvent> feed(std::string_view chunk);
    // The last line, when the stream closed without a final line break.
    std::vector<LogEvent> finish();
    bool ended() const { return ended_; }

  private:
    void line(std::string_view text, std::vector<LogEvent>& out);
    std::string pending_;
    bool ended_ = false;
};

// A log event from a JSON object (data, stream_name, time).
LogEvent event_from_json(const Json& object);

// Hands each event of a non-SSE log answer to `handle`, in order: a JSON array of events, a
// single object (one event), or text that is not JSON (one event per line, line breaks kept).
// An array is read one event at a time after a first pass has found it well-formed, so nothing
// is delivered from a broken answer and the log is never held a second time. `handle`'s
// exceptions pass out unchanged.
void for_each_log_event(std::string_view body, const std::function<void(const LogEvent&)>& handle);
// for_each_log_event's events, collected.
std::vector<LogEvent> parse_log_body(std::string_view body);

// The same reading for a non-SSE log answer that arrives in chunks (cut anywhere): the events
// are handed to `handle` as they become whole, so a long log is held one event (or one line)
// at a time. An answer that begins as a JSON object is held whole, to be judged at the end
// (a refusal, or a single event). The events are those for_each_log_event gives the whole
// answer, except that an array which breaks after events were handed on cannot turn into
// lines any more: finish() then throws TransportError naming `what`. handle's exceptions pass
// out of feed() and finish() unchanged.
class LogBodyReader {
  public:
    LogBodyReader(std::string what, std::function<void(const LogEvent&)> handle);
    void feed(std::string_view chunk);
    // The answer held whole when it began as a JSON object (after a byte-order mark and
    // blanks), once all of it has been fed; nullptr otherwise.
    const std::string* object() const { return mode_ == Mode::Object ? &held_ : nullptr; }
    void finish();
    // The bytes of the answer held now.
    std::size_t held() const { return held_.size() + array_.partial().size(); }

  private:
    void array_feed(std::string_view chunk);
    void element(std::string_view text);
    void lines(std::string_view chunk);
    void to_lines();

    enum class Mode { Start, Array, Object, Lines };
    std::string what_;
    std::function<void(const LogEvent&)> handle_;
    Mode mode_ = Mode::Start;
    std::string held_;  // the answer until its first event; an object answer; a line's start
    support::json::ArrayElements array_;
    bool broken_ = false;
    int events_ = 0;
};

// An answer whose top-level text member `name` may be large (the log of an output listing):
// the member's text is decoded inside `body` itself and moved into `text` (body is left empty);
// the rest of the answer is parsed as usual and returned with that member emptied. Without such
// a member: parse_answer(body), and `text` is untouched. Nothing when the answer is not JSON.
std::optional<Json> take_text_member(std::string& body, std::string_view name, std::string& text);

// The same reading for an answer that arrives in chunks: the member's text is decoded as it
// arrives and handed to `on_text` piece by piece (a piece may end inside a character), so only
// the rest of the answer is ever held. feed() takes the answer's bytes in order, cut anywhere;
// finish() returns the rest of the answer parsed, the member emptied, or nothing when the
// answer is not JSON (invalid UTF-8, a broken member text, a second member of that name, a
// cut answer). What was handed on before a fault is not taken back: a broken answer may have
// delivered the start of its text. on_text's exceptions pass out of feed() unchanged.
class TextMemberReader {
  public:
    TextMemberReader(std::string_view name, std::function<void(std::string_view)> on_text);
    void feed(std::string_view chunk);
    std::optional<Json> finish();
    // The bytes of the answer held now: the rest of the answer and an escape cut by a chunk.
    std::size_t held() const { return rest_.size() + escape_.size(); }
    // The answer as received without the member's text (for the message of a refusal).
    const std::string& rest() const { return rest_; }

  private:
    void member_bytes(std::string_view chunk, std::size_t& i);
    bool escape_done();
    bool utf8(std::string_view chunk);

    std::string name_;
    std::function<void(std::string_view)> on_text_;
    std::string rest_;      // the answer without the member's text
    std::string key_;       // the key being read at the top level (up to one byte past name_)
    std::string escape_;    // an escape of the member's text cut by the end of a chunk
    std::string piece_;     // the text decoded from the current chunk
    bool broken_ = false;
    bool taken_ = false;    // the member's text was handed on
    bool seen_start_ = false;
    bool object_ = false;   // the answer is an object
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;  // the byte before was a backslash inside a string
    bool reading_key_ = false;
    bool key_next_ = false;
    enum class After { Nothing, Key, Colon } after_ = After::Nothing;
    bool in_member_ = false;
    // UTF-8 check across chunks: continuation bytes still due and the range of the next one.
    int utf8_due_ = 0;
    unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
};

// A name from the service made safe to join onto a destination: the relative path of its
// parts ("." and empty parts dropped), or the reason it is refused (absolute, drive or UNC
// prefix, a ".." part, a control character, nothing left). "\\" counts as a separator.
struct ConfinedName {
    fs::path relative;   // empty when refused
    std::string reason;  // empty when accepted
};
ConfinedName confine_name(std::string_view name);

// Writes a file below `root` at `relative` (from confine_name) without following any symbolic
// link below root: missing folders are created, a link or a non-folder on the way is refused
// (the reason returned), as is a name too long for the file system, and the file is written
// to a temporary sibling (a unique name, created exclusively) and renamed into place (so a
// link at the final name is replaced, not followed, and a process that dies leaves the file
// whole or absent, never torn). A file that replaces one already there is synced to the disk
// before the rename, so that even a system crash leaves the old file or the whole new one; a
// new file is not waited for (as a download tool does): a system crash may cut it short, but
// never costs a file that was there. `write` receives the open descriptor and whether a file
// is being replaced (a writer of large files starts the disk's write-back only then). Empty
// string on success; on any failure the temporary file is removed. Safe to call from several
// threads.
using FileFiller = std::function<void(int fd, bool replaces)>;
std::string write_confined(const fs::path& root, const fs::path& relative,
                           const FileFiller& write);
std::string write_confined(const fs::path& root, const fs::path& relative,
                           const std::function<void(int fd)>& write);

// Files written below one destination and put in place together. Each is written as
// write_confined writes it (the same checks, a temporary sibling); commit() then syncs every
// file written since the last commit that replaces one, and renames each into place, so that a
// run of small files shares the file system's journal commits instead of paying one each. A file never committed
// is removed when the batch ends. Files of the same folder in a row share one open folder,
// opened (without following a link) for the first of them. One thread only.
class ConfinedBatch {
  public:
    explicit ConfinedBatch(fs::path root);
    ~ConfinedBatch();
    ConfinedBatch(const ConfinedBatch&) = delete;
    ConfinedBatch& operator=(const ConfinedBatch&) = delete;
    // As write_confined, except that the file waits for commit(): the reason it was refused,
    // or empty. A name that leads through a waiting file (a/b after a) is refused as it
    // would be with that file in place.
    std::string write(const fs::path& relative, const FileFiller& write);
    // How many written files wait for commit().
    std::size_t waiting() const;
    // Syncs every waiting file that replaces one, then renames each into place; support::OsError when one fails
    // (the files not yet in place are removed).
    void commit();

  private:
    struct Folder;
    struct Waiting;
    fs::path root_;
    std::vector<Waiting> waiting_;
    // The folder the last file went into, kept open for the next file of the same folder.
    std::shared_ptr<Folder> folder_;
};

// Writes all of `data` to fd; support::OsError naming `path` when a write fails.
void write_all(int fd, std::string_view data, const fs::path& path);

// How often a FileWriter starts the disk's write-back of what it wrote.
inline constexpr std::uint64_t WRITE_BACK_BYTES = std::uint64_t{8} << 20;

// Writes a stream of pieces (a download, an extracted member) to an open file. A piece of a
// block or more goes straight to the file; smaller ones are gathered into blocks of
// TRANSFER_BUFFER_BYTES. With `write_back`, every WRITE_BACK_BYTES the disk's write-back of
// what was written is started (and the range before waited for), so the sync before a file
// that replaces another is renamed into place (write_confined) finds little left to do and the
// page cache never holds more than two ranges of the file dirty. support::OsError naming `path` when a write
// fails.
class FileWriter {
  public:
    FileWriter(int fd, fs::path path, bool write_back);
    void write(std::string_view piece);
    // Writes what is still gathered; called once, after the last piece.
    void finish();

  private:
    void put(std::string_view data);
    int fd_;
    fs::path path_;
    bool write_back_;
    std::string block_;
    std::uint64_t written_ = 0;  // bytes in the file
    std::uint64_t started_ = 0;  // write-back started up to here
    std::uint64_t waited_ = 0;   // on the disk up to here
};

struct ExtractResult {
    std::vector<fs::path> written;
    std::vector<Refusal> refused;
};

// Extracts a zip archive into dest: members with refused names (one too long for the file
// system included), links and encrypted members are skipped and reported; folders are
// created; files are written through write_confined. Throws support::Error when the total
// written would pass max_bytes (the member being written is removed), when the archive holds
// more than max_entries members (before anything is written), or when the archive cannot be
// read.
ExtractResult extract_zip(const fs::path& archive, const fs::path& dest, std::uint64_t max_bytes,
                          std::uint64_t max_entries = 1'000'000);
// The same for an archive open on `fd` (read from its start; fd stays the caller's), named in
// errors as `shown` ("the archive of dataset owner/slug").
ExtractResult extract_zip(int fd, const std::string& shown, const fs::path& dest,
                          std::uint64_t max_bytes, std::uint64_t max_entries = 1'000'000);

// Protobuf JSON durations ("151.500s", "0s"; a bare number is seconds too) in seconds;
// 0 for anything unreadable.
double parse_duration(const Json& value);
// 64-bit integers sent as numbers or numeric strings; `fallback` for anything else.
std::int64_t parse_int64(const Json& value, std::int64_t fallback = 0);
// A Retry-After value: delay seconds or an HTTP date (relative to now); nullopt if unreadable.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// ---- RPC answers ----

// A member as text: a string as it is, another value in its JSON form, "" when absent or null.
std::string text_of(const Json& object, const char* key);
// A member as a switch: true, or the text "true" in any letter case.
bool bool_of(const Json& object, const char* key);
std::int64_t int_of(const Json& object, const char* key);
// A list of texts; objects in it give their "ref".
std::vector<std::string> texts_of(const Json& object, const char* key);
// A list member, or an empty list.
const Json& array_of(const Json& object, const char* key);

// An answer's body as JSON; nothing when it is empty or not JSON.
std::optional<Json> parse_answer(std::string_view body);
// The "code" of a JSON error answer, when it is one (>= 400).
std::optional<int> error_code(const std::optional<Json>& answer);
// The wait a 429 answer asks for.
std::optional<std::chrono::seconds> retry_after_of(const http::Response& response);
// The ApiError an answer stands for.
ApiError error_from(const http::Response& response, const std::optional<Json>& answer);
// The ApiError of a signed URL's answer: a storage service may quote the URL back, and its
// signature is a secret too.
ApiError transfer_error_from(const http::Response& response, const std::string& url);

}  // namespace detail
}  // namespace kaggle
