// The real client's transfers: the live log stream, downloads to signed URLs and uploads.
// See http_client.h.
#include "kaggle/http_client.h"
#include "kaggle/internal.h"

#include "support/files.h"
#include "support/sync.h"
#include "support/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kaggle {

using detail::error_code;
using detail::error_from;
using detail::parse_answer;
using detail::text_of;
using detail::transfer_error_from;

namespace {

constexpr std::size_t MAX_WHOLE_LOG = std::size_t{256} << 20;
constexpr int MAX_REDIRECTS = 5;
// Outputs put in place together: their syncs share the file system's commits (a run's
// hundreds of small files would otherwise cost a journal commit each).
constexpr std::size_t OUTPUTS_PER_COMMIT = 64;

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

// The pages of a run's output list after the first, each asked for on a thread of its own
// ("tarrow-pages") while the files of the page before it download: a listing of many pages
// waits for the service's answer once, not once a page. One thread serves the whole listing,
// so a page costs a wake-up, not a thread. Each request is the one the calling thread would
// send, under the calling thread's CallDeadline. take() waits for the answer to the last
// ask() (Ctrl-C ends the wait) and throws what the request threw; the destructor asks a
// request still running to stop and joins the thread, so none outlives the download. Where no
// thread can be had, take() asks on the calling thread.
class PageAhead {
  public:
    using Fetch =
        std::function<OutputPage(const std::string& token, const StopCondition& should_stop)>;

    explicit PageAhead(Fetch fetch) : fetch_(std::move(fetch)) {}
    ~PageAhead() {
        {
            std::lock_guard guard(mutex_);
            quit_ = true;
        }
        stop_ = true;
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    // Asks for the page of `token`; its answer is taken with take().
    void ask(std::string token) {
        if (!thread_.joinable() && !threadless_) {
            try {
                thread_ = std::thread([this, deadline = CallDeadline::current()] { run(deadline); });
            } catch (const std::system_error&) {
                threadless_ = true;
            }
        }
        std::lock_guard guard(mutex_);
        asked_ = std::move(token);
        ready_.clear();
        wake_.notify_one();
    }

    OutputPage take() {
        if (threadless_) {
            std::string token;
            {
                std::lock_guard guard(mutex_);
                token = std::move(*asked_);
                asked_.reset();
            }
            return fetch_(token, {});
        }
        while (!ready_.is_set()) {
            ready_.wait();
            support::interrupt::raise_if_pending();
        }
        std::lock_guard guard(mutex_);
        if (error_)
            std::rethrow_exception(std::exchange(error_, nullptr));
        return std::move(page_);
    }

  private:
    void run(std::optional<std::chrono::steady_clock::time_point> deadline) {
        ::pthread_setname_np(::pthread_self(), "tarrow-pages");
        std::optional<CallDeadline> bound;
        if (deadline)
            bound.emplace(*deadline);
        for (;;) {
            std::string token;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return quit_ || asked_.has_value(); });
                if (quit_)
                    return;
                token = std::move(*asked_);
                asked_.reset();
            }
            OutputPage page;
            std::exception_ptr error;
            try {
                page = fetch_(token, [this] { return stop_.load(); });
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard guard(mutex_);
                page_ = std::move(page);
                error_ = error;
            }
            ready_.set();
        }
    }

    Fetch fetch_;
    bool threadless_ = false;  // the calling thread's own
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;                 // under mutex_
    std::optional<std::string> asked_;  // under mutex_
    OutputPage page_;                   // under mutex_
    std::exception_ptr error_;          // under mutex_
    std::atomic<bool> stop_{false};
    support::Event ready_;
    std::thread thread_;
};

CreateDatasetAnswer created(const Json& answer, const UploadSelection& selection) {
    std::string error = text_of(answer, "error");
    std::string status = text_of(answer, "status");
    if (!error.empty())
        throw CreateRefused(error);
    if (support::text::to_lower(status) != "ok")
        throw CreateRefused(status.empty() ? "Kaggle's answer carries no status"
                                           : "Kaggle answered with status '" + status + "'");
    return {text_of(answer, "ref"), text_of(answer, "url"), status, selection.refused};
}

}  // namespace

DownloadResult HttpClient::download_kernel_output(const std::string& kernel_ref,
                                                  const fs::path& dest, const KeptName& kept) {
    KernelRef ref = kernel_ref_of(kernel_ref);
    const auto is_kept = [&](const fs::path& relative) { return kept && kept(relative); };
    support::files::make_dirs(dest);
    DownloadResult result;
    std::vector<fs::path> names;  // the outputs' own names, which the log never takes
    std::string log;
    detail::ConfinedBatch batch(dest);
    try {
        bool want_log = true;  // until a page has brought the log
        PageAhead ahead([this, &ref, &want_log](const std::string& token,
                                                const StopCondition& should_stop) {
            OutputPage page = output_list_page(ref, token, should_stop);
            if (!want_log)
                std::string().swap(page.log);
            return page;
        });
        bool asked = false;
        for (int pages = 0;; ++pages) {
            // A listing that never ends is the service's fault, and files would be missing
            // without a word: it is an error that says so.
            if (pages == options_.max_output_pages)
                throw TransportError("Kaggle's list of the output files of " + kernel_ref +
                                     " goes on past " + std::to_string(pages) +
                                     " pages; the files after them were not downloaded");
            OutputPage page = asked ? ahead.take() : output_list_page(ref, "");
            asked = false;
            if (log.empty())
                log = std::move(page.log);
            const bool last = page.next_page_token.empty() || page.files.empty();
            // A later page may carry the whole log again: one that is not needed is let go at once.
            if (!last && pages + 1 < options_.max_output_pages) {
                want_log = log.empty();
                ahead.ask(page.next_page_token);
                asked = true;
            }
            for (const OutputFile& file : page.files) {
                detail::ConfinedName name = detail::confine_name(file.file_name);
                if (!name.reason.empty()) {
                    result.refused.push_back({file.file_name, name.reason});
                    continue;
                }
                if (is_kept(name.relative)) {
                    result.refused.push_back({file.file_name, std::string(KEPT_FILE_REASON)});
                    continue;
                }
                std::string refused =
                    batch.write(name.relative, [&](int fd, bool replaces) {
                        fetch(file.url, fd, dest / name.relative, replaces);
                    });
                if (!refused.empty()) {
                    result.refused.push_back({file.file_name, refused});
                    continue;
                }
                result.written.push_back(dest / name.relative);
                names.push_back(name.relative);
                if (batch.waiting() >= OUTPUTS_PER_COMMIT)
                    batch.commit();
            }
            if (last)
                break;
        }
        batch.commit();
    } catch (...) {
        // The outputs fetched whole before the failure are put in place, as they would have
        // been one by one.
        try {
            batch.commit();
        } catch (...) {
        }
        throw;
    }
    if (!log.empty()) {
        fs::path name = log_file_name(ref.slug, names);
        std::string refused = is_kept(name) ? std::string(KEPT_FILE_REASON)
                                            : detail::write_confined(dest, name, [&](int fd) {
                                                  detail::write_all(fd, log, dest / name);
                                              });
        if (refused.empty()) {
            result.written.push_back(dest / name);
            result.log = dest / name;
        } else {
            result.refused.push_back({name.string(), refused});
        }
    }
    return result;
}

StreamEnd HttpClient::stream_kernel_log(const std::string& kernel_ref, const LogHandler& on_event,
                                        const StopCondition& should_stop) {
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
    // A finished run's whole log is read as it arrives, one event at a time.
    detail::LogBodyReader whole(kernel_ref, deliver);
    std::size_t whole_size = 0;
    request.on_data = [&](const http::Response& head, std::string_view chunk) {
        if (!decided) {
            decided = true;
            sse = head.media_type() == "text/event-stream";
        }
        if (!sse) {
            if (whole_size + chunk.size() > MAX_WHOLE_LOG)
                throw TransportError("The log answer is larger than " +
                                     std::to_string(MAX_WHOLE_LOG) + " bytes");
            whole_size += chunk.size();
            whole.feed(chunk);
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
        // A whole-log answer may still be a refusal: a JSON error body on a 2xx status.
        const std::string* object = sse ? nullptr : whole.object();
        if (std::size_t first = object ? object->find_first_not_of(" \t\r\n") : std::string::npos;
            first != std::string::npos && (*object)[first] == '{') {
            std::optional<Json> answer = parse_answer(*object);
            if (error_code(answer)) {
                response.body = *object;
                throw error_from(response, answer);
            }
        }
        try {
            if (sse) {
                for (const LogEvent& event : parser.finish())
                    deliver(event);
            } else {
                whole.finish();
            }
        } catch (const StreamFinished& finished) {
            return finished.end;
        }
        // Only a run that is over is answered with its whole log instead of a live stream
        // (an answer without a body is judged by its type).
        if (!decided)
            sse = response.media_type() == "text/event-stream";
        return sse ? StreamEnd::Ended : StreamEnd::WholeLog;
    }
    std::optional<Json> answer = parse_answer(response.body);
    bool json_error =
        answer && answer->is_object() && (answer->contains("code") || answer->contains("message"));
    if ((response.status == 404 || response.status == 405 || response.status == 501) && !json_error)
        throw Unavailable("Kaggle's live log stream is not available (HTTP " +
                          std::to_string(response.status) + ")");
    if (response.status >= 300 && response.status < 400)
        throw TransportError(http::describe("GET", request.url) +
                             " answered with an unexpected redirect");
    throw error_from(response, answer);
}

DownloadResult HttpClient::download_dataset(const std::string& dataset_ref, const fs::path& dest,
                                            bool unzip) {
    DatasetRef ref = dataset_ref_of(dataset_ref);
    detail::ConfinedName slug_name = detail::confine_name(ref.slug);
    if (!slug_name.reason.empty() || slug_name.relative.has_parent_path())
        throw support::ValueError("Invalid dataset ref: " + dataset_ref);
    support::files::make_dirs(dest);

    Json body = {{"ownerSlug", ref.owner}, {"datasetSlug", ref.slug}};
    if (ref.version)
        body["datasetVersionNumber"] = std::stoll(*ref.version);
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
        std::string refused =
            detail::write_confined(dest, archive_name, [&](int fd, bool replaces) {
                fetch(location, fd, dest / archive_name, replaces);
            });
        if (!refused.empty())
            throw support::Error("Cannot write " + (dest / archive_name).string() + ": " + refused);
        result.written.push_back(dest / archive_name);
        return result;
    }
    // The archive is a file without a name in the destination while it is fetched and
    // extracted: no member of it, no file already there and no other pull of the same
    // dataset can meet it, and it is gone when closed, whatever happened.
    FileHandle folder;
    folder.fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0)
        throw support::OsError(errno, dest);
    FileHandle archive;
    archive.fd = support::files::open_unnamed(folder.fd, dest);
    fetch(location, archive.fd, dest, false);
    detail::ExtractResult extracted =
        detail::extract_zip(archive.fd, "the archive of dataset " + dataset_ref, dest,
                            options_.max_extract_bytes, options_.max_extract_entries);
    result.written = std::move(extracted.written);
    result.refused = std::move(extracted.refused);
    return result;
}

CreateDatasetAnswer HttpClient::create_dataset(const NewDataset& request) {
    UploadSelection selection = upload_selection(request.folder);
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

CreateDatasetAnswer HttpClient::create_dataset_version(const NewDatasetVersion& request) {
    UploadSelection selection = upload_selection(request.folder);
    Json files = upload_files(selection);
    Json inner = Json::object();
    if (!request.version_notes.empty())
        inner["versionNotes"] = request.version_notes;
    if (request.delete_old_versions)
        inner["deleteOldVersions"] = true;
    inner["files"] = files;
    Json body = {
        {"ownerSlug", request.owner_slug}, {"datasetSlug", request.dataset_slug}, {"body", inner}};
    return created(rpc("datasets.DatasetApiService/CreateDatasetVersion", body), selection);
}

void HttpClient::fetch(std::string url, int fd, const fs::path& path, bool write_back) {
    for (int hop = 0;; ++hop) {
        http::Request request = transfer_request("GET", url);
        // libcurl hands the body on in pieces up to its receive buffer's size; the writer
        // gathers small ones into blocks and writes large ones as they are.
        detail::FileWriter writer(fd, path, write_back);
        request.on_data = [&writer](const http::Response&, std::string_view chunk) {
            writer.write(chunk);
        };
        http::Response response = http::perform(request);
        if (response.status >= 200 && response.status < 300) {
            writer.finish();
            return;
        }
        if (response.status >= 300 && response.status < 400 && !response.redirect_url.empty()) {
            if (hop >= MAX_REDIRECTS)
                throw TransportError(http::describe("GET", url) + " redirects too often");
            url = response.redirect_url;
            continue;
        }
        throw transfer_error_from(response, url);
    }
}

Json HttpClient::upload_files(const UploadSelection& selection) {
    Json files = Json::array();
    for (const UploadFile& file : selection.files)
        files.push_back({{"token", upload_file(file.path, file.name)}});
    return files;
}

std::string HttpClient::upload_file(const fs::path& path, const std::string& name) {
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

void HttpClient::put_blob(const std::string& url, int fd, std::uint64_t size) {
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
        bool retry = response.status == 500 || response.status == 502 || response.status == 503 ||
                     response.status == 504;
        if (!retry || ++failures > options_.upload_retries)
            throw transfer_error_from(response, url);
        auto wait = std::chrono::milliseconds(250 << std::min(failures - 1, 5));
        if (!support::interrupt::sleep_for(wait))
            throw support::Interrupted();
        query = true;
    }
}

}  // namespace kaggle
