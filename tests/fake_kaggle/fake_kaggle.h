// The fake Kaggle service: a stand-in for Kaggle's public API on 127.0.0.1, used in-process by
// the tests and, through the `fake-kaggle` executable, by end-to-end tests and the local demo.
//
// It speaks the wire protocol tarrow's Kaggle client speaks (JSON POSTs to
// /v1/<package>.<Service>/<Method>, the live log stream, a 302 to a signed download URL, blob
// uploads) and keeps state a test sets up: kernels with the status sequence their runs go
// through, log events, output files, the executed notebook, datasets, the quota answer and the
// one accepted username/key pair.
//
// Two origins, both on 127.0.0.1 with ports of their own: the API origin checks HTTP Basic
// credentials on every call; the download origin stands in for signed cloud-storage URLs
// (output files, dataset archives, blob uploads) and checks nothing, so a test can prove that no
// Authorization header ever reaches it. Every request is recorded.
//
// Failures are scripted per call: a status code (with a JSON or raw body) for the next N calls,
// a delay, a live stream that stalls or drops mid-way, a refused push or dataset creation.
// Nothing here can block forever: stalls and delays have a ceiling, and stop() (or the
// destructor) wakes every waiting request before the listeners close.
//
// Thread-safe: the setup methods, the recorder and the request handlers share one mutex.
#pragma once

#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_kaggle {

namespace detail {
struct State;
}

using Json = support::json::Json;
using Millis = std::chrono::milliseconds;

// The calls the service answers; scripted failures, delays and the recorder use them.
enum class Call {
    ListKernels,
    SaveKernel,
    GetKernelSessionStatus,
    CancelKernelSession,
    ListKernelSessionOutput,
    GetKernel,
    GetAcceleratorQuotaStatistics,
    ListDatasets,
    ListDatasetFiles,
    GetDatasetStatus,
    DownloadDataset,
    CreateDataset,
    CreateDatasetVersion,
    StartBlobUpload,
    LogStream,       // GET /v1/kernels/logs/stream/{owner}/{slug}
    OutputFile,      // GET of a kernel output file on the download origin
    DatasetArchive,  // GET of a dataset zip on the download origin
    BlobPut,         // PUT of upload bytes on the download origin
    Unknown,         // anything else (answered 404)
};

// The method name as it appears on the wire ("ListKernels", ...); "LogStream" etc. for the rest.
const char* call_name(Call call);

// One log event as Kaggle's log answers carry it.
struct LogEvent {
    std::string stream_name = "stdout";  // "stdout" or "stderr"
    double time = 0;                     // seconds since the run started
    std::string data;                    // text with its own line breaks
    // The event exists once the kernel's run has reached this step of its status sequence
    // (0: from the start). Lets a live stream show lines as the run advances.
    int step = 0;
};

// A file served from the download origin. The name is the service's, untrusted by clients:
// tests put hostile names ("../x", "/abs", "a/../../b") here on purpose.
struct File {
    std::string name;
    std::string content;
    // When set, the output listing points here instead of at the download origin (the
    // benchmarks serve large files from a static file server that curl fetches too). Empty
    // by default, so that {name, content} alone makes a File.
    std::string url = {};
};

// A zip member; `symlink` makes it a Unix symbolic link whose target is `content`.
struct ZipEntry {
    std::string name;
    std::string content;
    bool symlink = false;
};

// Builds a zip archive in memory (libzip). Names are stored exactly as given, ".." included;
// every entry carries the time `modified` (seconds since the epoch), so equal input gives equal
// bytes.
std::string make_zip(const std::vector<ZipEntry>& entries, std::int64_t modified = 1777622400);

struct Kernel {
    std::string ref;  // "owner/slug"
    std::string title;
    // The statuses the run goes through. A status call answers the current one and then moves
    // on (when auto_advance); the last one stays. An empty text is answered without a `status`
    // member. Terminal: COMPLETE, ERROR, CANCEL_ACKNOWLEDGED (any letter case).
    std::vector<std::string> statuses = {"QUEUED", "RUNNING", "COMPLETE"};
    bool auto_advance = true;
    std::string failure_message;  // sent with the status when not empty
    std::vector<LogEvent> log;
    std::vector<File> outputs;
    std::string notebook_source;  // the executed notebook (GetKernel blob.source)
    std::string language = "python";
    std::string kernel_type = "notebook";
    bool is_private = true;
    bool enable_gpu = false;
    bool enable_tpu = false;
    bool enable_internet = true;
    std::string machine_shape;
    std::string docker_image;
    std::string last_run_time = "2026-06-01T10:00:00.000Z";
    int version = 1;
    std::int64_t id = 0;          // 0: the service assigns one
    std::int64_t session_id = 0;  // CancelKernelSession accepts this id (0: none)
    // Members merged into the next SaveKernel answer of this kernel, e.g. {"error": "..."} or
    // {"invalidDatasetSources": ["a/b"]}. A push answered with `error` changes nothing.
    Json push_answer = Json::object();
    // After a push: GetKernel answers with the pushed notebook as run (code cells numbered
    // from 1, each with a one-line stream output) instead of notebook_source.
    bool executed_from_push = false;
    // After a push: the outputs end with "_tarrow_progress.json", the tracker's record of a
    // run of the pushed notebook (one "done" entry per code cell but the tracker's own).
    bool progress_from_push = false;
};

// How the live log stream of a kernel behaves on its next connections.
enum class StreamMode {
    Normal,       // replay, follow new events, END_OF_LOG when the run ends
    Stall,        // send `after_events` events, then nothing until the stall ceiling or stop()
    Drop,         // send `after_events` events, then cut the connection (no END_OF_LOG)
    Unavailable,  // 404 with a plain-text body, as a service without the stream answers
};

struct StreamScript {
    StreamMode mode = StreamMode::Normal;
    std::size_t after_events = 0;
    Millis stall_limit{30000};  // the longest a stalled stream stays open
    // A normal stream with no new event for this long is cut, as Kaggle cuts idle streams.
    Millis idle_cut{180000};
};

struct DatasetFile {
    std::string name;
    std::string content;
    std::string creation_date = "2026-05-01T08:00:00.000Z";
};

struct Dataset {
    std::string ref;  // "owner/slug"
    std::string title;
    std::string subtitle;
    bool is_private = false;
    int version = 1;
    std::string last_updated = "2026-05-01T08:00:00.000Z";
    std::string status = "READY";  // GetDatasetStatus answer
    std::vector<DatasetFile> files;
    // Extra members of the downloaded archive only (hostile names, links).
    std::vector<ZipEntry> extra_archive_entries;
    // When set, DownloadDataset redirects here instead of to an archive built from `files`.
    std::string archive_url;
};

// A finished or partial blob upload.
struct Upload {
    std::string token;
    std::string name;
    std::int64_t content_length = 0;
    std::string bytes;  // received so far
    bool complete = false;
};

// A scripted failure: the next `times` calls answer this instead of the real answer.
struct Failure {
    int status = 500;
    std::string message = "Internal Server Error";
    // Body sent as is instead of {"code": status, "message": ...}; its Content-Type is
    // application/json when it parses as JSON (an error body on a 200), else text/plain.
    std::optional<std::string> raw_body;
    std::map<std::string, std::string> headers;  // e.g. {"Retry-After", "3"}
    // BlobPut only: keep this many leading bytes of the body before failing (a broken upload).
    std::size_t keep_bytes = 0;
    // OutputFile and DatasetArchive only: answer 200 announcing the full length, send this many
    // bytes, then cut the connection (status and body above are not used).
    std::optional<std::size_t> truncate_at;
    // With truncate_at: hold the connection silent this long before cutting it (a stalled
    // transfer; stop() ends the wait).
    Millis stall_before_cut{0};
    // API calls only: the failure waits for the request whose body asks for this page
    // ("pageToken"); requests for other pages are answered as usual meanwhile.
    std::optional<std::string> page_token;
};

struct RecordedRequest {
    bool download_origin = false;  // false: the API origin
    Call call = Call::Unknown;
    std::string method;
    std::string path;  // without the query
    // The client's port: requests with the same one came over the same connection.
    int remote_port = 0;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    // The body (its first MiB).
    std::string body;

    // The first header of that name (any letter case), if present.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (null when it is not JSON).
    Json json() const;
};

struct Credentials {
    std::string username = "tester";
    std::string key = "0123456789abcdef0123456789abcdef";
};

class Service {
  public:
    // Binds both origins to 127.0.0.1 (port 0: a free one) and starts serving.
    explicit Service(int api_port = 0, int download_port = 0);
    ~Service();  // stop()
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Wakes every waiting request (streams, stalls, delays) and closes both listeners.
    // Returns within a few seconds; later calls do nothing.
    void stop();

    std::string base_url() const;           // "http://127.0.0.1:<port>" (the API origin)
    std::string download_base_url() const;  // the download origin
    int port() const;
    int download_port() const;

    // ---- state setup ----
    void set_credentials(Credentials credentials);
    Credentials credentials() const;
    // Adds or replaces a kernel (by ref). Its run starts at the first status.
    void add_kernel(Kernel kernel);
    std::optional<Kernel> kernel(const std::string& ref) const;
    // The status the next status call answers.
    std::string kernel_status(const std::string& ref) const;
    // Moves the run one step on (no effect at the last status).
    void advance_status(const std::string& ref);
    // Jumps to that status (appended to the sequence if absent).
    void set_status(const std::string& ref, const std::string& status);
    void append_log(const std::string& ref, LogEvent event);
    void set_stream_script(const std::string& ref, StreamScript script);
    void add_dataset(Dataset dataset);
    std::optional<Dataset> dataset(const std::string& ref) const;
    // The GetAcceleratorQuotaStatistics answer (default {}).
    void set_quota(Json answer);
    // Members merged into the next CreateDataset / CreateDatasetVersion answer, e.g.
    // {"status": "error", "error": "..."}; an answer with `error` set creates nothing.
    void set_dataset_create_answer(Json members);
    std::vector<Upload> uploads() const;

    // ---- scripted failures ----
    // On the API origin a failure replaces the answer of a request that passed the credential
    // check; on the download origin it applies to every request of that call.
    void fail_next(Call call, Failure failure, int times = 1);
    // The next `times` calls wait this long first (bounded by stop()).
    void delay_next(Call call, Millis delay, int times = 1);

    // ---- recorder ----
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(Call call) const;
    void clear_requests();
    // Waits until at least `count` requests of that call arrived; false on timeout.
    bool wait_for_requests(Call call, std::size_t count, Millis timeout) const;

    // ---- scenario ----
    // Loads kernels, datasets, quota and credentials from a scenario document (the format is
    // described at the top of main.cpp). Throws std::runtime_error on a malformed document.
    void load_scenario(const Json& scenario);

  private:
    std::shared_ptr<detail::State> state_;
};

}  // namespace fake_kaggle
