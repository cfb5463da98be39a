// The real client's RPC calls and the reading of their answers into records: see
// http_client.h.
#include "kaggle/http_client.h"
#include "kaggle/internal.h"

#include "support/sync.h"
#include "support/text.h"

#include <algorithm>

namespace kaggle {

using detail::array_of;
using detail::bool_of;
using detail::error_code;
using detail::error_from;
using detail::int_of;
using detail::parse_answer;
using detail::retry_after_of;
using detail::text_of;
using detail::texts_of;

namespace {

KernelInfo kernel_from(const Json& o) {
    KernelInfo k;
    k.ref = text_of(o, "ref");
    k.title = text_of(o, "title");
    k.author = text_of(o, "author");
    k.slug = text_of(o, "slug");
    k.last_run_time = text_of(o, "lastRunTime");
    k.language = text_of(o, "language");
    k.kernel_type = text_of(o, "kernelType");
    k.is_private = bool_of(o, "isPrivate");
    k.enable_gpu = bool_of(o, "enableGpu");
    k.enable_tpu = bool_of(o, "enableTpu");
    k.enable_internet = bool_of(o, "enableInternet");
    k.current_version_number = int_of(o, "currentVersionNumber");
    k.machine_shape = text_of(o, "machineShape");
    k.docker_image = text_of(o, "dockerImage");
    k.id = int_of(o, "id");
    k.dataset_data_sources = texts_of(o, "datasetDataSources");
    k.competition_data_sources = texts_of(o, "competitionDataSources");
    k.kernel_data_sources = texts_of(o, "kernelDataSources");
    k.model_data_sources = texts_of(o, "modelDataSources");
    k.category_ids = texts_of(o, "categoryIds");
    return k;
}

DatasetInfo dataset_from(const Json& o) {
    DatasetInfo d;
    d.ref = text_of(o, "ref");
    d.title = text_of(o, "title");
    d.subtitle = text_of(o, "subtitle");
    d.total_bytes = int_of(o, "totalBytes");
    d.last_updated = text_of(o, "lastUpdated");
    d.owner_ref = text_of(o, "ownerRef");
    d.is_private = bool_of(o, "isPrivate");
    d.current_version_number = int_of(o, "currentVersionNumber");
    return d;
}

// Fields read through given stay unset when absent or null, so "not reported" differs from zero;
// fields read through duration default to 0.0.
QuotaInfo quota_from(const Json& o) {
    QuotaInfo q;
    auto duration = [&](const char* key) {
        const Json* value = support::json::member(o, key);
        return value ? detail::parse_duration(*value) : 0.0;
    };
    auto given = [&](const char* key) -> std::optional<double> {
        const Json* value = support::json::member(o, key);
        if (!value || value->is_null())
            return std::nullopt;
        return detail::parse_duration(*value);
    };
    q.time_used = given("timeUsed");
    q.time_reserved = duration("timeReserved");
    q.total_time_allowed = given("totalTimeAllowed");
    q.minimum_time_allowed = duration("minimumTimeAllowed");
    q.is_pay_to_scale_enabled = bool_of(o, "isPayToScaleEnabled");
    q.has_ever_run = bool_of(o, "hasEverRun");
    return q;
}

// The state names of KernelWorkerStatus, for answers that send the enum's number.
std::string worker_status_name(std::int64_t number) {
    static const char* names[] = {"QUEUED",    "RUNNING",          "COMPLETE",
                                  "ERROR",     "CANCEL_REQUESTED", "CANCEL_ACKNOWLEDGED",
                                  "NEW_SCRIPT"};
    // Example: 1 gives "RUNNING"; 9 or -1 is returned as its digits.
    if (number >= 0 && number < 7)
        return names[number];
    return std::to_string(number);
}

}  // namespace

// An explicit endpoint in the options wins over the one from the environment.
HttpClient::HttpClient(Credentials credentials, Options options)
    : credentials_(std::move(credentials)),
      options_(std::move(options)),
      endpoint_(options_.endpoint.empty() ? endpoint_from_environment()
                                          : resolve_endpoint(options_.endpoint)) {
    http::global_init();
}

KernelPage HttpClient::list_kernels(const ListKernelsRequest& request) {
    Json body = Json::object();
    body["page"] = request.page;
    body["pageSize"] = request.page_size;
    body["group"] = request.mine ? "PROFILE" : "EVERYONE";
    if (!request.search.empty())
        body["search"] = request.search;
    body["language"] = "all";
    body["kernelType"] = "all";
    body["outputType"] = "all";
    Json answer = rpc("kernels.KernelsApiService/ListKernels", body);
    KernelPage page;
    // The answer is taken either as a bare array or as an object holding "kernels"; rows that are
    // not objects are skipped.
    const Json& rows = answer.is_array() ? answer : array_of(answer, "kernels");
    for (const Json& row : rows)
        if (row.is_object())
            page.kernels.push_back(kernel_from(row));
    page.next_page_token = text_of(answer, "nextPageToken");
    return page;
}

PushAnswer HttpClient::save_kernel(const SaveKernelRequest& request) {
    Json body = Json::object();
    body["slug"] = request.slug;
    // An id of 0 is left out of the body.
    if (request.id != 0)
        body["id"] = request.id;
    if (!request.new_title.empty())
        body["newTitle"] = request.new_title;
    body["text"] = request.text;
    if (!request.language.empty())
        body["language"] = request.language;
    if (!request.kernel_type.empty())
        body["kernelType"] = request.kernel_type;
    // Kaggle's own client sends the four switches even when false: an absent one would
    // take the service's default, which is not the project's choice.
    body["isPrivate"] = request.is_private;
    body["enableGpu"] = request.enable_gpu;
    body["enableTpu"] = request.enable_tpu;
    body["enableInternet"] = request.enable_internet;
    // An empty list is left out of the body rather than sent as [].
    auto list = [&](const char* key, const std::vector<std::string>& items) {
        if (items.empty())
            return;
        Json array = Json::array();
        for (const auto& item : items)
            array.push_back(item);
        body[key] = array;
    };
    list("datasetDataSources", request.dataset_data_sources);
    list("competitionDataSources", request.competition_data_sources);
    list("kernelDataSources", request.kernel_data_sources);
    list("modelDataSources", request.model_data_sources);
    list("categoryIds", request.category_ids);
    if (!request.docker_image.empty())
        body["dockerImage"] = request.docker_image;
    if (!request.docker_image_pinning_type.empty())
        body["dockerImagePinningType"] = request.docker_image_pinning_type;
    if (!request.machine_shape.empty())
        body["machineShape"] = request.machine_shape;

    Json answer = object_rpc("kernels.KernelsApiService/SaveKernel", body);
    PushAnswer push;
    push.ref = text_of(answer, "ref");
    push.url = text_of(answer, "url");
    // A missing or null versionNumber leaves push.version_number unset.
    if (const Json* v = support::json::member(answer, "versionNumber"); v && !v->is_null())
        push.version_number = detail::parse_int64(*v);
    push.error = text_of(answer, "error");
    push.invalid_tags = texts_of(answer, "invalidTags");
    push.invalid_dataset_sources = texts_of(answer, "invalidDatasetSources");
    push.invalid_competition_sources = texts_of(answer, "invalidCompetitionSources");
    push.invalid_kernel_sources = texts_of(answer, "invalidKernelSources");
    push.invalid_model_sources = texts_of(answer, "invalidModelSources");
    push.kernel_id = int_of(answer, "kernelId");
    return push;
}

SessionStatus HttpClient::kernel_status(const std::string& kernel_ref) {
    KernelRef ref = kernel_ref_of(kernel_ref);
    // "{}" is the service's zero value (queued); anything but an object says nothing of the
    // run and must not pass for a queued one, which a watch would report as still running.
    Json answer = object_rpc("kernels.KernelsApiService/GetKernelSessionStatus",
                             {{"userName", ref.owner}, {"kernelSlug", ref.slug}});
    SessionStatus status;
    // A number is mapped to its state name; an empty string leaves status.status at its default.
    if (const Json* s = support::json::member(answer, "status"); s && !s->is_null()) {
        if (s->is_number())
            status.status = worker_status_name(detail::parse_int64(*s));
        else if (s->is_string() && !s->get<std::string>().empty())
            status.status = s->get<std::string>();
    }
    status.failure_message = text_of(answer, "failureMessage");
    // The first of the two keys holding a nonzero id wins; zero is treated as no session.
    for (const char* key : {"kernelSessionId", "sessionId"}) {
        if (const Json* id = support::json::member(answer, key); id && !id->is_null()) {
            std::int64_t value = detail::parse_int64(*id);
            if (value != 0) {
                status.session_id = value;
                break;
            }
        }
    }
    return status;
}

void HttpClient::cancel_kernel(const std::string&) {
    // Always throws; cancel_kernel_session is the way to stop a run.
    throw Unavailable("Kaggle's API offers no way to stop a run by its notebook");
}

void HttpClient::cancel_kernel_session(std::int64_t session_id) {
    Json answer = object_rpc("kernels.KernelsApiService/CancelKernelSession",
                             {{"kernelSessionId", session_id}});
    std::string error = text_of(answer, "errorMessage");
    // An error message in an otherwise successful answer is raised as an ApiError with status 400.
    if (!error.empty())
        throw ApiError(400, error);
}

std::string HttpClient::kernel_log(const std::string& kernel_ref) {
    KernelRef ref = kernel_ref_of(kernel_ref);
    // Only the first page's log is returned.
    return output_page({{"userName", ref.owner}, {"kernelSlug", ref.slug}}).log;
}

void HttpClient::read_kernel_log(const std::string& kernel_ref,
                                 const std::function<void(std::string_view)>& on_text) {
    KernelRef ref = kernel_ref_of(kernel_ref);
    // The answer is discarded: the log reaches on_text as it arrives, through the streaming reader
    // in rpc.
    rpc("kernels.KernelsApiService/ListKernelSessionOutput",
        {{"userName", ref.owner}, {"kernelSlug", ref.slug}}, MAX_LARGE_ANSWER, nullptr, &on_text);
}

OutputPage HttpClient::list_kernel_output(const std::string& kernel_ref,
                                          const std::string& page_token) {
    return output_list_page(kernel_ref_of(kernel_ref), page_token);
}

OutputPage HttpClient::output_list_page(const KernelRef& ref, const std::string& page_token,
                                        const StopCondition& should_stop) {
    // Pages of 20 files; the token from the previous page continues the listing.
    Json body = {{"userName", ref.owner}, {"kernelSlug", ref.slug}, {"pageSize", 20}};
    if (!page_token.empty())
        body["pageToken"] = page_token;
    return output_page(body, should_stop);
}

OutputPage HttpClient::output_page(const Json& body, const StopCondition& should_stop) {
    OutputPage page;
    // The log may be tens of megabytes: it is decoded where it arrived, never copied.
    Json answer = object_rpc("kernels.KernelsApiService/ListKernelSessionOutput", body,
                             MAX_LARGE_ANSWER, &page.log, should_stop);
    for (const Json& file : array_of(answer, "files"))
        if (file.is_object())
            page.files.push_back({text_of(file, "fileName"), text_of(file, "url")});
    page.next_page_token = text_of(answer, "nextPageToken");
    return page;
}

KernelBlob HttpClient::get_kernel(const std::string& kernel_ref) {
    KernelRef ref = kernel_ref_of(kernel_ref);
    Json answer = object_rpc("kernels.KernelsApiService/GetKernel",
                             {{"userName", ref.owner}, {"kernelSlug", ref.slug}}, MAX_LARGE_ANSWER);
    KernelBlob blob;
    // Metadata and blob are read only when present as objects; otherwise the record keeps its
    // defaults.
    if (const Json* m = support::json::member(answer, "metadata"); m && m->is_object())
        blob.metadata = kernel_from(*m);
    if (const Json* b = support::json::member(answer, "blob"); b && b->is_object()) {
        blob.source = text_of(*b, "source");
        blob.language = text_of(*b, "language");
        blob.kernel_type = text_of(*b, "kernelType");
        blob.slug = text_of(*b, "slug");
    }
    return blob;
}

AcceleratorQuota HttpClient::accelerator_quota() {
    Json answer =
        object_rpc("kernels.KernelsApiService/GetAcceleratorQuotaStatistics", Json::object());
    AcceleratorQuota quota;
    if (const Json* g = support::json::member(answer, "gpuQuota"); g && g->is_object())
        quota.gpu_quota = quota_from(*g);
    if (const Json* t = support::json::member(answer, "tpuQuota"); t && t->is_object())
        quota.tpu_quota = quota_from(*t);
    quota.quota_refresh_time = text_of(answer, "quotaRefreshTime");
    return quota;
}

DatasetPage HttpClient::list_datasets(const ListDatasetsRequest& request) {
    Json body = Json::object();
    // The group is sent only for the caller's own datasets; otherwise the service's default group
    // applies.
    if (request.mine)
        body["group"] = "DATASET_SELECTION_GROUP_MY";
    if (!request.search.empty())
        body["search"] = request.search;
    body["page"] = request.page;
    Json answer = rpc("datasets.DatasetApiService/ListDatasets", body);
    DatasetPage page;
    const Json& rows = answer.is_array() ? answer : array_of(answer, "datasets");
    for (const Json& row : rows)
        if (row.is_object())
            page.datasets.push_back(dataset_from(row));
    page.next_page_token = text_of(answer, "nextPageToken");
    return page;
}

DatasetFilesPage HttpClient::list_dataset_files(const std::string& dataset_ref,
                                                const std::string& page_token) {
    DatasetRef ref = dataset_ref_of(dataset_ref);
    Json body = {{"ownerSlug", ref.owner}, {"datasetSlug", ref.slug}};
    // The version is sent only when the ref names one.
    if (ref.version)
        body["datasetVersionNumber"] = std::stoll(*ref.version);
    body["pageSize"] = 20;
    if (!page_token.empty())
        body["pageToken"] = page_token;
    Json answer = object_rpc("datasets.DatasetApiService/ListDatasetFiles", body);
    DatasetFilesPage page;
    // Files are read from "datasetFiles" when that member is present, else from "files".
    const Json& files = support::json::member(answer, "datasetFiles")
                            ? array_of(answer, "datasetFiles")
                            : array_of(answer, "files");
    for (const Json& file : files)
        if (file.is_object())
            page.files.push_back(
                {text_of(file, "name"), int_of(file, "totalBytes"), text_of(file, "creationDate")});
    page.error_message = text_of(answer, "errorMessage");
    page.next_page_token = text_of(answer, "nextPageToken");
    return page;
}

std::string HttpClient::dataset_status(const std::string& dataset_ref) {
    DatasetRef ref = dataset_ref_of(dataset_ref);
    Json answer = object_rpc("datasets.DatasetApiService/GetDatasetStatus",
                             {{"ownerSlug", ref.owner}, {"datasetSlug", ref.slug}});
    // Returns the status text as the service sends it.
    return text_of(answer, "status");
}

KernelRef HttpClient::kernel_ref_of(const std::string& text) const {
    // Throws ValueError when the text is not owner/slug, before any request is made.
    if (auto ref = parse_kernel_ref(text))
        return *ref;
    throw support::ValueError("Invalid notebook ref '" + text + "': expected owner/slug");
}

DatasetRef HttpClient::dataset_ref_of(const std::string& text) const {
    if (auto ref = parse_dataset_ref(text))
        return *ref;
    throw support::ValueError("Invalid dataset ref '" + text +
                              "': expected owner/slug, owner/slug/N or owner/slug/versions/N");
}

// Settings for API calls: credentials attached and the whole call bounded by rpc_timeout.
http::Request HttpClient::api_request(const std::string& method, const std::string& url) const {
    http::Request request;
    request.method = method;
    request.url = url;
    request.credentials = &credentials_;
    request.pool = pool_.get();
    request.user_agent = options_.user_agent;
    request.connect_timeout = static_cast<long>(options_.connect_timeout.count());
    request.total_timeout = static_cast<long>(options_.rpc_timeout.count());
    return request;
}

// Settings for transfers of file data: no credentials and no total timeout, so a long download is
// not cut off, but the low-speed limit ends a stalled one; a larger receive buffer is used.
http::Request HttpClient::transfer_request(const std::string& method,
                                           const std::string& url) const {
    http::Request request;
    request.method = method;
    request.url = url;
    request.pool = pool_.get();
    request.user_agent = options_.user_agent;
    request.connect_timeout = static_cast<long>(options_.connect_timeout.count());
    request.low_speed_limit = options_.low_speed_limit;
    request.low_speed_time = static_cast<long>(options_.low_speed_time.count());
    request.receive_buffer = detail::TRANSFER_BUFFER_BYTES;
    return request;
}

std::string HttpClient::method_url(const std::string& method) const {
    // Example: method "kernels.KernelsApiService/GetKernel" becomes endpoint +
    // "/v1/kernels.KernelsApiService/GetKernel".
    return endpoint_ + "/v1/" + method;
}

Json HttpClient::object_rpc(const std::string& method, const Json& body, std::size_t max_answer,
                            std::string* log, const StopCondition& should_stop) {
    Json answer = rpc(method, body, max_answer, log, nullptr, should_stop);
    // Callers that read members need an object; an array, string or number is rejected here.
    if (!answer.is_object())
        throw TransportError(http::describe("POST", method_url(method)) +
                             " answered with something that is not a JSON object");
    return answer;
}

Json HttpClient::rpc(const std::string& method, const Json& body, std::size_t max_answer,
                     std::string* log, const std::function<void(std::string_view)>* on_log,
                     const StopCondition& should_stop) {
    http::Request request = api_request("POST", method_url(method));
    request.headers = {"Content-Type: application/json", "Accept: application/json"};
    // Compact JSON without escaping non-ASCII; invalid UTF-8 is replaced rather than throwing.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.max_buffer = max_answer;
    request.should_stop = should_stop;
    const auto stopped = [&] {
        return TransportError(http::describe(request.method, request.url) +
                              " was stopped before its answer");
    };
    // Attempts 0 and 1 may retry after a 429, so at most three requests are sent.
    for (int attempt = 0;; ++attempt) {
        // A 2xx answer goes through the reader as it arrives, under the same size limit as a
        // held answer; any other answer is held (it is small) and read as usual.
        std::optional<detail::TextMemberReader> reader;
        // The reader is made anew for each attempt, so a retried answer starts from an empty
        // state.
        if (on_log) {
            reader.emplace("log", *on_log);
            std::size_t received = 0;
            // received is a copy owned by this handler and set to 0 each attempt, so the limit
            // counts only the bytes of the current answer.
            request.on_data = [&, received](const http::Response&,
                                            std::string_view chunk) mutable {
                received += chunk.size();
                if (received > max_answer)
                    throw TransportError(http::describe(request.method, request.url) +
                                         " failed: the answer is larger than " +
                                         std::to_string(max_answer) + " bytes");
                reader->feed(chunk);
            };
        }
        http::Response response = http::perform(request);
        if (response.stopped)
            throw stopped();
        const bool streamed = reader && response.status >= 200 && response.status < 300;
        // A streamed 2xx answer is already parsed by the reader; otherwise the held body is
        // parsed, with the log taken out first when the caller wants it.
        std::optional<Json> answer = streamed ? reader->finish()
                                     : log    ? detail::take_text_member(response.body, "log", *log)
                                              : parse_answer(response.body);
        // What the reader kept besides the log stands in as the body for error_from.
        if (streamed)
            response.body = reader->rest();
        if (response.status == 429 && attempt < 2) {
            auto wait = retry_after_of(response);
            // A 429 without Retry-After, or asking for more than max_retry_wait, is not retried
            // and falls through to error_from.
            if (wait && *wait <= options_.max_retry_wait) {
                // In slices, so that a caller that stops the call is not kept waiting.
                using std::chrono::steady_clock;
                const auto until = steady_clock::now() + *wait;
                while (steady_clock::now() < until) {
                    if (should_stop && should_stop())
                        throw stopped();
                    // Waits in 250 ms slices; a false return from sleep_for means an interrupt
                    // arrived.
                    if (!support::interrupt::sleep_for(std::min<steady_clock::duration>(
                            until - steady_clock::now(), std::chrono::milliseconds(250))))
                        throw support::Interrupted();
                }
                continue;
            }
        }
        // An error code inside a 2xx answer also counts as a failure.
        if (response.status >= 400 || error_code(answer))
            throw error_from(response, answer);
        if (response.status >= 300)
            throw TransportError(http::describe("POST", request.url) +
                                 " answered with an unexpected redirect");
        if (!answer)
            throw TransportError(http::describe("POST", request.url) +
                                 " answered with something that is not JSON");
        return *answer;
    }
}

std::shared_ptr<Client> make_http_client(Credentials credentials, Options options) {
    return std::make_shared<HttpClient>(std::move(credentials), std::move(options));
}

}  // namespace kaggle
