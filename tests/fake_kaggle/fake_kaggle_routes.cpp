// The fake Kaggle service's request handlers: the JSON calls and the live log stream on the API
// origin, file downloads and blob uploads on the download origin.
//
// Every request is recorded first, then waits out a scripted delay; API requests then need the
// accepted Basic credentials (401 otherwise), and a scripted failure replaces the answer.
// Answers follow the service's JSON conventions: lowerCamelCase keys, members at their default
// value left out, 64-bit sizes as numeric strings.
#include "fake_kaggle/fake_kaggle_state.h"

#include <algorithm>
#include <climits>
#include <ctime>

namespace fake_kaggle::detail {

namespace {

using httplib::Request;
using httplib::Response;
using Clock = std::chrono::steady_clock;

// Serves two httplib origins held in State: the API origin, with JSON calls and the live log
// stream, and the download origin, with output files, dataset archives and blob uploads.
// install_routes wraps every handler in serve_api or serve_download, which record the request,
// wait out a scripted delay, check credentials (API origin only), apply any scripted failure and
// then run the handler. Handlers read and change the shared State under s.mutex and throw Refusal
// for error answers. s.changed is notified after recording and after kernel changes, which wakes
// delays, stalls and log streams that are waiting on it. URLs handed out by the API calls point at
// the download origin's routes, so those answers and the download handlers must agree on paths.
constexpr std::size_t RECORDED_BODY_LIMIT = std::size_t{1} << 20;
// Default page size for listing kernels, session outputs and dataset files, and the fixed page
// size for listing datasets, which reads no pageSize.
constexpr int PAGE_SIZE = 20;
// How often an idle log stream writes a keep-alive comment line.
constexpr auto PING_INTERVAL = std::chrono::seconds(2);
// Appended to each download-origin URL these handlers hand out; routes match only the path, so
// this query never affects which handler runs, though record keeps it.
constexpr const char* SIGNATURE = "?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Signature=f00d";

// A request the service answers with an error: status and message.
struct Refusal {
    // Thrown by handlers rather than returned; answering_errors turns it into a {code, message}
    // answer with this status.
    int status;
    std::string message;
};

// Maps the service and method captured from /v1/<service>/<method> to a Call; the match is
// case-sensitive, and any other pair gives Call::Unknown, which the POST route still records
// before answering 404.
Call rpc_call(const std::string& service, const std::string& method) {
    static const std::map<std::string, Call> calls = {
        {"kernels.KernelsApiService/ListKernels", Call::ListKernels},
        {"kernels.KernelsApiService/SaveKernel", Call::SaveKernel},
        {"kernels.KernelsApiService/GetKernelSessionStatus", Call::GetKernelSessionStatus},
        {"kernels.KernelsApiService/CancelKernelSession", Call::CancelKernelSession},
        {"kernels.KernelsApiService/ListKernelSessionOutput", Call::ListKernelSessionOutput},
        {"kernels.KernelsApiService/GetKernel", Call::GetKernel},
        {"kernels.KernelsApiService/GetAcceleratorQuotaStatistics",
         Call::GetAcceleratorQuotaStatistics},
        {"datasets.DatasetApiService/ListDatasets", Call::ListDatasets},
        {"datasets.DatasetApiService/ListDatasetFiles", Call::ListDatasetFiles},
        {"datasets.DatasetApiService/GetDatasetStatus", Call::GetDatasetStatus},
        {"datasets.DatasetApiService/DownloadDataset", Call::DownloadDataset},
        {"datasets.DatasetApiService/CreateDataset", Call::CreateDataset},
        {"datasets.DatasetApiService/CreateDatasetVersion", Call::CreateDatasetVersion},
        {"blobs.BlobApiService/StartBlobUpload", Call::StartBlobUpload},
    };
    // For example service "kernels.KernelsApiService" and method "SaveKernel" form the key
    // "kernels.KernelsApiService/SaveKernel".
    auto it = calls.find(service + "/" + method);
    return it == calls.end() ? Call::Unknown : it->second;
}

// ---- answers ----

// Answers above this size go uncompressed whatever the client accepts: httplib compresses at
// a slow setting, and compressing tens of megabytes (a long run's log) took minutes where
// sending them over loopback takes a second.
constexpr std::size_t MAX_COMPRESSED = std::size_t{1} << 20;

// Sets the body; httplib compresses a body set whole but sends one given by a sized provider
// as it is.
void set_body(Response& res, std::string content, const std::string& type) {
    // A body of exactly 1 MiB still takes this path and may be compressed.
    if (content.size() <= MAX_COMPRESSED) {
        res.set_content(std::move(content), type);
        return;
    }
    // Held by a shared_ptr so the provider lambda, which httplib keeps and calls after this
    // returns, keeps the text alive.
    auto data = std::make_shared<std::string>(std::move(content));
    res.set_content_provider(
        data->size(), type,
        [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Clamps the last piece: with 10 bytes, offset 8 and length 5, only 2 bytes are
            // written.
            return sink.write(data->data() + offset, std::min(length, data->size() - offset));
        });
}

void answer_json(Response& res, const Json& body, int status = 200) {
    res.status = status;
    set_body(res, body.dump(), "application/json");
}

// Sets the HTTP status and mirrors it in the body, as {"code": status, "message": message}.
void answer_error(Response& res, int status, const std::string& message) {
    Json body = Json::object();
    body["code"] = status;
    body["message"] = message;
    answer_json(res, body, status);
}

// A scripted failure either sends its raw body verbatim or a standard error answer; its extra
// headers are added in both cases.
void answer_failure(Response& res, const Failure& failure) {
    if (failure.raw_body) {
        res.status = failure.status;
        // Parsing with exceptions off yields a discarded value instead of throwing, so any text
        // that is not JSON goes out as text/plain.
        bool json = !Json::parse(*failure.raw_body, nullptr, false).is_discarded();
        res.set_content(*failure.raw_body, json ? "application/json" : "text/plain");
    } else {
        answer_error(res, failure.status, failure.message);
    }
    for (const auto& [name, value] : failure.headers)
        res.set_header(name, value);
}

// Members at their default value are left out of answers.
void put_text(Json& o, const char* key, const std::string& value) {
    // Leaves an empty string out, so "" and a missing key read the same to clients.
    if (!value.empty())
        o[key] = value;
}
void put_flag(Json& o, const char* key, bool value) {
    if (value)
        o[key] = true;
}
// Leaves zero out; an id or version of 0 never appears in an answer.
void put_int(Json& o, const char* key, std::int64_t value) {
    if (value != 0)
        o[key] = value;
}

// ---- request fields ----

std::string text_of(const Json& body, const char* key) {
    // A value present but not a string reads as empty, just as a missing key does.
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts only text that stoll consumes entirely: "12" gives 12, "12a" gives nullopt; empty or
// out-of-range text makes stoll throw, which also gives nullopt.
std::optional<std::int64_t> parse_int(const std::string& text) {
    try {
        std::size_t used = 0;
        auto value = std::stoll(text, &used);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Integers arrive as numbers or numeric strings; anything else reads as the fallback.
std::int64_t int_of(const Json& body, const char* key, std::int64_t fallback) {
    auto it = body.find(key);
    if (it == body.end())
        return fallback;
    // Floating-point values such as 2.0 are not integers here and fall through to the fallback.
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_string())
        return parse_int(it->get<std::string>()).value_or(fallback);
    return fallback;
}

// As int_of, with 0 read as the fallback too: the service reads an unset number and a zero
// alike, so a client may send either for "the default".
std::int64_t int_or_default(const Json& body, const char* key, std::int64_t fallback) {
    // For example page 0 and page missing both read as page 1.
    auto value = int_of(body, key, fallback);
    return value == 0 ? fallback : value;
}

// Only a real JSON boolean counts; the string "true" gives nullopt, so callers keep their current
// value.
std::optional<bool> flag_of(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// The page token for outputs and dataset files is a decimal offset into the whole list: "" starts
// at 0, "40" at the 41st item, and a negative or non-numeric token is refused with 400.
std::size_t page_offset(const Json& body) {
    auto token = text_of(body, "pageToken");
    if (token.empty())
        return 0;
    auto value = parse_int(token);
    if (!value || *value < 0)
        throw Refusal{400, "Invalid page token"};
    return static_cast<std::size_t>(*value);
}

// Current UTC time to the second, with a literal ".000Z" for the milliseconds; gmtime_r is the
// POSIX reentrant form.
std::string now_iso() {
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// ---- the pipeline every request goes through ----

void record(State& s, bool download, Call call, const Request& req) {
    // Runs before the delay and the credential check, so refused and unauthorized requests are
    // recorded too.
    RecordedRequest r;
    r.download_origin = download;
    r.call = call;
    r.method = req.method;
    r.path = req.path;
    r.remote_port = req.remote_port;
    // The query is everything after the first '?' in the raw target, left undecoded.
    auto q = req.target.find('?');
    if (q != std::string::npos)
        r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        r.headers.emplace_back(name, value);
    }
    // Only the first 1 MiB of a body is kept, bounding memory for large uploads.
    r.body = req.body.substr(0, RECORDED_BODY_LIMIT);
    {
        // The lock is released before notify_all so woken waiters can take the mutex at once.
        std::lock_guard lock(s.mutex);
        s.recorded.push_back(std::move(r));
    }
    s.changed.notify_all();
}

// Takes the oldest scripted delay for this call, one per request; operator[] creates an empty
// queue for a call never scripted. The wait releases the mutex, so other requests proceed, and
// ends early once stopping is set so shutdown need not wait out the delay.
void take_delay(State& s, Call call) {
    std::unique_lock lock(s.mutex);
    auto& queue = s.delays[call];
    if (queue.empty())
        return;
    Millis delay = queue.front();
    queue.pop_front();
    s.changed.wait_for(lock, delay, [&] { return s.stopping; });
}

// Only the front failure is looked at: it is taken when it names no page token or names the one
// this request sent. Example: the front targets "20" and the request asks for the first page
// (token ""), so nothing is taken and that failure also holds back any queued behind it.
std::optional<Failure> take_failure(State& s, Call call, const std::string& page_token = {}) {
    std::lock_guard lock(s.mutex);
    auto& queue = s.failures[call];
    if (queue.empty() || (queue.front().page_token && *queue.front().page_token != page_token))
        return std::nullopt;
    Failure f = queue.front();
    queue.pop_front();
    return f;
}

// Accepts only the Basic scheme (case-insensitive) carrying base64 of "username:key"; credentials
// are read under the mutex because they live in shared state.
bool authorized(State& s, const Request& req) {
    auto header = req.get_header_value("Authorization");
    constexpr std::string_view BASIC = "Basic ";
    // A header of just "Basic " is refused because it carries no credentials.
    if (header.size() <= BASIC.size() || !iequals(header.substr(0, BASIC.size()), BASIC)) {
        return false;
    }
    auto decoded = base64_decode(std::string_view(header).substr(BASIC.size()));
    std::lock_guard lock(s.mutex);
    return decoded && *decoded == s.credentials.username + ":" + s.credentials.key;
}

// Runs a route's handler; a refusal becomes its error answer, anything else a 500.
template <typename Handler>
void answering_errors(Response& res, Handler&& handler) {
    // Exceptions of types other than Refusal and std::exception are not caught here.
    try {
        handler();
    } catch (const Refusal& refusal) {
        answer_error(res, refusal.status, refusal.message);
    } catch (const std::exception& e) {
        answer_error(res, 500, e.what());
    }
}

using ApiHandler = std::function<void(State&, const Json&, const Request&, Response&)>;

// Order matters: record, delay, credential check, scripted failure, body check, handler. An
// unauthorized request never consumes a failure, and a scripted failure is answered even when the
// body is not JSON. GET routes read as an empty object body.
void serve_api(State& s, Call call, const Request& req, Response& res, const ApiHandler& handler) {
    record(s, false, call, req);
    take_delay(s, call);
    if (!authorized(s, req)) {
        answer_error(res, 401, "Unauthorized");
        return;
    }
    Json body = Json::object();
    if (req.method == "POST")
        body = Json::parse(req.body, nullptr, false);
    const bool object = !body.is_discarded() && body.is_object();
    // The page token is passed only for an object body, so a failure targeted at a page fires on
    // the request for that page.
    if (auto failure = take_failure(s, call, object ? text_of(body, "pageToken") : "")) {
        answer_failure(res, *failure);
        return;
    }
    if (!object) {
        answer_error(res, 400, "Invalid JSON body");
        return;
    }
    answering_errors(res, [&] { handler(s, body, req, res); });
}

using DownloadHandler =
    std::function<void(State&, const std::optional<Failure>&, const Request&, Response&)>;

// The download origin checks no credentials; failures are taken with an empty page token, so one
// targeted at a page never matches here.
void serve_download(State& s, Call call, const Request& req, Response& res,
                    const DownloadHandler& handler) {
    record(s, true, call, req);
    take_delay(s, call);
    auto failure = take_failure(s, call);
    // Uploads and truncated downloads apply their failure themselves.
    if (failure && call != Call::BlobPut && !failure->truncate_at) {
        answer_failure(res, *failure);
        return;
    }
    answering_errors(res, [&] { handler(s, failure, req, res); });
}

// Sends a file; a truncating failure announces the full length, sends a prefix, optionally
// stalls, and cuts the connection.
void send_file(State& s, Response& res, std::string content, const std::string& type,
               const std::optional<Failure>& failure) {
    // With a truncating failure the provider announces the full size but serves bytes only below
    // cut. Example: 1000 bytes with truncate_at 300 sends bytes 0–299, then the next call waits up
    // to the stall, or until stopping, and returns false so httplib drops the connection.
    if (!failure || !failure->truncate_at) {
        set_body(res, std::move(content), type);
        return;
    }
    auto size = content.size();
    auto cut = std::min(*failure->truncate_at, size);
    auto stall = failure->stall_before_cut;
    auto data = std::make_shared<std::string>(std::move(content));
    // Captured as a pointer because the provider runs later on the server's thread, after this
    // function returns.
    State* state = &s;
    res.set_content_provider(
        size, type,
        [data, cut, stall, state](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset < cut)
                return sink.write(data->data() + offset, std::min(length, cut - offset));
            // The mutex is taken only to wait on changed, so a stopping server cuts the stall
            // short.
            std::unique_lock lock(state->mutex);
            state->changed.wait_for(lock, stall, [&] { return state->stopping; });
            return false;
        });
}

// ---- kernels ----

std::string user(const State& s) {
    // The signed-in user is the configured username; callers in this file read it under s.mutex.
    return s.credentials.username;
}

// A kernel the signed-in user may see; 403 otherwise, as the service answers for a private or
// misspelled kernel.
KernelState& visible_kernel(State& s, const std::string& ref) {
    // A missing kernel and another user's private kernel both give 403, so a client cannot tell
    // them apart. The owner comparison ignores case, and the returned reference points into
    // s.kernels, so callers hold the mutex while using it.
    auto* k = s.find_kernel(ref);
    if (!k || (k->kernel.is_private && !iequals(owner_of(k->kernel.ref), user(s)))) {
        throw Refusal{403, "Permission denied"};
    }
    return *k;
}

std::string kernel_ref(const Json& body) {
    // Missing fields give refs such as "alice/" or "/", which then fail the lookup.
    return text_of(body, "userName") + "/" + text_of(body, "kernelSlug");
}

// get_kernel asks for the id; list rows leave it out.
Json kernel_metadata(const KernelState& ks, bool with_id) {
    const Kernel& k = ks.kernel;
    Json m = Json::object();
    if (with_id)
        put_int(m, "id", k.id);
    put_text(m, "ref", k.ref);
    put_text(m, "title", k.title);
    put_text(m, "author", owner_of(k.ref));
    put_text(m, "slug", slug_of(k.ref));
    put_text(m, "lastRunTime", k.last_run_time);
    put_text(m, "language", k.language);
    put_text(m, "kernelType", k.kernel_type);
    put_flag(m, "isPrivate", k.is_private);
    put_flag(m, "enableGpu", k.enable_gpu);
    put_flag(m, "enableTpu", k.enable_tpu);
    put_flag(m, "enableInternet", k.enable_internet);
    put_int(m, "currentVersionNumber", k.version);
    put_text(m, "machineShape", k.machine_shape);
    put_text(m, "dockerImage", k.docker_image);
    return m;
}

// The needle must already be lowercase; callers lower the search text once before the loop.
bool contains_folded(const std::string& haystack, const std::string& folded_needle) {
    return lower(haystack).find(folded_needle) != std::string::npos;
}

void list_kernels(State& s, const Json& body, const Request&, Response& res) {
    // Pages are 1-based and 1 to 100 rows long; the next page is offered as a page number, which
    // clients send back as "page", not as pageToken.
    auto page = int_or_default(body, "page", 1);
    auto page_size = int_or_default(body, "pageSize", PAGE_SIZE);
    if (page < 1 || page_size < 1 || page_size > 100)
        throw Refusal{400, "Invalid page size"};
    bool mine_only = iequals(text_of(body, "group"), "PROFILE");
    auto search = lower(text_of(body, "search"));
    std::lock_guard lock(s.mutex);
    std::vector<const KernelState*> found;
    for (const auto& ks : s.kernels) {
        bool mine = iequals(owner_of(ks.kernel.ref), user(s));
        // Without the PROFILE group, other users' private kernels are hidden while the user's own
        // private kernels still show.
        if ((mine_only && !mine) || (!mine && ks.kernel.is_private))
            continue;
        if (!search.empty() && !contains_folded(ks.kernel.ref, search) &&
            !contains_folded(ks.kernel.title, search)) {
            continue;
        }
        found.push_back(&ks);
    }
    Json answer = Json::object();
    // Example: page 2 of 20 with 45 matches gives rows 20–39, and since 40 < 45 nextPageToken is
    // "3"; with exactly 40 matches no token is sent.
    auto first = static_cast<std::size_t>((page - 1) * page_size);
    // A page with no rows leaves the "kernels" key out entirely.
    for (auto i = first; i < found.size() && i < first + page_size; ++i) {
        answer["kernels"].push_back(kernel_metadata(*found[i], false));
    }
    if (first + page_size < found.size())
        answer["nextPageToken"] = std::to_string(page + 1);
    answer_json(res, answer);
}

void save_kernel(State& s, const Json& body, const Request&, Response& res) {
    // The slug may be "owner/slug" or a bare slug, which is put under the signed-in user.
    auto id = text_of(body, "slug");
    std::lock_guard lock(s.mutex);
    if (id.find('/') == std::string::npos)
        id = user(s) + "/" + id;
    // For example "alice/" has an empty slug and is refused with 400.
    if (slug_of(id).empty())
        throw Refusal{400, "A kernel slug is required"};
    if (!iequals(owner_of(id), user(s)))
        throw Refusal{403, "Permission denied"};

    auto* ks = s.find_kernel(id);
    // A scripted push answer is consumed by this save, whether it refuses the save or adds
    // members; a kernel not yet known has no scripted answer.
    Json extra = ks ? ks->kernel.push_answer : Json::object();
    if (ks)
        ks->kernel.push_answer = Json::object();
    if (!text_of(extra, "error").empty()) {
        // An answer carrying an error is sent as scripted and the kernel keeps its version and
        // settings.
        answer_json(res, extra);  // refused: nothing changes
        return;
    }
    if (!ks) {
        Kernel fresh;
        fresh.ref = id;
        // New kernels take their id from the shared next_id counter, which upload tokens also draw
        // from.
        fresh.id = s.next_id++;
        fresh.version = 0;
        s.kernels.push_back(KernelState{std::move(fresh), 0, {}, {}});
        ks = &s.kernels.back();
    }
    Kernel& k = ks->kernel;
    // A first save takes the fresh version 0 to 1; each later save adds one.
    k.version += 1;
    if (auto title = text_of(body, "newTitle"); !title.empty())
        k.title = title;
    // Title falls back to the slug only when no title was ever given.
    if (k.title.empty())
        k.title = slug_of(id);
    if (auto language = text_of(body, "language"); !language.empty())
        k.language = language;
    if (auto type = text_of(body, "kernelType"); !type.empty())
        k.kernel_type = type;
    if (auto shape = text_of(body, "machineShape"); !shape.empty())
        k.machine_shape = shape;
    // Flags change only when sent as JSON booleans; otherwise the kernel keeps its previous
    // setting.
    k.is_private = flag_of(body, "isPrivate").value_or(k.is_private);
    k.enable_gpu = flag_of(body, "enableGpu").value_or(k.enable_gpu);
    k.enable_tpu = flag_of(body, "enableTpu").value_or(k.enable_tpu);
    k.enable_internet = flag_of(body, "enableInternet").value_or(k.enable_internet);
    ks->pushed_text = text_of(body, "text");
    // Storing the new source and resetting position to 0 changes what the status and log calls
    // report for this kernel, so waiters are notified.
    ks->position = 0;  // a new version starts a new run
    s.changed.notify_all();

    Json answer = Json::object();
    answer["ref"] = k.ref;
    answer["url"] = "https://www.kaggle.com/code/" + k.ref;
    answer["versionNumber"] = k.version;
    put_int(answer, "kernelId", k.id);
    // Scripted members overwrite the standard ones, versionNumber included.
    for (auto& [key, value] : extra.items())
        answer[key] = value;
    answer_json(res, answer);
}

void kernel_session_status(State& s, const Json& body, const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    auto& ks = visible_kernel(s, kernel_ref(body));
    Json answer = Json::object();
    // The answer is built before advancing, so with auto_advance each poll reports the status
    // first and then moves position one step, stopping at the last index of statuses.
    put_text(answer, "status", current_status(ks));
    put_text(answer, "failureMessage", ks.kernel.failure_message);
    if (ks.kernel.auto_advance && ks.position + 1 < ks.kernel.statuses.size()) {
        ++ks.position;
        s.changed.notify_all();
    }
    answer_json(res, answer);
}

void cancel_kernel_session(State& s, const Json& body, const Request&, Response& res) {
    // Found by kernelSessionId across all kernels; 0 never matches, and if several share an id the
    // last one wins.
    auto session = int_of(body, "kernelSessionId", 0);
    std::lock_guard lock(s.mutex);
    Json answer = Json::object();
    KernelState* target = nullptr;
    for (auto& ks : s.kernels) {
        if (session != 0 && ks.kernel.session_id == session)
            target = &ks;
    }
    if (!target) {
        // An unknown session is answered 200 with errorMessage rather than an HTTP error.
        answer["errorMessage"] = "Kernel session " + std::to_string(session) + " not found";
    } else if (!iequals(owner_of(target->kernel.ref), user(s))) {
        throw Refusal{403, "Permission denied"};
    } else if (!is_terminal(current_status(*target))) {
        jump_to_status(*target, "CANCEL_ACKNOWLEDGED");
        s.changed.notify_all();
    }
    answer_json(res, answer);
}

void kernel_session_output(State& s, const Json& body, const Request&, Response& res) {
    // Page size must be 1–1000; the page token is an offset into served_outputs.
    auto page_size = int_or_default(body, "pageSize", PAGE_SIZE);
    if (page_size < 1 || page_size > 1000)
        throw Refusal{400, "Invalid page size"};
    auto offset = page_offset(body);
    std::lock_guard lock(s.mutex);
    auto& ks = visible_kernel(s, kernel_ref(body));
    const auto outputs = served_outputs(ks);
    Json files = Json::array();
    for (auto i = offset; i < outputs.size() && i < offset + page_size; ++i) {
        Json file = Json::object();
        file["fileName"] = outputs[i].name;
        // Without a scripted URL the file points at the download origin by its index in
        // served_outputs, e.g. kernel alice/nb, index 3 gives <download base>/outputs/alice/nb/3
        // plus the signature query, which output_file resolves.
        file["url"] = !outputs[i].url.empty() ? outputs[i].url
                                              : s.download_base() + "/outputs/" + ks.kernel.ref +
                                                    "/" + std::to_string(i) + SIGNATURE;
        files.push_back(file);
    }
    // {"files": [...], "log": "<the events as JSON text>", "nextPageToken": "..."}, the log
    // written straight into the answer's text.
    std::string answer = "{";
    if (!files.empty())
        answer += "\"files\":" + files.dump() + ",";
    answer += "\"log\":\"";
    append_events_json(answer, visible_events(ks), true);
    answer += "\"";
    // The token is the next offset: offset 0, page size 20 and 25 outputs give "20".
    if (offset + page_size < outputs.size())
        answer += ",\"nextPageToken\":" + Json(std::to_string(offset + page_size)).dump();
    answer += "}";
    set_body(res, std::move(answer), "application/json");
}

// Unlike the listing, metadata here includes the id, and the blob carries the source from
// executed_notebook.
void get_kernel(State& s, const Json& body, const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    auto& ks = visible_kernel(s, kernel_ref(body));
    Json answer = Json::object();
    answer["metadata"] = kernel_metadata(ks, true);
    Json blob = Json::object();
    put_text(blob, "source", executed_notebook(ks));
    put_text(blob, "language", ks.kernel.language);
    put_text(blob, "kernelType", ks.kernel.kernel_type);
    put_text(blob, "slug", slug_of(ks.kernel.ref));
    answer["blob"] = blob;
    answer_json(res, answer);
}

void accelerator_quota(State& s, const Json&, const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    // The scripted quota JSON is answered as it stands.
    answer_json(res, s.quota);
}

// The live log: server-sent events while the run is live, the whole log as a JSON array once
// it has ended. Every connection replays from the first event.
bool stream_events(State& s, const std::string& ref, const StreamScript& script,
                   httplib::DataSink& sink) {
    // Replays every event from the first, keeping the mutex except while writing. Each pass looks
    // the kernel up again, sends events not yet sent, and ends with END_OF_LOG and sink.done once
    // the run is terminal and all is sent. Scripted modes stop at after_events and then drop or
    // stall; otherwise an idle_cut without news ends the stream.
    const bool scripted = script.mode != StreamMode::Normal;
    std::size_t sent = 0;
    auto last_news = Clock::now();
    auto next_ping = last_news + PING_INTERVAL;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopping)
            return false;
        auto* ks = s.find_kernel(ref);
        if (!ks)
            return false;
        const auto events = visible_events(*ks);
        bool ended = is_terminal(current_status(*ks));
        std::string out;
        // Example: Drop mode with after_events 3 and five events sends three, reaches the limit
        // and returns false, cutting the connection.
        while (sent < events.size() && !(scripted && sent >= script.after_events)) {
            out += "data: " + event_json(*events[sent]).dump() + "\n\n";
            ++sent;
        }
        bool at_limit = scripted && sent >= script.after_events;
        // At a scripted limit END_OF_LOG is never sent, even for a finished run, so the stream
        // ends by a cut.
        bool finished = ended && sent == events.size() && !at_limit;
        if (finished)
            out += "data: END_OF_LOG\n\n";
        if (!out.empty()) {
            // Unlocked while writing so a slow client does not block other requests and state
            // changes.
            lock.unlock();
            bool ok = sink.write(out.data(), out.size());
            lock.lock();
            if (!ok)
                return false;
            last_news = Clock::now();
        }
        if (finished) {
            lock.unlock();
            sink.done();
            return true;
        }
        if (at_limit && script.mode == StreamMode::Drop)
            return false;
        if (at_limit && script.mode == StreamMode::Stall) {
            s.changed.wait_for(lock, script.stall_limit, [&] { return s.stopping; });
            return false;
        }
        auto now = Clock::now();
        // A stream that sent no events for idle_cut is cut; pings do not count as news.
        if (now - last_news >= script.idle_cut)
            return false;
        if (now >= next_ping) {
            // A comment line: clients skip it, and writing it notices a client that has gone.
            static constexpr std::string_view PING = ": keep-alive\n\n";
            lock.unlock();
            bool ok = sink.write(PING.data(), PING.size());
            lock.lock();
            if (!ok)
                return false;
            next_ping = Clock::now() + PING_INTERVAL;
            continue;
        }
        auto idle_end = last_news + std::chrono::duration_cast<Clock::duration>(script.idle_cut);
        // Waits for the next ping, the idle deadline or a notify on changed; any wake just loops
        // and checks everything again.
        s.changed.wait_until(lock, std::min(next_ping, idle_end));
    }
}

void log_stream(State& s, const Json&, const Request& req, Response& res) {
    // The owner and slug come from the two path captures of the stream route.
    auto ref = req.matches[1].str() + "/" + req.matches[2].str();
    std::lock_guard lock(s.mutex);
    auto& ks = visible_kernel(s, ref);
    // Unavailable mode answers a plain-text 404 instead of a stream.
    if (ks.stream.mode == StreamMode::Unavailable) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
    }
    // A run already over gets the whole log as a JSON array, with no stream.
    if (is_terminal(current_status(ks))) {
        std::string answer;
        append_events_json(answer, visible_events(ks), false);
        set_body(res, std::move(answer), "application/json");
        return;
    }
    res.set_header("Cache-Control", "no-cache");
    auto state = &s;
    // The script and ref are copied under the lock so the provider, which runs after this returns,
    // holds no references into s.kernels.
    auto script = ks.stream;
    auto kernel = ks.kernel.ref;
    res.set_chunked_content_provider("text/event-stream",
                                     [state, script, kernel](std::size_t, httplib::DataSink& sink) {
                                         // Any exception from the stream ends the connection
                                         // instead of escaping into httplib's thread.
                                         try {
                                             return stream_events(*state, kernel, script, sink);
                                         } catch (...) {
                                             return false;
                                         }
                                     });
}

// ---- datasets and uploads ----

bool dataset_visible(const State& s, const Dataset& d) {
    return !d.is_private || iequals(owner_of(d.ref), user(s));
}

// Unlike kernels, a missing or hidden dataset is 404.
Dataset& visible_dataset(State& s, const std::string& owner, const std::string& slug) {
    auto* d = s.find_dataset(owner + "/" + slug);
    if (!d || !dataset_visible(s, *d))
        throw Refusal{404, "Not found"};
    return *d;
}

// Sum of the file contents' sizes; the listing leaves a total of 0 out.
std::int64_t total_bytes(const Dataset& d) {
    std::int64_t total = 0;
    for (const auto& f : d.files)
        total += static_cast<std::int64_t>(f.content.size());
    return total;
}

void list_datasets(State& s, const Json& body, const Request&, Response& res) {
    // The page is 1-based with a fixed page size of 20; the next page is offered as a page number.
    auto page = int_or_default(body, "page", 1);
    if (page < 1)
        throw Refusal{400, "Invalid page"};
    bool mine_only = iequals(text_of(body, "group"), "DATASET_SELECTION_GROUP_MY");
    auto search = lower(text_of(body, "search"));
    std::lock_guard lock(s.mutex);
    std::vector<const Dataset*> found;
    for (const auto& d : s.datasets) {
        bool mine = iequals(owner_of(d.ref), user(s));
        // Without the MY group, every private dataset is hidden, the user's own included; with it,
        // only the user's datasets show, private or not.
        if (mine_only ? !mine : d.is_private)
            continue;
        if (!search.empty() && !contains_folded(d.ref, search) &&
            !contains_folded(d.title, search) && !contains_folded(d.subtitle, search)) {
            continue;
        }
        found.push_back(&d);
    }
    Json answer = Json::object();
    auto first = static_cast<std::size_t>((page - 1) * PAGE_SIZE);
    for (auto i = first; i < found.size() && i < first + PAGE_SIZE; ++i) {
        const Dataset& d = *found[i];
        Json row = Json::object();
        put_text(row, "ref", d.ref);
        put_text(row, "title", d.title);
        put_text(row, "subtitle", d.subtitle);
        // Sent as a numeric string, by the convention for 64-bit sizes.
        if (auto bytes = total_bytes(d))
            row["totalBytes"] = std::to_string(bytes);
        put_text(row, "lastUpdated", d.last_updated);
        put_text(row, "ownerRef", owner_of(d.ref));
        put_flag(row, "isPrivate", d.is_private);
        put_int(row, "currentVersionNumber", d.version);
        row["url"] = "https://www.kaggle.com/datasets/" + d.ref;
        answer["datasets"].push_back(row);
    }
    if (first + PAGE_SIZE < found.size())
        answer["nextPageToken"] = std::to_string(page + 1);
    answer_json(res, answer);
}

int requested_version(const Json& body, const Dataset& d) {
    // Missing, 0 or non-numeric means the current version; negative or newer than current is 404.
    // Example: with version 3, asking for 2 gives 2 and asking for 4 is refused.
    auto version = int_of(body, "datasetVersionNumber", 0);
    if (version == 0)
        return d.version;
    if (version < 0 || version > d.version)
        throw Refusal{404, "Dataset version not found"};
    return static_cast<int>(version);
}

void list_dataset_files(State& s, const Json& body, const Request&, Response& res) {
    auto page_size = int_or_default(body, "pageSize", PAGE_SIZE);
    if (page_size < 1 || page_size > 1000)
        throw Refusal{400, "Invalid page size"};
    auto offset = page_offset(body);
    std::lock_guard lock(s.mutex);
    auto& d = visible_dataset(s, text_of(body, "ownerSlug"), text_of(body, "datasetSlug"));
    // Called only to validate the version; the files listed are always the current ones.
    requested_version(body, d);
    Json answer = Json::object();
    // Paged by offset: token "" with page size 20 lists files 0–19 and offers "20" when more
    // remain.
    for (auto i = offset; i < d.files.size() && i < offset + page_size; ++i) {
        Json file = Json::object();
        file["name"] = d.files[i].name;
        if (!d.files[i].content.empty()) {
            file["totalBytes"] = std::to_string(d.files[i].content.size());
        }
        put_text(file, "creationDate", d.files[i].creation_date);
        answer["datasetFiles"].push_back(file);
    }
    if (offset + page_size < d.files.size()) {
        answer["nextPageToken"] = std::to_string(offset + page_size);
    }
    answer_json(res, answer);
}

void dataset_status(State& s, const Json& body, const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    // The status is left out when it is empty.
    auto& d = visible_dataset(s, text_of(body, "ownerSlug"), text_of(body, "datasetSlug"));
    Json answer = Json::object();
    put_text(answer, "status", d.status);
    answer_json(res, answer);
}

void download_dataset(State& s, const Json& body, const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    auto& d = visible_dataset(s, text_of(body, "ownerSlug"), text_of(body, "datasetSlug"));
    auto version = requested_version(body, d);
    // Answered with a 302 rather than JSON; a scripted archive_url takes precedence over the
    // download origin.
    if (!d.archive_url.empty()) {
        res.set_redirect(d.archive_url, 302);
        return;
    }
    // The version number goes into the path, but dataset_archive reads only owner and slug and
    // always zips the current files.
    res.set_redirect(s.download_base() + "/datasets/" + d.ref + "/" + std::to_string(version) +
                         "/archive.zip" + SIGNATURE,
                     302);
}

void start_blob_upload(State& s, const Json& body, const Request&, Response& res) {
    auto name = text_of(body, "name");
    auto length = int_of(body, "contentLength", 0);
    // A contentLength of 0 is accepted; a missing name or a negative length is refused.
    if (name.empty() || length < 0)
        throw Refusal{400, "A file name and length are required"};
    std::lock_guard lock(s.mutex);
    Upload upload;
    // Tokens come from the same next_id counter as kernel ids, so no two uploads share a token.
    upload.token = "upload-" + std::to_string(s.next_id++);
    upload.name = name;
    upload.content_length = length;
    s.uploads.push_back(upload);
    Json answer = Json::object();
    answer["token"] = upload.token;
    // createUrl points at the download origin's /upload/<token> route, which blob_put serves.
    answer["createUrl"] = s.download_base() + "/upload/" + upload.token + SIGNATURE;
    answer_json(res, answer);
}

// The uploaded files named by a `files` list of {token}; nullopt when a token is unknown or
// its upload unfinished.
std::optional<std::vector<DatasetFile>> uploaded_files(State& s, const Json& files) {
    std::vector<DatasetFile> out;
    // A missing or non-array list gives no files at all, which callers accept.
    if (!files.is_array())
        return out;
    for (const auto& f : files) {
        auto* upload = f.is_object() ? s.find_upload(text_of(f, "token")) : nullptr;
        if (!upload || !upload->complete)
            return std::nullopt;
        // Each file gets its creation date from the moment it is named here, not from its upload.
        out.push_back(DatasetFile{upload->name, upload->bytes, now_iso()});
    }
    return out;
}

// Takes the scripted members for the next create answer.
Json take_create_answer(State& s) {
    Json extra = s.dataset_create_answer;
    s.dataset_create_answer = Json::object();
    return extra;
}

Json create_answer(const std::string& ref, const Json& extra) {
    Json answer = Json::object();
    answer["ref"] = ref;
    answer["url"] = "https://www.kaggle.com/datasets/" + ref;
    answer["status"] = "ok";
    for (auto& [key, value] : extra.items())
        answer[key] = value;
    return answer;
}

Json create_error(const std::string& message) {
    Json answer = Json::object();
    answer["status"] = "error";
    answer["error"] = message;
    return answer;
}

bool accepted(const Json& answer) {
    // Both an empty error text and status "ok" (any case) are required.
    return text_of(answer, "error").empty() && iequals(text_of(answer, "status"), "ok");
}

void create_dataset(State& s, const Json& body, const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    auto owner = text_of(body, "ownerSlug");
    // Owner defaults to the signed-in user; another owner is refused with an HTTP 403, unlike the
    // checks below.
    if (owner.empty())
        owner = user(s);
    auto slug = text_of(body, "slug");
    if (!iequals(owner, user(s)))
        throw Refusal{403, "Permission denied"};
    auto ref = owner + "/" + slug;
    auto answer = create_answer(ref, take_create_answer(s));
    auto files = uploaded_files(s, body.value("files", Json::array()));
    // A missing slug, an existing dataset or an invalid upload token is answered 200 with status
    // "error", and the scripted members are dropped along with the standard answer.
    if (slug.empty()) {
        answer = create_error("A dataset slug is required");
    } else if (s.find_dataset(ref)) {
        answer = create_error("The dataset " + ref + " already exists");
    } else if (!files) {
        answer = create_error("Invalid upload token");
    }
    if (accepted(answer)) {
        Dataset d;
        d.ref = ref;
        // Title falls back to the slug when none is sent.
        d.title = text_of(body, "title").empty() ? slug : text_of(body, "title");
        d.is_private = flag_of(body, "isPrivate").value_or(false);
        d.last_updated = now_iso();
        d.files = std::move(*files);
        s.datasets.push_back(std::move(d));
    }
    answer_json(res, answer);
}

void create_dataset_version(State& s, const Json& body, const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    auto owner = text_of(body, "ownerSlug");
    // Visibility is checked first, so a missing dataset answers 404 before ownership is checked.
    auto& d = visible_dataset(s, owner, text_of(body, "datasetSlug"));
    if (!iequals(owner, user(s)))
        throw Refusal{403, "Permission denied"};
    const Json inner = body.value("body", Json::object());
    auto answer = create_answer(d.ref, take_create_answer(s));
    // Files come from the nested "body" object; when it is absent or not an object the new version
    // has no files.
    auto files =
        uploaded_files(s, inner.is_object() ? inner.value("files", Json::array()) : Json::array());
    if (!files)
        answer = create_error("Invalid upload token");
    if (accepted(answer)) {
        d.version += 1;
        d.last_updated = now_iso();
        // The new version replaces the file list wholesale.
        d.files = std::move(*files);
    }
    answer_json(res, answer);
}

// ---- the download origin ----

void output_file(State& s, const std::optional<Failure>& failure, const Request& req,
                 Response& res) {
    std::string content;
    {
        std::lock_guard lock(s.mutex);
        auto* ks = s.find_kernel(req.matches[1].str() + "/" + req.matches[2].str());
        // stoul on a run of digits too large throws, which answering_errors answers with 500.
        auto index = std::stoul(req.matches[3].str());
        const auto outputs = ks ? served_outputs(*ks) : std::vector<File>{};
        // A missing kernel or an index past served_outputs at request time is 404.
        if (index >= outputs.size())
            throw Refusal{404, "No such object"};
        // Copied under the lock so the file is sent after the lock is released.
        content = outputs[index].content;
    }
    send_file(s, res, std::move(content), "application/octet-stream", failure);
}

void dataset_archive(State& s, const std::optional<Failure>& failure, const Request& req,
                     Response& res) {
    std::vector<ZipEntry> entries;
    std::string modified;
    std::int64_t stamp = 0;
    {
        std::lock_guard lock(s.mutex);
        // Only the owner and slug captures are read; the version segment of the path is not used.
        auto* d = s.find_dataset(req.matches[1].str() + "/" + req.matches[2].str());
        if (!d)
            throw Refusal{404, "No such object"};
        for (const auto& f : d->files)
            entries.push_back(ZipEntry{f.name, f.content, false});
        for (const auto& e : d->extra_archive_entries)
            entries.push_back(e);
        modified = http_date(d->last_updated);
        // The archive's timestamp and Last-Modified both come from last_updated; the header is set
        // even when the download is truncated.
        stamp = epoch_seconds(d->last_updated);
    }
    res.set_header("Last-Modified", modified);
    send_file(s, res, make_zip(entries, stamp), "application/zip", failure);
}

// Parses "bytes <first>-<last>/<size>"; nullopt for anything else.
std::optional<std::int64_t> range_start(const std::string& header) {
    long long first = 0, last = 0, size = 0;
    if (std::sscanf(header.c_str(), "bytes %lld-%lld/%lld", &first, &last, &size) == 3 &&
        first >= 0 && last >= first) {
        return first;
    }
    return std::nullopt;
}

void upload_progress(Response& res, const Upload& upload) {
    res.status = 308;
    // Answers 308; with 100 bytes stored Range is "bytes=0-99", and with none stored no Range
    // header is sent.
    if (!upload.bytes.empty()) {
        res.set_header("Range", "bytes=0-" + std::to_string(upload.bytes.size() - 1));
    }
}

void blob_put(State& s, const std::optional<Failure>& failure, const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    auto* upload = s.find_upload(req.matches[1].str());
    if (!upload)
        throw Refusal{404, "No such upload"};
    auto range = req.get_header_value("Content-Range");
    // A status query answers a scripted failure, 200 {} for a finished upload, or 308 with
    // progress, and stores nothing.
    if (range.rfind("bytes */", 0) == 0) {  // how far did it get?
        if (failure) {
            answer_failure(res, *failure);
        } else if (upload->complete) {
            answer_json(res, Json::object());
        } else {
            upload_progress(res, *upload);
        }
        return;
    }
    // Without Content-Range the chunk starts at 0 and replaces whatever was stored.
    std::size_t start = 0;
    if (!range.empty()) {
        auto first = range_start(range);
        // A start past the stored length leaves a gap and is refused; a start equal to it appends.
        if (!first || static_cast<std::size_t>(*first) > upload->bytes.size()) {
            throw Refusal{400, "Invalid Content-Range"};
        }
        start = static_cast<std::size_t>(*first);
    }
    // Dropping bytes at and after start lets a resent chunk overwrite the end of a previous
    // attempt.
    upload->bytes.resize(start);
    if (failure) {
        // A failed chunk keeps only keep_bytes of its body, so the client must resume from what
        // the status query reports.
        upload->bytes += req.body.substr(0, std::min(failure->keep_bytes, req.body.size()));
        // Every byte arrived and only the answer failed: the object is finished, so a later
        // status query answers as for a finished upload, never "resume incomplete".
        if (static_cast<std::int64_t>(upload->bytes.size()) == upload->content_length)
            upload->complete = true;
        answer_failure(res, *failure);
        return;
    }
    upload->bytes += req.body;
    auto have = static_cast<std::int64_t>(upload->bytes.size());
    if (have > upload->content_length)
        throw Refusal{400, "More bytes than announced"};
    // Example: length 1000, 400 stored, a PUT of "bytes 400-699/1000" with 300 bytes gives 700 and
    // a 308 with Range "bytes=0-699".
    if (have < upload->content_length) {
        upload_progress(res, *upload);
        return;
    }
    // Exactly the announced length completes the upload, which dataset creation requires of each
    // named token.
    upload->complete = true;
    Json answer = Json::object();
    answer["name"] = upload->name;
    // The size is sent as a numeric string, by the 64-bit convention.
    answer["size"] = std::to_string(have);
    answer_json(res, answer);
}

}  // namespace

void install_routes(State& state) {
    State* s = &state;
    // api and download wrap a handler in the pipeline for their origin, capturing State by
    // pointer.
    auto api = [s](Call call, ApiHandler handler) {
        return [s, call, handler](const Request& req, Response& res) {
            serve_api(*s, call, req, res, handler);
        };
    };
    auto download = [s](Call call, DownloadHandler handler) {
        return [s, call, handler](const Request& req, Response& res) {
            serve_download(*s, call, req, res, handler);
        };
    };
    // Built once; every unknown service and method pair falls to the 404 branch below.
    static const std::map<Call, ApiHandler> rpc = {
        {Call::ListKernels, list_kernels},
        {Call::SaveKernel, save_kernel},
        {Call::GetKernelSessionStatus, kernel_session_status},
        {Call::CancelKernelSession, cancel_kernel_session},
        {Call::ListKernelSessionOutput, kernel_session_output},
        {Call::GetKernel, get_kernel},
        {Call::GetAcceleratorQuotaStatistics, accelerator_quota},
        {Call::ListDatasets, list_datasets},
        {Call::ListDatasetFiles, list_dataset_files},
        {Call::GetDatasetStatus, dataset_status},
        {Call::DownloadDataset, download_dataset},
        {Call::CreateDataset, create_dataset},
        {Call::CreateDatasetVersion, create_dataset_version},
        {Call::StartBlobUpload, start_blob_upload},
    };
    // The service part must be letters with one dot and the method letters only; other paths fall
    // to the catch-all routes.
    state.api.Post(R"(/v1/([A-Za-z]+\.[A-Za-z]+)/([A-Za-z]+))",
                   [s](const Request& req, Response& res) {
                       Call call = rpc_call(req.matches[1].str(), req.matches[2].str());
                       auto it = rpc.find(call);
                       if (it == rpc.end()) {
                           // An unknown call still goes through the pipeline, so it is recorded,
                           // delayed, checked for credentials and can be failed before its 404.
                           serve_api(*s, Call::Unknown, req, res,
                                     [](State&, const Json&, const Request&, Response& r) {
                                         answer_error(r, 404, "Not Found");
                                     });
                           return;
                       }
                       serve_api(*s, call, req, res, it->second);
                   });
    // The stream route goes through the API pipeline, so it needs credentials and can be delayed
    // or failed by script.
    state.api.Get(R"(/v1/kernels/logs/stream/([^/]+)/([^/]+))", api(Call::LogStream, log_stream));

    // Catch-all routes record the request and answer 404 with no delay, credential check or
    // scripted failure.
    auto unknown = [s](bool on_download) {
        return [s, on_download](const Request& req, Response& res) {
            record(*s, on_download, Call::Unknown, req);
            answer_error(res, 404, "Not Found");
        };
    };
    // httplib tries routes in the order they are registered, so these catch-alls come after the
    // specific routes.
    state.api.Get(".*", unknown(false));
    state.api.Post(".*", unknown(false));
    state.api.Put(".*", unknown(false));

    // The three captures (owner, slug and index) are what output_file reads.
    state.download.Get(R"(/outputs/([^/]+)/([^/]+)/(\d+))",
                       download(Call::OutputFile, output_file));
    state.download.Get(R"(/datasets/([^/]+)/([^/]+)/(\d+)/archive\.zip)",
                       download(Call::DatasetArchive, dataset_archive));
    state.download.Put(R"(/upload/([^/]+))", download(Call::BlobPut, blob_put));
    state.download.Get(".*", unknown(true));
    state.download.Post(".*", unknown(true));
    state.download.Put(".*", unknown(true));
}

}  // namespace fake_kaggle::detail
