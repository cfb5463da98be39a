// Inside the fake Kaggle service: the shared state behind Service and the request handlers of
// both origins. Not for tests; they use fake_kaggle.h.
#pragma once

#include "fake_kaggle/fake_kaggle.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace fake_kaggle::detail {

struct KernelState {
    Kernel kernel;
    std::size_t position = 0;  // index into kernel.statuses
    StreamScript stream;
    std::string pushed_text;  // the `text` of the last accepted push
};

struct State {
    mutable std::mutex mutex;
    // Signalled on every change a waiting request may care about: new requests, status moves,
    // new log events, stop.
    mutable std::condition_variable changed;
    bool stopping = false;

    Credentials credentials;
    std::vector<KernelState> kernels;  // in the order added
    std::vector<Dataset> datasets;
    Json quota = Json::object();
    Json dataset_create_answer = Json::object();
    std::vector<Upload> uploads;
    std::int64_t next_id = 41000;
    std::map<Call, std::deque<Failure>> failures;
    std::map<Call, std::deque<Millis>> delays;
    std::vector<RecordedRequest> recorded;

    httplib::Server api;
    httplib::Server download;
    std::thread api_thread;
    std::thread download_thread;
    int api_port = 0;
    int download_port = 0;

    // Lookups; the caller holds `mutex`.
    KernelState* find_kernel(const std::string& ref);
    Dataset* find_dataset(const std::string& ref);
    Upload* find_upload(const std::string& token);
    std::string download_base() const;
};

// ---- kernel runs (the caller holds the mutex) ----
std::string current_status(const KernelState& kernel);
bool is_terminal(const std::string& status);
// The events that exist at the run's current step, in the order a stream sends them; they
// point into the kernel, valid while the caller holds the mutex.
std::vector<const LogEvent*> visible_events(const KernelState& kernel);
Json event_json(const LogEvent& event);
// Appends the events as a JSON array; `escaped`: as the inside of a JSON string holding that
// array (the one-shot log answer's `log` member). Built one event at a time, so an answer
// holds the text it sends and little else.
void append_events_json(std::string& out, const std::vector<const LogEvent*>& events,
                        bool escaped);
// Moves to that status (appended when absent).
void jump_to_status(KernelState& kernel, const std::string& status);

// ---- what a run of the pushed notebook leaves (fake_kaggle_pushed.cpp) ----
// The pushed notebook as run: code cells numbered from 1, each with a one-line stream
// output; the text itself when it is no notebook.
std::string executed_from_push(const std::string& pushed_text);
// The tracker's progress record for the pushed notebook: one "done" entry per code cell
// other than the tracker cell itself, numbered from 1; nullopt when the text is no notebook.
std::optional<std::string> progress_from_push(const std::string& pushed_text);
// The kernel's output files as listed and served: the scenario's, then the progress file
// when the kernel derives one from its push.
std::vector<File> served_outputs(const KernelState& kernel);
// The source GetKernel answers with.
std::string executed_notebook(const KernelState& kernel);

// ---- small text helpers ----
std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Decodes standard base64; nullopt when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string owner_of(const std::string& ref);
std::string slug_of(const std::string& ref);
// An ISO-8601 UTC time ("2026-05-01T08:00:00.000Z") as seconds since the epoch.
std::int64_t epoch_seconds(const std::string& iso);
// An ISO-8601 UTC time as an HTTP date ("Fri, 01 May 2026 08:00:00 GMT").
std::string http_date(const std::string& iso);

// Registers every route of both origins on the state's servers.
void install_routes(State& state);

}  // namespace fake_kaggle::detail
