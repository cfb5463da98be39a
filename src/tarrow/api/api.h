// The folder api/ is this adapter, one .cpp file per family of Kaggle operations.
//
// The Kaggle service adapter: the program's only road to Kaggle.
//
// It owns the one process-wide signed-in client (cached per credentials fingerprint,
// guarded by one mutex that is held only to look up or store the client, never across a
// sign-in or a request; one thread signs in at a time, the others wait for it), the
// credentials file `kaggle.json`, the run-state vocabulary, every wrapped
// Kaggle operation on kernels, run outputs, logs and datasets, and the project file
// `kernel-metadata.json`. Operations hand back plain records. Failures the user must act on
// are support::ProcessExit carrying a multi-line message ("❌  " first, continuation lines
// indented four blanks); best-effort operations return an outcome instead of raising.
//
// It does not print: the commands word their own output (a sign-in that cannot be cached
// is a notice, support::notices, and the sign-in goes on). It knows nothing of HTTP; the
// wire belongs to src/kaggle. Kernel operations (list, push, status, outputs, notebook,
// logs, progress) are retried once after a 401/403 with a fresh sign-in; cancelling, every
// dataset operation and whoami are never retried.
#pragma once

#include "support/errors.h"
#include "support/json.h"
#include "support/json_array.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/runtime.h"

#include "kaggle/refs.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kaggle {
class Client;
struct Refusal;
}  // namespace kaggle

namespace tarrow::api {

namespace fs = std::filesystem;
using support::json::Json;

// ---------------------------------------------------------------------------------------
// Errors

// A kernel ref, owner or slug that cannot be used in a request.
class InvalidRefError : public support::ValueError {
  public:
    using support::ValueError::ValueError;
};

// A project folder without kernel-metadata.json; what() is
// "kernel-metadata.json not found in <folder>" and is_missing() holds. The runtime store
// raises the same error for the same file.
using MetadataNotFoundError = runtime::MetadataNotFound;

// ---------------------------------------------------------------------------------------
// Signed-in client and credentials

// Who the signed-in client says it is; no `username` when none is configured.
struct WhoamiResult {
    std::optional<std::string> username;
    Json to_json() const;  // {"username": text or null}
};

// The signed-in client, shared by every thread of the process (the quota command, the
// shell's refresher and the dashboard's pollers call it directly). Signs in when nothing
// is cached, when the credentials changed since, or when `force_reauth` is set. A failed
// sign-in is a ProcessExit carrying the sign-in failure message; the cache is then left
// as it was. A caller that finds another thread signing in waits for that sign-in and
// shares its client; the wait says once, when it lasts, what it waits for
// (support::notices::waiting), and ends on Ctrl-C (support::Interrupted) and at the
// thread's kaggle::CallDeadline (kaggle::DeadlineReached).
std::shared_ptr<kaggle::Client> get_api(bool force_reauth = false);

// Drops the cached client; the next get_api() signs in anew.
void reset_api_cache();

// The user name of the signed-in account (signs in first when needed; never retried).
WhoamiResult whoami(bool force_reauth = false);

// Records a sign-in the service accepted in the sign-in cache, with `ttl_days` or else the
// lifetime the cache holds. The cache only spares later commands a sign-in: one that cannot
// be written is a warning, said once per process (support::notices), and false.
bool cache_sign_in(const std::string& username, std::optional<std::int64_t> ttl_days);

// True when `kaggle.json` exists or KAGGLE_USERNAME and KAGGLE_KEY are both non-empty.
// No network, no sign-in.
bool check_credentials();

// Writes `kaggle.json` atomically (folder 0700, file 0600 from the start), makes the pair
// this process's KAGGLE_USERNAME and KAGGLE_KEY for every later lookup (support::files::set_env,
// never setenv) and drops the cached client. Returns the file's path.
fs::path save_credentials(const std::string& username, const std::string& key);

// ---------------------------------------------------------------------------------------
// Run states

// The run states that never change again: "complete", "error", "cancelled".
inline constexpr std::string_view TERMINAL_STATES[] = {"complete", "error", "cancelled"};

// A service state in the program's vocabulary: lower case, last dotted part only, "-" and
// blanks as "_", the cancel words folded to "cancelling" / "cancelled", "unknown" when
// nothing usable is left.
std::string normalise_state(std::string_view value);

// Whether a state (in any form the service or a record gives) is terminal.
bool is_terminal(std::string_view state);

// The status record of one run. `elapsed` is set only by poll_until_done.
struct RunStatus {
    std::string status = "unknown";
    std::string failure;
    std::optional<double> run_time;  // the service's own duration, when it reports one
    std::optional<double> elapsed;   // seconds spent polling, measured here
    // {"status", "failure", "run_time"[, "elapsed"]} in that order.
    Json to_json() const;
};

// ---------------------------------------------------------------------------------------
// Kernels

// What a successful push returns.
struct PushResult {
    std::string ref;
    std::string folder;
    std::optional<long long> version;
    std::optional<std::string> url;
    Json to_json() const;  // {"ref", "folder", "version", "url"}
};

// One row of the notebook listing.
struct KernelSummary {
    std::string ref;
    std::string title;
    std::optional<std::string> language;
    std::optional<std::string> type;
    std::optional<std::string> last_run;  // ISO-8601 text
    Json to_json() const;                 // {"ref", "title", "language", "type", "last_run"}
};

// The outcome of a best-effort cancel.
enum class CancelOutcome { cancelled, unsupported, failed };
// "cancelled", "unsupported" or "failed".
std::string_view to_string(CancelOutcome outcome);

// The bare slug of a kernel ref: the part after the last "/", trailing "/" ignored.
std::string kernel_slug(std::string_view kernel_ref);

// The notebooks of one listing request (the user's own with `mine`), in service order.
std::vector<KernelSummary> list_kernels(bool mine = true, const std::string& search = "",
                                        int page_size = 20);

// Pushes the project folder as a new version of its notebook, which starts a run.
// `kernel-metadata.json` and the notebook are read and checked before anything is sent.
// A refused push is a ProcessExit with the rejection message. `sending`, when given, is
// called as the push request goes out (after the sign-in, before each try): from then on a
// push cut short may have reached Kaggle and started the run.
PushResult push_kernel(const fs::path& folder, const std::function<void()>& sending = {});

// One status request for a run.
RunStatus kernel_status(const std::string& kernel_ref);

// A number of seconds that remembers whether it was given as a whole number, so the
// timeout text reads "3600s" for 3600 and "2.5s" / "3600.0s" for fractional values.
struct Seconds {
    Seconds(int value) : value(value), whole(true) {}
    Seconds(long long value) : value(static_cast<double>(value)), whole(true) {}
    Seconds(double value) : value(value), whole(false) {}
    double value;
    bool whole;
    std::string text() const;
};

// Polls the run's status until it is terminal or `timeout` seconds have passed; sleeps on
// the interrupt bridge (Ctrl-C raises support::Interrupted at once). `callback` sees every
// polled record (not the timeout record).
RunStatus poll_until_done(const std::string& kernel_ref, Seconds poll_interval = 10,
                          Seconds timeout = 3600,
                          const std::function<void(const RunStatus&)>& callback = {});

// Asks Kaggle to stop the run; never raises for a refusal and never deletes anything.
CancelOutcome cancel_kernel(const std::string& kernel_ref);

// ---------------------------------------------------------------------------------------
// Run outputs and the executed notebook

// A name the service offered that was not written, and why.
struct Refused {
    std::string name;
    std::string reason;
};

// What pull_output brought home.
struct OutputPull {
    // Absolute, resolved paths of this run's files, ascending, without the run's log.
    std::vector<std::string> files;
    // Names refused (absolute, "..", links on the way out of the folder); nothing written.
    std::vector<Refused> refused;
};

// Whether the caller keeps the file a pull would write at `path` (the destination joined with
// the file's name) as it is: asked once per file, on the calling thread, before it is written.
using KeptFile = std::function<bool(const fs::path& path)>;

// Downloads every output file of the run into `dest` (created when missing), always
// afresh. The log is written beside them as `<slug>.log` (UTF-8), or under another name
// when an output of the run has that one (never over it), and is never listed. A file that
// `kept` keeps is never written: the output of that name is refused.
OutputPull pull_output(const std::string& kernel_ref, const fs::path& dest,
                       const KeptFile& kept = {});

// What pull_notebook brought home.
struct NotebookPull {
    // The notebook written, or `dest` when none came.
    fs::path notebook;
    // Files not written, named relative to the folder holding `dest` ("_notebook/x.ipynb"):
    // those `kept` keeps, and both when `dest` is a symbolic link (never followed).
    std::vector<Refused> refused;
};

// Downloads the kernel's notebook and its kernel-metadata.json into `dest`.
NotebookPull pull_notebook(const std::string& kernel_ref, const fs::path& dest,
                           const KeptFile& kept = {});

// ---------------------------------------------------------------------------------------
// Run logs

// The member of a log event that holds its text.
inline constexpr std::string_view LOG_TEXT_KEY = "data";

// Follows the run's live log, handing each new event's text to `on_line` exactly as it
// came. `seen_count` events (from the first) are skipped: they were delivered earlier.
// Returns the running count, the resume point for the next attachment. `should_stop` is
// asked before every arriving event and, while the stream is idle, about once a second; a
// stop ends the call normally. When `reached` is given it holds the running count at every
// moment, so a caller still knows how far it got when the call ends with an error (and
// re-attaching with it prints nothing twice). When `run_over` is given it says, once the
// call returns, whether the service answered with the whole log of a run that is over
// rather than a live stream: nothing more will come. An answer of that kind without a single
// event is no such sign (a queued run is answered so). A service without a live log raises
// kaggle::Unavailable unchanged; Ctrl-C raises support::Interrupted.
int stream_logs(const std::string& kernel_ref,
                const std::function<void(const std::string&)>& on_line, int seen_count = 0,
                const std::function<bool()>& should_stop = {}, int* reached = nullptr,
                bool* run_over = nullptr);

// The whole log of the run as readable text, in one request, handed to `on_text` piece by
// piece (each event's text) as the answer arrives and is decoded (LogTextReader): neither the
// answer nor the log is held whole. Pieces handed on before a failure stay handed on.
void read_logs(const std::string& kernel_ref,
               const std::function<void(std::string_view)>& on_text);

// read_logs' pieces joined.
std::string fetch_logs(const std::string& kernel_ref);

// The tracker's per-cell records from the run's current outputs, downloaded into
// `temp_dir`; nullopt when they are not available (any ordinary failure included).
std::optional<Json> try_poll_progress(const std::string& kernel_ref, const fs::path& temp_dir);

// ---------------------------------------------------------------------------------------
// kernel-metadata.json

inline constexpr std::string_view KERNEL_METADATA_FILE = identity::PROJECT_MARKER;

// The one text form of the file (2-space indentation, pure ASCII, no final line break).
std::string kernel_metadata_text(const Json& metadata);

// Writes a fresh file with the thirteen keys; the folder must exist. Returns its path.
fs::path init_kernel_metadata(const fs::path& folder, const std::string& notebook_name,
                              const std::string& username, bool gpu = false, bool internet = true);

// The keys a merge may set; an unset member leaves its key exactly as found.
struct MetadataUpdate {
    std::optional<std::string> code_file = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    std::optional<bool> gpu = std::nullopt;
    std::optional<bool> internet = std::nullopt;
};

// Merges into the existing file (key order kept, new keys last); returns its path.
// A missing file raises "kernel-metadata.json not found in <folder>".
fs::path update_kernel_metadata(const fs::path& folder, const MetadataUpdate& update = {});

// Adds the dataset ref to "dataset_sources" unless it is there already.
void add_dataset_to_kernel(const fs::path& folder, const std::string& dataset_ref);

// Removes the first occurrence of the ref; false (and nothing written) when absent.
bool remove_dataset_from_kernel(const fs::path& folder, const std::string& dataset_ref);

// The current "dataset_sources" (empty when the file or the key is missing).
std::vector<std::string> list_kernel_datasets(const fs::path& folder);

// ---------------------------------------------------------------------------------------
// Datasets

// One dataset of a listing.
struct DatasetSummary {
    std::string ref;
    std::string title;
    std::string size;         // "1.5 MB"
    std::string last_update;  // "2026-06-01 10:00:00", or "—"
    Json to_json() const;     // {"ref", "title", "size", "last_update"}
};

// One file of a dataset.
struct DatasetFileEntry {
    std::string name;
    std::string size;
    Json to_json() const;  // {"name", "size"}
};

// Kaggle's datasets matching the query, at most `page_size`.
std::vector<DatasetSummary> search_datasets(const std::string& query, int page_size = 20);

// The signed-in user's own datasets, at most `page_size`.
std::vector<DatasetSummary> list_my_datasets(int page_size = 20);

// Every file of the dataset, across all pages (bounded).
std::vector<DatasetFileEntry> dataset_files(const std::string& owner_slug);

// A parsed dataset ref: "owner/slug", "owner/slug/N" or "owner/slug/versions/N".
using DatasetRef = kaggle::DatasetRef;

// The parsed ref of the text without its surrounding blanks, or nullopt when that is not a
// dataset ref. Never fails.
std::optional<DatasetRef> split_dataset_ref(std::string_view ref);

// The folder name the dataset gets under /kaggle/input/.
std::string dataset_mount_slug(std::string_view ref);

// Whether the dataset is visible to the signed-in user: false when the service answers
// 404 or 403. A failed sign-in still raises, and so does every other failure of the probe
// (no answer, a server error, a rate limit), so a caller never takes an outage for "no".
bool dataset_exists(const std::string& ref);

// What download_dataset left in the folder.
struct DatasetDownload {
    // Every regular file under dest afterwards (earlier ones too), as dest/relative text,
    // in path order.
    std::vector<std::string> files;
    // Archive members refused by the confined extraction; nothing written for them.
    std::vector<Refused> refused;
};

// Downloads the dataset into `dest` (created first), unpacked unless `unzip` is false.
// Prints nothing.
DatasetDownload download_dataset(const std::string& owner_slug, const fs::path& dest,
                                 bool unzip = true);

// The default version note of an upload: "Updated via tarrow".
std::string default_version_note();

// What upload_local_dataset sent.
struct DatasetUpload {
    std::string ref;  // "<user>/<cleaned slug>"
    // Entries of the folder left out, with the reason: sub-folders ("name/"), links out of
    // the folder (never read), Kaggle's metadata files, anything but a regular file.
    std::vector<Refused> refused;
};

// What an upload of the folder would send (the names of its files) and leave out, asked of
// the folder alone: no sign-in, no request. OsError when the folder cannot be listed.
struct UploadContents {
    std::vector<std::string> files;
    std::vector<Refused> refused;
};
UploadContents upload_contents(const fs::path& local_path);

// Uploads the folder's top-level files as a new private dataset, or as a new version of
// it with `update`. The user's folder is never written to, and a link in it is never
// followed out of it. A refused create is a ProcessExit ("❌  Kaggle rejected the upload.");
// every other failure keeps its own error.
DatasetUpload upload_local_dataset(const fs::path& local_path, const std::string& slug,
                                   const std::optional<std::string>& title = std::nullopt,
                                   bool update = false,
                                   const std::optional<std::string>& version_note = std::nullopt);

// The SHA-256 digest of `bytes` in lower-case hexadecimal (secrets in the credentials
// fingerprint, the injected notebook in its undo record).
std::string sha256_hex(std::string_view bytes);

// ---------------------------------------------------------------------------------------
// Names and refs shared with the commands.

// The notebook name's last component without its extension; a dot that is the first or
// the last character of the component starts no extension.
std::string notebook_stem(const std::string& notebook_name);

// A name in slug form: lower-cased, every blank and every "_" turned into "-"; nothing
// else changes and nothing is validated (a notebook's id, an uploaded dataset's slug).
std::string hyphen_slug(std::string_view name);

// Validates a kernel ref "owner/slug" (kaggle::parse_kernel_ref).
void check_kernel_ref(std::string_view kernel_ref);

// ---------------------------------------------------------------------------------------
// Module-private pieces shared with the tests.
namespace detail {

// The credentials fingerprint: what the next sign-in would pick up, secrets as digests.
struct Fingerprint {
    std::string config_dir;
    std::string username_digest;
    std::string key_digest;
    std::string cred_path;
    std::optional<long long> mtime_ns;
    std::optional<long long> size;
    bool operator==(const Fingerprint&) const = default;
};

std::string hash_secret(std::string_view value);  // SHA-256 hex, "" for ""
Fingerprint credentials_fingerprint();

// Whether an error is the service refusing the credentials (401/403).
bool is_auth_error(const std::exception& error);

// Runs `call` on the signed-in client; after a 401/403 drops the cache, signs in afresh
// (forced) and runs it once more. Never a third attempt.
void with_api(const std::function<void(kaggle::Client&)>& call);

// The project file of `folder`, read as UTF-8 and parsed: the one reader of every operation
// on it, the push included. OsError when it cannot be read; JsonParseError (not JSON) and
// Utf8Error name the file and its folder.
Json read_kernel_metadata(const fs::path& folder);

// The readable text of a one-shot log answer, piece by piece: the text of each event of a
// JSON array of events, or the whole answer when it is anything else.
void for_each_log_text(std::string_view blob,
                       const std::function<void(std::string_view)>& on_text);
// for_each_log_text's pieces joined.
std::string readable_log(std::string_view blob);

// The same reading for a log that arrives in pieces (cut anywhere): each event's text is
// handed on as soon as its event is whole, so what is held is one event, plus the text before
// the first event with data (kept to be shown as it came should the log turn out not to be
// a list of events). A log that stops being a list of events after one was handed on is an
// error (support::Error); any other log comes out as for_each_log_text gives it.
class LogTextReader {
  public:
    explicit LogTextReader(std::function<void(std::string_view)> on_text);
    void feed(std::string_view piece);
    void finish();
    // The bytes of the log held now.
    std::size_t held() const { return held_.size() + array_.partial().size(); }

  private:
    bool event(std::string_view element);
    void broken();
    void give_up();

    enum class Mode { Start, Events, Raw };
    std::function<void(std::string_view)> on_text_;
    Mode mode_ = Mode::Start;
    std::string held_;  // the log so far, until an event with data is handed on
    support::json::ArrayElements array_;
    bool committed_ = false;
    int events_ = 0;
};

// "1.0 KB": one decimal, steps of 1024, B to TB then PB.
std::string fmt_size(double n);

// The client's refused names as this module reports them.
std::vector<Refused> refused_names(const std::vector<kaggle::Refusal>& from);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Test hooks: process-wide, for tests that run commands without HTTP.
namespace testing {

using ClientFactory = std::function<std::shared_ptr<kaggle::Client>()>;

// Replaces how a client is made (empty restores the real one) and clears the cache.
void set_client_factory(ClientFactory factory);

// Replaces the pause poll_until_done sleeps (empty restores the interrupt-bridge sleep).
// The clock it reads stays the real one; a fake sleeper can advance time it reports.
void set_clock(std::function<double()> now, std::function<void(double)> sleep);

}  // namespace testing

}  // namespace tarrow::api
