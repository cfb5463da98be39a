// Kaggle client: the program's only road to the Kaggle service.
//
// Owns the abstract interface `kaggle::Client` with every operation the service adapter calls
// (kernels, run status, logs and the live log stream, run outputs, the executed notebook,
// datasets, uploads, the accelerator quota), the plain records those operations answer with,
// the typed errors they raise, where credentials are found, which endpoint is used, and the
// factory of the real implementation over HTTPS (libcurl). It knows nothing of terminals or of
// the product: no progress output, no messages for users beyond the errors' own texts.
//
// Every operation may be called from several threads at once on one client (the log streamer,
// the pollers and the main thread share it). Transfers abort with support::Interrupted when the
// interrupt bridge fires. Credentials go only to the API host and never into a URL or a text.
//
// Everything a service answer names (output files, archive members) is untrusted: names that
// would leave the destination folder are refused and reported, never written.
#pragma once

#include "support/errors.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kaggle {

namespace fs = std::filesystem;
using Json = support::json::Json;

// ---------------------------------------------------------------------------------------------
// Errors

// The service refused a request: an HTTP status >= 400, a JSON answer carrying "code" >= 400
// (even on a 2xx status), or an answer that says in its body that the request failed (a create
// answer whose status is not "ok", a cancel answer with an error message). status() is the HTTP
// status, or the answer's "code", or 400 for a refusal stated only in the answer's body;
// message() is the service's text.
class ApiError : public support::Error {
  public:
    ApiError(int status, std::string message,
             std::optional<std::chrono::seconds> retry_after = std::nullopt);
    int status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }
    // The wait a 429 answer asked for (its Retry-After header), when it gave one.
    std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }
    const char* kind() const noexcept override { return "ApiError"; }

  private:
    int status_;
    std::string message_;
    std::optional<std::chrono::seconds> retry_after_;
};

// The service answered a create request (a new dataset or a new version) and refused it in the
// answer's body: an error text, or a status that is not "ok". status() is 400. Failures on the
// way there (an upload, a refused key, an outage) are other errors.
class CreateRefused : public ApiError {
  public:
    explicit CreateRefused(std::string message) : ApiError(400, std::move(message)) {}
    const char* kind() const noexcept override { return "CreateRefused"; }
};

// The service (or this build) does not offer the operation: the live log stream answering
// 404/405/501 without a JSON error body, a cancel by kernel ref. Callers fall back.
class Unavailable : public support::Error {
  public:
    using support::Error::Error;
    const char* kind() const noexcept override { return "Unavailable"; }
};

// The request did not get an answer: DNS, connection refused or reset, TLS, timeout, a
// transfer cut short. The message says which, and never carries a credential.
class TransportError : public support::Error {
  public:
    using support::Error::Error;
    const char* kind() const noexcept override { return "TransportError"; }
};

// A request cut short by the caller's deadline (CallDeadline) rather than by the client's own
// limits: the caller's time is up, not the service's.
class DeadlineReached : public TransportError {
  public:
    using TransportError::TransportError;
};

// No usable credentials were found, or kaggle.json cannot be read as credentials; or the
// endpoint override is refused. The message names the file or the variable, never a key.
class ConfigError : public support::Error {
  public:
    using support::Error::Error;
    const char* kind() const noexcept override { return "ConfigError"; }
};

// ---------------------------------------------------------------------------------------------
// Credentials and endpoint

// A Kaggle user name and API key.
struct Credentials {
    std::string username;
    std::string key;
};

// kaggle.json in KAGGLE_CONFIG_DIR when that is set and not empty (used as given), else in
// ~/.kaggle. The environment is read on every call.
fs::path credentials_path();

// The credentials as Kaggle's own client finds them: KAGGLE_USERNAME and KAGGLE_KEY when both
// are set and not empty, else the "username" and "key" of kaggle.json. Nothing when neither
// exists; ConfigError when the file exists but is unreadable, not JSON or lacks a member.
std::optional<Credentials> find_credentials();

// find_credentials(), or ConfigError naming where credentials are looked for.
Credentials load_credentials();

inline constexpr std::string_view DEFAULT_ENDPOINT = "https://api.kaggle.com";
inline constexpr const char* ENDPOINT_ENV = "TARROW_KAGGLE_ENDPOINT";

// The base URL for a given override (nullopt or empty: the default). https:// is accepted for
// any host; http:// only for a loopback host (127.0.0.0/8, localhost, ::1); anything else is a
// ConfigError. A trailing "/" is removed. URLs carrying user info are refused.
std::string resolve_endpoint(const std::optional<std::string>& override_url);

// resolve_endpoint() of TARROW_KAGGLE_ENDPOINT.
std::string endpoint_from_environment();

// ---------------------------------------------------------------------------------------------
// Deadlines

// While one lives, every request this thread makes gets at most the time left before
// `deadline` (and never less than CALL_FLOOR, so a last call at the deadline can still be
// answered); a request that runs out of that time fails with DeadlineReached. The client's own
// limits still apply when they are shorter. Guards nest: the inner one holds while it lives.
class CallDeadline {
  public:
    explicit CallDeadline(std::chrono::steady_clock::time_point deadline);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // The deadline of the calling thread's innermost CallDeadline, if one lives: what its
    // requests end at, and a caller's own wait before a request (for the signed-in client).
    static std::optional<std::chrono::steady_clock::time_point> current();

  private:
    std::optional<std::chrono::steady_clock::time_point> outer_;
};

// The least time a request made under a CallDeadline gets.
inline constexpr std::chrono::milliseconds CALL_FLOOR{2000};

// While one lives, it holds when the last bytes of an answer to a request of this thread
// arrived (its own construction until then), so that a caller's stop condition can tell an
// answer that is still arriving, however slowly, from one that has gone silent. Guards nest:
// the innermost one is noted.
class ArrivalClock {
  public:
    ArrivalClock();
    ~ArrivalClock();
    ArrivalClock(const ArrivalClock&) = delete;
    ArrivalClock& operator=(const ArrivalClock&) = delete;

    // When bytes last arrived, or when this clock was made.
    std::chrono::steady_clock::time_point last() const { return last_; }

    // Notes that bytes arrived just now for this thread's innermost clock, if any. The HTTP
    // transfers call it for every piece they receive; a client without a wire calls it as
    // its answers come.
    static void note();

  private:
    ArrivalClock* outer_;
    std::chrono::steady_clock::time_point last_;
};

// ---------------------------------------------------------------------------------------------
// Records

// One notebook as the listing (and GetKernel's metadata) describes it. Missing members keep
// these defaults; last_run_time is the service's ISO-8601 text, empty when it never ran.
struct KernelInfo {
    std::string ref;  // "owner/slug"
    std::string title;
    std::string author;
    std::string slug;
    std::string last_run_time;
    std::string language;
    std::string kernel_type;
    bool is_private = false;
    bool enable_gpu = false;
    bool enable_tpu = false;
    bool enable_internet = false;
    std::int64_t current_version_number = 0;
    std::string machine_shape;
    std::string docker_image;
    std::int64_t id = 0;
    // GetKernel only: the sources the version uses, as refs.
    std::vector<std::string> dataset_data_sources;
    std::vector<std::string> competition_data_sources;
    std::vector<std::string> kernel_data_sources;
    std::vector<std::string> model_data_sources;
    std::vector<std::string> category_ids;
};

struct ListKernelsRequest {
    bool mine = true;  // group PROFILE, else EVERYONE
    std::string search;
    int page_size = 20;  // 1..100
    int page = 1;
};

struct KernelPage {
    std::vector<KernelInfo> kernels;
    std::string next_page_token;
};

// A new version of a notebook, as SaveKernel takes it (see build_save_request).
struct SaveKernelRequest {
    std::string slug;     // the full "owner/slug" id
    std::int64_t id = 0;  // the kernel's number ("id_no"), 0 when not given
    std::string new_title;
    std::string text;  // the code file; a notebook with its outputs emptied
    std::string language;
    std::string kernel_type;
    bool is_private = true;
    bool enable_gpu = false;
    bool enable_tpu = false;
    bool enable_internet = true;
    std::vector<std::string> dataset_data_sources;
    std::vector<std::string> competition_data_sources;
    std::vector<std::string> kernel_data_sources;
    std::vector<std::string> model_data_sources;
    std::vector<std::string> category_ids;
    std::string docker_image;
    std::string docker_image_pinning_type;  // "original" or "latest", or empty
    std::string machine_shape;
};

// The SaveKernel answer. A refused push is normally an answer with `error` or an invalid_*
// list set, not an ApiError: the caller examines it.
struct PushAnswer {
    std::string ref;
    std::string url;
    std::optional<std::int64_t> version_number;
    std::string error;
    std::vector<std::string> invalid_tags;
    std::vector<std::string> invalid_dataset_sources;
    std::vector<std::string> invalid_competition_sources;
    std::vector<std::string> invalid_kernel_sources;
    std::vector<std::string> invalid_model_sources;
    std::int64_t kernel_id = 0;
};

// A run's status: the service's state name as sent ("QUEUED", "RUNNING", "COMPLETE", "ERROR",
// "CANCEL_REQUESTED", "CANCEL_ACKNOWLEDGED", ...; "QUEUED" when the answer has none).
struct SessionStatus {
    std::string status = "QUEUED";
    std::string failure_message;
    // A session id, when an answer ever carries one (no public answer does today).
    std::optional<std::int64_t> session_id;
};

// One output file of a run; `url` is a signed download URL, fetched without credentials.
struct OutputFile {
    std::string file_name;  // untrusted; may hold sub-folders
    std::string url;
};

// One page of ListKernelSessionOutput.
struct OutputPage {
    std::vector<OutputFile> files;
    std::string log;  // the text of a JSON array of log events
    std::string next_page_token;
};

// A name the service sent that was not written, and why (for the caller to show).
struct Refusal {
    std::string name;
    std::string reason;
};

// Whether the caller keeps the file at a name below a download's destination (relative to
// it) as it is: asked once per name, on the calling thread, before anything is written under
// that name.
using KeptName = std::function<bool(const fs::path& relative)>;

// Why a download passed over a name the caller keeps (`KeptName`).
inline constexpr std::string_view KEPT_FILE_REASON = "a file of the project, kept as it is";

// What a download wrote: every file path (dest joined with the name), in the service's order,
// and the names it refused. A run's output download also names where it put the run's log
// (one of `written`), when there was one.
struct DownloadResult {
    std::vector<fs::path> written;
    std::vector<Refusal> refused;
    std::optional<fs::path> log;
};

// What a notebook pull (Client::pull_kernel) wrote: the notebook, when one came and was
// written, and the names it refused (relative to its destination).
struct NotebookDownload {
    std::optional<fs::path> notebook;
    std::vector<Refusal> refused;
};

// The executed notebook: GetKernel's metadata and blob.
struct KernelBlob {
    KernelInfo metadata;
    std::string source;  // the notebook (or script) text
    std::string language;
    std::string kernel_type;
    std::string slug;
};

// One log event. `data` is the event's text (nullopt when absent or null); a non-text value
// is given in its JSON text form. stream_name and time are read when present.
struct LogEvent {
    std::optional<std::string> data;
    std::string stream_name;
    double time = 0;

    bool operator==(const LogEvent&) const = default;
};

// How a live stream ended: the service ended a live stream (END_OF_LOG, the connection
// closed: the run may go on), the service answered with the whole log of a run that is over
// (not a live stream: there is nothing more to come), or the caller's stop condition turned
// true.
enum class StreamEnd { Ended, WholeLog, Stopped };

using LogHandler = std::function<void(const LogEvent&)>;
using StopCondition = std::function<bool()>;

// One accelerator's weekly quota; durations in seconds. The time used and the allowance are
// absent when the answer carries no value for them (an account that never ran anything sends
// no time used), so a reader can tell "none given" from zero.
struct QuotaInfo {
    std::optional<double> time_used;
    double time_reserved = 0;
    std::optional<double> total_time_allowed;
    double minimum_time_allowed = 0;
    bool is_pay_to_scale_enabled = false;
    bool has_ever_run = false;
};

struct AcceleratorQuota {
    std::optional<QuotaInfo> gpu_quota;
    std::optional<QuotaInfo> tpu_quota;
    std::string quota_refresh_time;  // ISO-8601 text, empty when absent
};

struct ListDatasetsRequest {
    bool mine = false;  // DATASET_SELECTION_GROUP_MY, else the public group
    std::string search;
    int page = 1;  // pages hold 20 datasets
};

struct DatasetInfo {
    std::string ref;
    std::string title;
    std::string subtitle;
    std::int64_t total_bytes = 0;
    std::string last_updated;  // ISO-8601 text, empty when absent
    std::string owner_ref;
    bool is_private = false;
    std::int64_t current_version_number = 0;
};

struct DatasetPage {
    std::vector<DatasetInfo> datasets;
    std::string next_page_token;
};

struct DatasetFileInfo {
    std::string name;
    std::int64_t total_bytes = 0;
    std::string creation_date;
};

// One page of ListDatasetFiles; the service reports some failures in error_message.
struct DatasetFilesPage {
    std::vector<DatasetFileInfo> files;
    std::string error_message;
    std::string next_page_token;
};

// A new private (or public) dataset from the top-level files of a folder. The metadata travels
// in the create request; nothing is written into the folder.
struct NewDataset {
    fs::path folder;
    std::string owner_slug;
    std::string slug;
    std::string title;
    std::string license_name = "other";
    bool is_private = true;
};

// A new version of an existing dataset from the top-level files of a folder.
struct NewDatasetVersion {
    fs::path folder;
    std::string owner_slug;
    std::string dataset_slug;
    std::string version_notes;
    bool delete_old_versions = false;
};

// What a dataset upload sends from a folder: its top-level regular files in name order, without
// the metadata files Kaggle's own client never uploads. A symbolic link is followed only to a
// regular file inside the folder (sent under the link's name from the file it names); a link
// that leads out of the folder is refused, never read. Every entry left out is reported with
// the reason: metadata files, sub-folders and links to them (named with a trailing "/"),
// broken links, and anything but a regular file. OsError when the folder cannot be listed.
struct UploadFile {
    fs::path path;     // what is opened (never through a link)
    std::string name;  // the name it is uploaded under
};
struct UploadSelection {
    std::vector<UploadFile> files;
    std::vector<Refusal> refused;
};
UploadSelection upload_selection(const fs::path& folder);

// A successful create answer (a refused one is an ApiError), with the entries of the folder
// that were left out (upload_selection's refusals).
struct CreateDatasetAnswer {
    std::string ref;
    std::string url;
    std::string status;
    std::vector<Refusal> skipped;
};

// ---------------------------------------------------------------------------------------------
// The client

// Kernel refs are "owner/slug"; dataset refs "owner/slug", "owner/slug/N" or
// "owner/slug/versions/N", in the grammar of refs.h (any other text is a support::ValueError
// before any request).
// Failures: ApiError, Unavailable, TransportError, support::Interrupted; file-system failures
// at the destination as support::OsError.
// The name a run's log gets among its output files (relative names): "<slug>.log", or when an
// output file already has that name, "<slug>.run.log", then "<slug>.run-2.log", ... : the
// first that none has. An output of the run is never overwritten by its log.
fs::path log_file_name(const std::string& slug, const std::vector<fs::path>& output_names);

class Client {
  public:
    virtual ~Client() = default;

    // The signed-in user's name (from the credentials).
    virtual std::string username() const = 0;

    // ---- kernels ----
    // One page of notebooks (ListKernels).
    virtual KernelPage list_kernels(const ListKernelsRequest& request) = 0;
    // Pushes a new version (SaveKernel) and answers as the service did.
    virtual PushAnswer save_kernel(const SaveKernelRequest& request) = 0;
    // The run's status (GetKernelSessionStatus). An answer that is not a JSON object is a
    // TransportError.
    virtual SessionStatus kernel_status(const std::string& kernel_ref) = 0;
    // Stops a run by kernel ref. No public answer supports it: the real client throws
    // Unavailable without sending anything.
    virtual void cancel_kernel(const std::string& kernel_ref) = 0;
    // Stops a run by session id (CancelKernelSession); an error message in the answer is an
    // ApiError.
    virtual void cancel_kernel_session(std::int64_t session_id) = 0;
    // One page of the run's output files and its log (ListKernelSessionOutput).
    virtual OutputPage list_kernel_output(const std::string& kernel_ref,
                                          const std::string& page_token) = 0;
    // Downloads every output file of the run (all pages) into dest (created if missing),
    // sub-folders included, and writes the run's log beside them when there is one, under
    // log_file_name (dest/<slug>.log unless an output file has that name). An output or log
    // whose name (relative to dest) `kept` keeps is refused as KEPT_FILE_REASON instead of
    // replacing that file: the caller's own files that lie below dest. The next page of the
    // list is asked for while the files of the page before it download.
    virtual DownloadResult download_kernel_output(const std::string& kernel_ref,
                                                  const fs::path& dest,
                                                  const KeptName& kept = {}) = 0;
    // The kernel's metadata and its notebook (GetKernel).
    virtual KernelBlob get_kernel(const std::string& kernel_ref) = 0;
    // Follows the run's live log (the streamed GET): on_event for each event in order, from
    // the first event of the run (every connection replays). Returns when the service ends
    // the stream or should_stop() answers true; should_stop (may be empty) is asked before
    // each event (a stop hands that event on no more) and, while the transfer runs or idles,
    // about once a second (at most four times a second), always on the calling thread. A
    // finished run's whole-log answer is delivered as events too, and returns WholeLog.
    // Unavailable when the service has no live stream. on_event's exceptions pass out
    // unchanged.
    virtual StreamEnd stream_kernel_log(const std::string& kernel_ref, const LogHandler& on_event,
                                        const StopCondition& should_stop) = 0;

    // ---- account ----
    virtual AcceleratorQuota accelerator_quota() = 0;

    // ---- datasets ----
    virtual DatasetPage list_datasets(const ListDatasetsRequest& request) = 0;
    virtual DatasetFilesPage list_dataset_files(const std::string& dataset_ref,
                                                const std::string& page_token) = 0;
    // The dataset's status text ("READY", ...); an ApiError when it is not visible.
    virtual std::string dataset_status(const std::string& dataset_ref) = 0;
    // Downloads the dataset's archive into dest (created if missing): extracted (the archive
    // removed afterwards) or kept as dest/<slug>.zip.
    virtual DownloadResult download_dataset(const std::string& dataset_ref, const fs::path& dest,
                                            bool unzip) = 0;
    // Uploads the folder's top-level files (upload_selection) and creates the dataset / a new
    // version.
    virtual CreateDatasetAnswer create_dataset(const NewDataset& request) = 0;
    virtual CreateDatasetAnswer create_dataset_version(const NewDatasetVersion& request) = 0;

    // ---- helpers built on the operations above ----
    // The whole log of a run (the `log` of the output listing). The real client asks for it
    // as Kaggle's own client does, with the kernel alone and no page size.
    virtual std::string kernel_log(const std::string& kernel_ref);
    // The same log handed to `on_text` piece by piece as it arrives (a piece may end inside a
    // character; an empty log hands on nothing), so that a long log is never held whole: the
    // real client decodes the answer as it is received. Errors as kernel_log's; pieces handed
    // on before a failure stay handed on. By default kernel_log's text in one piece.
    virtual void read_kernel_log(const std::string& kernel_ref,
                                 const std::function<void(std::string_view)>& on_text);
    // Writes the executed notebook into dest (created if missing) as <slug>.ipynb (or the
    // script's extension) and, with metadata, the kernel's kernel-metadata.json beside it.
    // Nothing, and nothing written, when GetKernel carries no source. Written as outputs are
    // (write_confined below the folder holding dest): dest itself is never entered through a
    // symbolic link, and a link or a non-folder there refuses both files, as does `kept` a
    // name it keeps (KEPT_FILE_REASON).
    NotebookDownload pull_kernel(const std::string& kernel_ref, const fs::path& dest, bool metadata,
                                 const KeptName& kept = {});
};

// Reads a notebook project folder as Kaggle's client does, from its parsed kernel-metadata.json
// (`metadata`; the caller reads the file once): the id and id_no, title, code file, language,
// type, switches, sources, keywords, docker image, its pinning and the machine shape. Before
// anything is read it refuses, as support::ValueError, what Kaggle's client refuses: a title
// shorter than five characters, no code file or a missing one, neither id nor id_no, an id
// naming a version, a language other than python, r or rmarkdown, a kernel type other than
// script or notebook, a pinning other than original or latest; and switches or lists of the
// wrong type. The code file is read with its line ends made "\n"; a notebook's code cells lose
// their outputs and a `source` list becomes one text; an R Markdown notebook goes as language
// "r". OsError / Utf8Error / JsonParseError for an unreadable code file.
SaveKernelRequest build_save_request(const fs::path& folder, const Json& metadata);

// Refuses, as build_save_request does, every metadata the push would refuse by its fields
// alone (the code file is neither looked for nor read): a caller can tell before it writes
// or sends anything that the push cannot go through. Throws support::ValueError.
void check_save_metadata(const Json& metadata);

// Settings of the real client.
struct Options {
    std::string endpoint;  // base URL; empty: endpoint_from_environment()
    // The User-Agent of every request, given by the product ("name/version"); empty: none.
    std::string user_agent;
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds rpc_timeout{120};  // whole RPC call
    // Transfers (downloads, uploads) fail when slower than this many bytes per second for
    // low_speed_time; they have no total limit.
    long low_speed_limit = 1;
    std::chrono::seconds low_speed_time{120};
    // 429 answers whose Retry-After is at most this long are waited out and retried (twice at
    // most); longer or missing ones are an ApiError at once.
    std::chrono::seconds max_retry_wait{30};
    // The most an extracted archive may write, in bytes, and the most members it may hold.
    std::uint64_t max_extract_bytes = std::uint64_t{64} << 30;
    std::uint64_t max_extract_entries = 1'000'000;
    // The most pages of output files one download reads; a listing going on past them is an
    // error.
    int max_output_pages = 500;
    // Upload PUTs answered 503 are resumed this many times before the upload fails.
    int upload_retries = 5;
};

// The real client over HTTPS. ConfigError for a refused endpoint.
std::shared_ptr<Client> make_http_client(Credentials credentials, Options options = {});

}  // namespace kaggle
