// The real client: Kaggle's public API over HTTPS.
//
// RPC calls are JSON POSTs to <endpoint>/v1/<package>.<Service>/<Method> with HTTP Basic
// credentials. Downloads (output files, dataset archives) and upload PUTs go to signed URLs
// with no credentials; their redirects are followed here, never by libcurl, so nothing
// credentialed crosses to another host.
#include "kaggle/client.h"
#include "kaggle/http.h"

#include "support/files.h"
#include "support/sync.h"
#include "support/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kaggle {

namespace {

constexpr std::size_t MAX_RPC_ANSWER = std::size_t{256} << 20;
constexpr std::size_t MAX_WHOLE_LOG = std::size_t{256} << 20;
constexpr int MAX_REDIRECTS = 5;
constexpr int MAX_OUTPUT_PAGES = 500;

// ---- reading answers ----

std::string text_of(const Json& object, const char* key) {
    const Json* value = support::json::member(object, key);
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return value->get<std::string>();
    return value->dump();
}

bool bool_of(const Json& object, const char* key) {
    const Json* value = support::json::member(object, key);
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_string())
        return support::text::to_lower(value->get<std::string>()) == "true";
    return false;
}

std::int64_t int_of(const Json& object, const char* key) {
    const Json* value = support::json::member(object, key);
    return value ? detail::parse_int64(*value) : 0;
}

std::vector<std::string> texts_of(const Json& object, const char* key) {
    std::vector<std::string> items;
    const Json* value = support::json::member(object, key);
    if (!value || !value->is_array())
        return items;
    for (const Json& item : *value)
        if (item.is_string())
            items.push_back(item.get<std::string>());
        else if (item.is_object() && item.contains("ref"))
            items.push_back(text_of(item, "ref"));
        else if (!item.is_null())
            items.push_back(item.dump());
    return items;
}

const Json& array_of(const Json& object, const char* key) {
    static const Json empty = Json::array();
    const Json* value = support::json::member(object, key);
    return value && value->is_array() ? *value : empty;
}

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
    if (number >= 0 && number < 7)
        return names[number];
    return std::to_string(number);
}

std::string reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

std::optional<Json> parse_answer(const std::string& body) {
    if (body.empty())
        return std::nullopt;
    try {
        return support::json::parse_lenient(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The "code" of a JSON error answer, when it is one (>= 400).
std::optional<int> error_code(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object())
        return std::nullopt;
    const Json* code = support::json::member(*answer, "code");
    if (!code)
        return std::nullopt;
    std::int64_t value = detail::parse_int64(*code, 0);
    if (value >= 400 && value < 1000)
        return static_cast<int>(value);
    return std::nullopt;
}

std::optional<std::chrono::seconds> retry_after_of(const http::Response& response) {
    auto value = response.header("Retry-After");
    if (!value)
        return std::nullopt;
    return detail::parse_retry_after(*value, std::chrono::system_clock::now());
}

// The ApiError an answer stands for.
ApiError error_from(const http::Response& response, const std::optional<Json>& answer) {
    int status = static_cast<int>(response.status);
    if (auto code = error_code(answer))
        status = *code;
    std::string message;
    if (answer && answer->is_object())
        message = text_of(*answer, "message");
    if (message.empty()) {
        std::string body = support::text::strip(response.body);
        bool plain = !body.empty() && body.size() <= 200 && body.find('\n') == std::string::npos &&
                     body.front() != '<' && support::text::is_valid_utf8(body);
        message = plain ? body : reason_phrase(status);
    }
    return ApiError(status, message, status == 429 ? retry_after_of(response) : std::nullopt);
}

// The ApiError of a signed URL's answer: a storage service may quote the URL back, and its
// signature is a secret too.
ApiError transfer_error_from(const http::Response& response, const std::string& url) {
    ApiError error = error_from(response, parse_answer(response.body));
    return ApiError(error.status(), http::redact(error.message(), url, nullptr),
                    error.retry_after());
}

// Percent-encodes one URL path segment.
std::string escape_segment(std::string_view segment) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct KernelRef {
    std::string owner;
    std::string slug;
};

struct DatasetRef {
    std::string owner;
    std::string slug;
    std::string version;  // digits, or empty
};

std::vector<std::string> split_slash(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('/', start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Closes a descriptor on scope exit.
struct FileHandle {
    int fd = -1;
    ~FileHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Ends a live stream from inside the transfer.
struct StreamFinished {
    StreamEnd end;
};

class HttpClient final : public Client {
  public:
    HttpClient(Credentials credentials, Options options)
        : credentials_(std::move(credentials)),
          options_(std::move(options)),
          endpoint_(options_.endpoint.empty() ? endpoint_from_environment()
                                              : resolve_endpoint(options_.endpoint)) {
        http::global_init();
    }

    std::string username() const override { return credentials_.username; }

    KernelPage list_kernels(const ListKernelsRequest& request) override {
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
        const Json& rows = answer.is_array() ? answer : array_of(answer, "kernels");
        for (const Json& row : rows)
            if (row.is_object())
                page.kernels.push_back(kernel_from(row));
        page.next_page_token = text_of(answer, "nextPageToken");
        return page;
    }

    PushAnswer save_kernel(const SaveKernelRequest& request) override {
        Json body = Json::object();
        body["slug"] = request.slug;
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

        Json answer = rpc("kernels.KernelsApiService/SaveKernel", body);
        PushAnswer push;
        push.ref = text_of(answer, "ref");
        push.url = text_of(answer, "url");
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

    SessionStatus kernel_status(const std::string& kernel_ref) override {
        KernelRef ref = kernel_ref_of(kernel_ref);
        Json answer = rpc("kernels.KernelsApiService/GetKernelSessionStatus",
                          {{"userName", ref.owner}, {"kernelSlug", ref.slug}});
        SessionStatus status;
        if (const Json* s = support::json::member(answer, "status"); s && !s->is_null()) {
            if (s->is_number())
                status.status = worker_status_name(detail::parse_int64(*s));
            else if (s->is_string() && !s->get<std::string>().empty())
                status.status = s->get<std::string>();
        }
        status.failure_message = text_of(answer, "failureMessage");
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

    void cancel_kernel(const std::string&) override {
        throw Unavailable("Kaggle's API offers no way to stop a run by its notebook");
    }

    void cancel_kernel_session(std::int64_t session_id) override {
        Json answer =
            rpc("kernels.KernelsApiService/CancelKernelSession", {{"kernelSessionId", session_id}});
        std::string error = text_of(answer, "errorMessage");
        if (!error.empty())
            throw ApiError(400, error);
    }

    OutputPage list_kernel_output(const std::string& kernel_ref,
                                  const std::string& page_token) override {
        KernelRef ref = kernel_ref_of(kernel_ref);
        Json body = {{"userName", ref.owner}, {"kernelSlug", ref.slug}, {"pageSize", 20}};
        if (!page_token.empty())
            body["pageToken"] = page_token;
        Json answer = rpc("kernels.KernelsApiService/ListKernelSessionOutput", body);
        OutputPage page;
        for (const Json& file : array_of(answer, "files"))
            if (file.is_object())
                page.files.push_back({text_of(file, "fileName"), text_of(file, "url")});
        page.log = text_of(answer, "log");
        page.next_page_token = text_of(answer, "nextPageToken");
        return page;
    }

    DownloadResult download_kernel_output(const std::string& kernel_ref,
                                          const fs::path& dest) override {
        KernelRef ref = kernel_ref_of(kernel_ref);
        support::files::make_dirs(dest);
        DownloadResult result;
        std::vector<fs::path> names;
        std::string token;
        std::string log;
        for (int pages = 0; pages < MAX_OUTPUT_PAGES; ++pages) {
            OutputPage page = list_kernel_output(kernel_ref, token);
            if (log.empty())
                log = page.log;
            for (const OutputFile& file : page.files) {
                detail::ConfinedName name = detail::confine_name(file.file_name);
                if (!name.reason.empty()) {
                    result.refused.push_back({file.file_name, name.reason});
                    continue;
                }
                std::string refused = detail::write_confined(dest, name.relative, [&](int fd) {
                    fetch(file.url, fd, dest / name.relative);
                });
                if (!refused.empty()) {
                    result.refused.push_back({file.file_name, refused});
                    continue;
                }
                result.written.push_back(dest / name.relative);
                names.push_back(name.relative);
            }
            if (page.next_page_token.empty() || page.files.empty())
                break;
            token = page.next_page_token;
        }
        if (!log.empty()) {
            fs::path name = detail::log_file_name(ref.slug, names);
            std::string refused = detail::write_confined(
                dest, name, [&](int fd) { detail::write_all(fd, log, dest / name); });
            if (refused.empty()) {
                result.written.push_back(dest / name);
                result.log = dest / name;
            } else {
                result.refused.push_back({name.string(), refused});
            }
        }
        return result;
    }

    KernelBlob get_kernel(const std::string& kernel_ref) override {
        KernelRef ref = kernel_ref_of(kernel_ref);
        Json answer = rpc("kernels.KernelsApiService/GetKernel",
                          {{"userName", ref.owner}, {"kernelSlug", ref.slug}});
        KernelBlob blob;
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

    StreamEnd stream_kernel_log(const std::string& kernel_ref, const LogHandler& on_event,
                                const StopCondition& should_stop) override {
        KernelRef ref = kernel_ref_of(kernel_ref);
        http::Request request =
            api_request("GET", endpoint_ + "/v1/kernels/logs/stream/" + escape_segment(ref.owner) +
                                   "/" + escape_segment(ref.slug));
        request.headers = {"Accept: text/event-stream, */*"};
        request.total_timeout = 0;  // a live run may print nothing for a long time
        request.should_stop = should_stop;
        // The stop condition is also asked before each event, so a caller that has seen
        // enough is spared the rest of a long replay.
        auto deliver = [&](const LogEvent& event) {
            if (should_stop && should_stop())
                throw StreamFinished{StreamEnd::Stopped};
            on_event(event);
        };
        detail::SseParser parser;
        bool decided = false;
        bool sse = false;
        std::string whole;
        request.on_data = [&](const http::Response& head, std::string_view chunk) {
            if (!decided) {
                decided = true;
                sse = head.media_type() == "text/event-stream";
            }
            if (!sse) {
                if (whole.size() + chunk.size() > MAX_WHOLE_LOG)
                    throw TransportError("The log answer is larger than " +
                                         std::to_string(MAX_WHOLE_LOG) + " bytes");
                whole.append(chunk);
                return;
            }
            for (const LogEvent& event : parser.feed(chunk))
                deliver(event);
            if (parser.ended())
                throw StreamFinished{StreamEnd::Ended};
        };
        http::Response response;
        try {
            response = http::perform(request);
        } catch (const StreamFinished& finished) {
            return finished.end;
        }
        if (response.stopped)
            return StreamEnd::Stopped;
        if (response.status >= 200 && response.status < 300) {
            try {
                if (sse) {
                    for (const LogEvent& event : parser.finish())
                        deliver(event);
                } else {
                    for (const LogEvent& event : detail::parse_log_body(whole))
                        deliver(event);
                }
            } catch (const StreamFinished& finished) {
                return finished.end;
            }
            return StreamEnd::Ended;
        }
        std::optional<Json> answer = parse_answer(response.body);
        bool json_error = answer && answer->is_object() &&
                          (answer->contains("code") || answer->contains("message"));
        if ((response.status == 404 || response.status == 405 || response.status == 501) &&
            !json_error)
            throw Unavailable("Kaggle's live log stream is not available (HTTP " +
                              std::to_string(response.status) + ")");
        if (response.status >= 300 && response.status < 400)
            throw TransportError(http::describe("GET", request.url) +
                                 " answered with an unexpected redirect");
        throw error_from(response, answer);
    }

    AcceleratorQuota accelerator_quota() override {
        Json answer =
            rpc("kernels.KernelsApiService/GetAcceleratorQuotaStatistics", Json::object());
        AcceleratorQuota quota;
        if (const Json* g = support::json::member(answer, "gpuQuota"); g && g->is_object())
            quota.gpu_quota = quota_from(*g);
        if (const Json* t = support::json::member(answer, "tpuQuota"); t && t->is_object())
            quota.tpu_quota = quota_from(*t);
        quota.quota_refresh_time = text_of(answer, "quotaRefreshTime");
        return quota;
    }

    DatasetPage list_datasets(const ListDatasetsRequest& request) override {
        Json body = Json::object();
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

    DatasetFilesPage list_dataset_files(const std::string& dataset_ref,
                                        const std::string& page_token) override {
        DatasetRef ref = dataset_ref_of(dataset_ref);
        Json body = {{"ownerSlug", ref.owner}, {"datasetSlug", ref.slug}};
        if (!ref.version.empty())
            body["datasetVersionNumber"] = std::stoll(ref.version);
        body["pageSize"] = 20;
        if (!page_token.empty())
            body["pageToken"] = page_token;
        Json answer = rpc("datasets.DatasetApiService/ListDatasetFiles", body);
        DatasetFilesPage page;
        const Json& files = support::json::member(answer, "datasetFiles")
                                ? array_of(answer, "datasetFiles")
                                : array_of(answer, "files");
        for (const Json& file : files)
            if (file.is_object())
                page.files.push_back({text_of(file, "name"), int_of(file, "totalBytes"),
                                      text_of(file, "creationDate")});
        page.error_message = text_of(answer, "errorMessage");
        page.next_page_token = text_of(answer, "nextPageToken");
        return page;
    }

    std::string dataset_status(const std::string& dataset_ref) override {
        DatasetRef ref = dataset_ref_of(dataset_ref);
        Json answer = rpc("datasets.DatasetApiService/GetDatasetStatus",
                          {{"ownerSlug", ref.owner}, {"datasetSlug", ref.slug}});
        return text_of(answer, "status");
    }

    DownloadResult download_dataset(const std::string& dataset_ref, const fs::path& dest,
                                    bool unzip) override {
        DatasetRef ref = dataset_ref_of(dataset_ref);
        detail::ConfinedName slug_name = detail::confine_name(ref.slug);
        if (!slug_name.reason.empty() || slug_name.relative.has_parent_path())
            throw support::ValueError("Invalid dataset ref: " + dataset_ref);
        support::files::make_dirs(dest);

        Json body = {{"ownerSlug", ref.owner}, {"datasetSlug", ref.slug}};
        if (!ref.version.empty())
            body["datasetVersionNumber"] = std::stoll(ref.version);
        http::Request request =
            api_request("POST", endpoint_ + "/v1/datasets.DatasetApiService/DownloadDataset");
        request.headers = {"Content-Type: application/json", "Accept: application/json"};
        request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
        http::Response response = http::perform(request);
        std::optional<Json> answer = parse_answer(response.body);
        if (response.status >= 400 || error_code(answer))
            throw error_from(response, answer);
        if (response.status < 300 || response.status >= 400 || response.redirect_url.empty())
            throw TransportError(http::describe("POST", request.url) +
                                 " did not answer with a download location");
        std::string location = response.redirect_url;

        DownloadResult result;
        fs::path archive_name = ref.slug + ".zip";
        if (!unzip) {
            std::string refused = detail::write_confined(
                dest, archive_name, [&](int fd) { fetch(location, fd, dest / archive_name); });
            if (!refused.empty())
                throw support::Error("Cannot write " + (dest / archive_name).string() + ": " +
                                     refused);
            result.written.push_back(dest / archive_name);
            return result;
        }
        // The archive is kept under a hidden name while it is extracted, so no member of it
        // can replace it half-way; it is removed afterwards whatever happened.
        fs::path temp_name = "." + ref.slug + ".zip.tarrow-download";
        std::string refused = detail::write_confined(
            dest, temp_name, [&](int fd) { fetch(location, fd, dest / temp_name); });
        if (!refused.empty())
            throw support::Error("Cannot write " + (dest / temp_name).string() + ": " + refused);
        struct RemoveArchive {
            fs::path path;
            ~RemoveArchive() {
                std::error_code ec;
                fs::remove(path, ec);
            }
        } remove_archive{dest / temp_name};
        detail::ExtractResult extracted = detail::extract_zip(
            dest / temp_name, dest, options_.max_extract_bytes, options_.max_extract_entries);
        result.written = std::move(extracted.written);
        result.refused = std::move(extracted.refused);
        return result;
    }

    CreateDatasetAnswer create_dataset(const NewDataset& request) override {
        detail::UploadSelection selection = detail::upload_selection(request.folder);
        Json files = upload_files(selection);
        Json body = Json::object();
        // Members at their default value (false, "") are left out, as Kaggle's client does.
        body["ownerSlug"] = request.owner_slug;
        body["slug"] = request.slug;
        if (!request.title.empty())
            body["title"] = request.title;
        if (!request.license_name.empty())
            body["licenseName"] = request.license_name;
        if (request.is_private)
            body["isPrivate"] = true;
        body["files"] = files;
        return created(rpc("datasets.DatasetApiService/CreateDataset", body), selection);
    }

    CreateDatasetAnswer create_dataset_version(const NewDatasetVersion& request) override {
        detail::UploadSelection selection = detail::upload_selection(request.folder);
        Json files = upload_files(selection);
        Json inner = Json::object();
        if (!request.version_notes.empty())
            inner["versionNotes"] = request.version_notes;
        if (request.delete_old_versions)
            inner["deleteOldVersions"] = true;
        inner["files"] = files;
        Json body = {{"ownerSlug", request.owner_slug},
                     {"datasetSlug", request.dataset_slug},
                     {"body", inner}};
        return created(rpc("datasets.DatasetApiService/CreateDatasetVersion", body), selection);
    }

  private:
    KernelRef kernel_ref_of(const std::string& text) const {
        std::vector<std::string> parts = split_slash(text);
        if (parts.size() == 1 && !parts[0].empty())
            return {credentials_.username, parts[0]};
        if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
            throw support::ValueError("Invalid notebook ref '" + text + "': expected owner/slug");
        return {parts[0], parts[1]};
    }

    DatasetRef dataset_ref_of(const std::string& text) const {
        std::vector<std::string> parts = split_slash(text);
        auto bad = [&] {
            return support::ValueError("Invalid dataset ref '" + text +
                                       "': expected owner/slug, owner/slug/N or "
                                       "owner/slug/versions/N");
        };
        DatasetRef ref;
        if (parts.size() == 1) {
            ref = {credentials_.username, parts[0], ""};
        } else if (parts.size() == 2) {
            ref = {parts[0], parts[1], ""};
        } else if (parts.size() == 3) {
            ref = {parts[0], parts[1], parts[2]};
            if (!all_digits(ref.version))
                throw bad();
        } else if (parts.size() == 4 && parts[2] == "versions") {
            ref = {parts[0], parts[1], parts[3]};
            if (!all_digits(ref.version))
                throw bad();
        } else {
            throw bad();
        }
        if (ref.owner.empty() || ref.slug.empty() || ref.version.size() > 18)
            throw bad();
        return ref;
    }

    http::Request api_request(const std::string& method, const std::string& url) const {
        http::Request request;
        request.method = method;
        request.url = url;
        request.credentials = &credentials_;
        request.user_agent = options_.user_agent;
        request.connect_timeout = static_cast<long>(options_.connect_timeout.count());
        request.total_timeout = static_cast<long>(options_.rpc_timeout.count());
        return request;
    }

    http::Request transfer_request(const std::string& method, const std::string& url) const {
        http::Request request;
        request.method = method;
        request.url = url;
        request.user_agent = options_.user_agent;
        request.connect_timeout = static_cast<long>(options_.connect_timeout.count());
        request.low_speed_limit = options_.low_speed_limit;
        request.low_speed_time = static_cast<long>(options_.low_speed_time.count());
        return request;
    }

    // One RPC: the answer as JSON, or the error it stands for. A 429 with a short Retry-After
    // is waited out (interruptibly) and sent again, twice at most.
    Json rpc(const std::string& method, const Json& body) {
        http::Request request = api_request("POST", endpoint_ + "/v1/" + method);
        request.headers = {"Content-Type: application/json", "Accept: application/json"};
        request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
        request.max_buffer = MAX_RPC_ANSWER;
        for (int attempt = 0;; ++attempt) {
            http::Response response = http::perform(request);
            std::optional<Json> answer = parse_answer(response.body);
            if (response.status == 429 && attempt < 2) {
                auto wait = retry_after_of(response);
                if (wait && *wait <= options_.max_retry_wait) {
                    if (!support::interrupt::sleep_for(*wait))
                        throw support::Interrupted();
                    continue;
                }
            }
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

    // Streams a signed URL's body into fd, following redirects without credentials.
    void fetch(std::string url, int fd, const fs::path& path) {
        for (int hop = 0;; ++hop) {
            http::Request request = transfer_request("GET", url);
            request.on_data = [fd, &path](const http::Response&, std::string_view chunk) {
                detail::write_all(fd, chunk, path);
            };
            http::Response response = http::perform(request);
            if (response.status >= 200 && response.status < 300)
                return;
            if (response.status >= 300 && response.status < 400 && !response.redirect_url.empty()) {
                if (hop >= MAX_REDIRECTS)
                    throw TransportError(http::describe("GET", url) + " redirects too often");
                url = response.redirect_url;
                continue;
            }
            throw transfer_error_from(response, url);
        }
    }

    // Uploads the selected files of a folder; the files part of a create request.
    Json upload_files(const detail::UploadSelection& selection) {
        Json files = Json::array();
        for (const detail::UploadFile& file : selection.files)
            files.push_back({{"token", upload_file(file.path, file.name)}});
        return files;
    }

    std::string upload_file(const fs::path& path, const std::string& name) {
        FileHandle file;
        // Never through a link: one put in place since the folder was read is not followed.
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (file.fd < 0)
            throw support::OsError(errno, path);
        struct stat st {};
        if (::fstat(file.fd, &st) != 0)
            throw support::OsError(errno, path);
        auto size = static_cast<std::uint64_t>(st.st_size);
        Json start = {{"type", "DATASET"}, {"name", name}};
        if (size > 0)
            start["contentLength"] = size;
        if (st.st_mtime != 0)
            start["lastModifiedEpochSeconds"] = static_cast<std::int64_t>(st.st_mtime);
        Json answer = rpc("blobs.BlobApiService/StartBlobUpload", start);
        std::string token = text_of(answer, "token");
        std::string url = text_of(answer, "createUrl");
        if (token.empty() || url.empty())
            throw TransportError("Kaggle's answer to an upload of " + name + " has no upload URL");
        put_blob(url, file.fd, size);
        return token;
    }

    // PUTs the file to the upload URL; after a 5xx it asks how much arrived (308 with a
    // Range) and sends the rest.
    void put_blob(const std::string& url, int fd, std::uint64_t size) {
        std::uint64_t offset = 0;
        bool query = false;
        int failures = 0;
        for (;;) {
            http::Request request = transfer_request("PUT", url);
            request.upload_fd = fd;
            // An empty file goes as one empty PUT; a status query is only for what was sent.
            if (query || (offset >= size && size > 0)) {
                request.upload_offset = size;
                request.upload_length = 0;
                request.headers = {"Content-Range: bytes */" + std::to_string(size)};
            } else {
                request.upload_offset = offset;
                request.upload_length = size - offset;
                if (offset > 0)
                    request.headers = {"Content-Range: bytes " + std::to_string(offset) + "-" +
                                       std::to_string(size - 1) + "/" + std::to_string(size)};
            }
            http::Response response = http::perform(request);
            if (response.status == 200 || response.status == 201)
                return;
            if (response.status == 308) {
                std::uint64_t received = 0;
                if (auto range = response.header("Range")) {
                    auto dash = range->rfind('-');
                    if (dash != std::string::npos)
                        received = static_cast<std::uint64_t>(
                                       detail::parse_int64(Json(range->substr(dash + 1)), -1)) +
                                   1;
                }
                bool progress = query || received > offset;
                offset = std::min(received, size);
                query = false;
                if (!progress && ++failures > options_.upload_retries)
                    throw TransportError("The upload to " + http::describe("PUT", url) +
                                         " makes no progress");
                continue;
            }
            bool retry = response.status == 500 || response.status == 502 ||
                         response.status == 503 || response.status == 504;
            if (!retry || ++failures > options_.upload_retries)
                throw transfer_error_from(response, url);
            auto wait = std::chrono::milliseconds(250 << std::min(failures - 1, 5));
            if (!support::interrupt::sleep_for(wait))
                throw support::Interrupted();
            query = true;
        }
    }

    static CreateDatasetAnswer created(const Json& answer,
                                       const detail::UploadSelection& selection) {
        std::string error = text_of(answer, "error");
        std::string status = text_of(answer, "status");
        if (!error.empty())
            throw CreateRefused(error);
        if (support::text::to_lower(status) != "ok")
            throw CreateRefused(status.empty() ? "Kaggle's answer carries no status"
                                               : "Kaggle answered with status '" + status + "'");
        return {text_of(answer, "ref"), text_of(answer, "url"), status, selection.refused};
    }

    Credentials credentials_;
    Options options_;
    std::string endpoint_;
};

}  // namespace

std::shared_ptr<Client> make_http_client(Credentials credentials, Options options) {
    return std::make_shared<HttpClient>(std::move(credentials), std::move(options));
}

}  // namespace kaggle
