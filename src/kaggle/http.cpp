// One HTTP exchange over libcurl: see http.h.
#include "kaggle/http.h"

#include "support/sync.h"
#include "support/text.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

namespace kaggle::http {

// Every path that creates a handle calls this first (perform, Pool's constructor, the client's
// constructor), so repeated calls from many threads run curl_global_init just once.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {
// Per thread, so each thread's CallDeadline scopes bind only the exchanges that thread performs;
// empty means no deadline.
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_deadline;
thread_local ArrivalClock* t_arrival_clock = nullptr;
}  // namespace

// Linear scan in arrival order, comparing lower-cased names, so the first of repeated headers
// wins.
std::optional<std::string> Response::header(std::string_view name) const {
    std::string wanted = support::text::to_lower(name);
    for (const auto& [key, value] : headers)
        if (support::text::to_lower(key) == wanted)
            return value;
    return std::nullopt;
}

// Example: "Text/HTML; charset=utf-8" becomes "text/html"; with no Content-Type the result is
// empty.
std::string Response::media_type() const {
    std::string type = header("Content-Type").value_or("");
    type = type.substr(0, type.find(';'));
    return support::text::to_lower(support::text::strip(type));
}

std::string describe(const std::string& method, const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    // User info ("user:secret@") never reaches a message either.
    std::size_t authority = shown.find("://");
    authority = authority == std::string::npos ? 0 : authority + 3;
    std::size_t at = shown.find('@', authority);
    // An '@' only counts when it comes before the first '/' of the path, so an '@' inside the path
    // is kept; with no path, find returns npos and any '@' counts.
    if (at != std::string::npos && at < shown.find('/', authority))
        shown.erase(authority, at + 1 - authority);
    return method + " " + shown;
}

// Steps run in a fixed order: the whole URL is swapped for its describe() form first, so the later
// query cut cannot leave a half-replaced URL behind.
std::string redact(std::string text, const std::string& url, const Credentials* credentials) {
    auto cut = [&](const std::string& secret, const std::string& by) {
        // An empty secret would match at every position and the loop would never end.
        if (secret.empty())
            return;
        // The search resumes after the inserted replacement, so a replacement that contains the
        // secret is not rewritten again.
        for (std::size_t pos = text.find(secret); pos != std::string::npos;
             pos = text.find(secret, pos + by.size()))
            text.replace(pos, secret.size(), by);
    };
    // The whole URL first, so its describe() form stands where libcurl quoted it.
    std::string shown = describe("", url).substr(1);
    if (shown != url)
        cut(url, shown);
    if (std::size_t query = url.find_first_of("?#"); query != std::string::npos)
        cut(url.substr(query), "");
    if (credentials)
        cut(credentials->key, "***");
    return text;
}

namespace {

// State shared by the three libcurl callbacks and perform for one exchange; the callbacks record
// what went wrong and perform turns it into an exception after curl_easy_perform returns.
struct Exchange {
    const Request* request = nullptr;
    Response response;
    std::exception_ptr failure;
    bool interrupted = false;
    bool overflow = false;
    // Starts at the clock's epoch, so the first progress call asks should_stop at once.
    std::chrono::steady_clock::time_point last_stop_check{};
    CURL* curl = nullptr;
    // Reset by each status line, so the status read after a 100 Continue is the final answer's.
    bool head_done = false;
};

// Reads the status once per answer: before the first body chunk, and from perform for answers
// without a body.
void finish_head(Exchange& ex) {
    if (ex.head_done)
        return;
    ex.head_done = true;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &ex.response.status);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    ArrivalClock::note();
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // A status line starts each answer, including interim ones, so only the final answer's headers
    // remain.
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (after a 100 Continue): forget the previous headers.
        ex.response.headers.clear();
        ex.head_done = false;
        return size * count;
    }
    auto colon = line.find(':');
    // Lines without a colon, such as the blank line ending the head, are skipped.
    if (colon != std::string_view::npos)
        ex.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                         support::text::strip(line.substr(colon + 1)));
    // Any other return value makes libcurl abort the transfer.
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    ArrivalClock::note();
    auto& ex = *static_cast<Exchange*>(user);
    size_t bytes = size * count;
    finish_head(ex);
    // Only 2xx answers are streamed to on_data; error answers are always held so the caller can
    // read them.
    bool success = ex.response.status >= 200 && ex.response.status < 300;
    if (success && ex.request->on_data) {
        try {
            ex.request->on_data(ex.response, std::string_view(data, bytes));
        } catch (...) {
            ex.failure = std::current_exception();
            // Returning fewer bytes than given makes libcurl fail the transfer; perform rethrows
            // the stored exception before looking at the libcurl code.
            return 0;
        }
        return bytes;
    }
    // Example: with the default 1 MiB cap, a chunk of 16 bytes arriving when 1 MiB minus 10 are
    // held trips the limit and the transfer is aborted with a write error.
    if (ex.response.body.size() + bytes > ex.request->max_buffer) {
        ex.overflow = true;
        return 0;
    }
    if (ex.response.body.empty()) {
        // A large answer is held once: room for all of it is made at the start, not grown
        // (and copied) as it arrives.
        curl_off_t length = -1;
        // The reservation is clamped to max_buffer, so a Content-Length of 5 MiB under a 1 MiB cap
        // reserves only 1 MiB; a missing or zero length reserves nothing.
        if (curl_easy_getinfo(ex.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0)
            ex.response.body.reserve(
                std::min(static_cast<std::size_t>(length), ex.request->max_buffer));
    }
    ex.response.body.append(data, bytes);
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ex = *static_cast<Exchange*>(user);
    if (support::interrupt::pending()) {
        ex.interrupted = true;
        // A nonzero return aborts the transfer; perform sees ex.interrupted and throws
        // support::Interrupted.
        return 1;
    }
    if (ex.request->should_stop) {
        auto now = std::chrono::steady_clock::now();
        // libcurl may call this many times a second while data flows; should_stop is asked at most
        // every 250 ms.
        if (now - ex.last_stop_check >= std::chrono::milliseconds(250)) {
            ex.last_stop_check = now;
            try {
                if (ex.request->should_stop()) {
                    ex.response.stopped = true;
                    return 1;
                }
            } catch (...) {
                // Stored and rethrown by perform, after the abort this return causes.
                ex.failure = std::current_exception();
                return 1;
            }
        }
    }
    return 0;
}

// Reads the PUT body from the descriptor with pread, so one open file serves several tries.
struct Upload {
    int fd = -1;
    std::uint64_t position = 0;
    std::uint64_t end = 0;
};

// Each perform builds a fresh Upload at upload_offset, and pread does not move the descriptor's
// offset, so every try sends the same byte range.
size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
    auto& up = *static_cast<Upload*>(user);
    size_t want = size * count;
    if (up.position >= up.end)
        return 0;
    // Never reads past upload_offset + upload_length, even when the file is longer.
    if (want > up.end - up.position)
        want = static_cast<size_t>(up.end - up.position);
    for (;;) {
        ssize_t n = ::pread(up.fd, buffer, want, static_cast<off_t>(up.position));
        // A read cut short by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        // A read error, or the file ending before upload_length bytes, aborts the upload.
        if (n <= 0)
            return CURL_READFUNC_ABORT;
        up.position += static_cast<std::uint64_t>(n);
        return static_cast<size_t>(n);
    }
}

// An easy handle for one exchange: an idle one of the pool, or a new one. It goes back with
// every option reset; its connections and TLS sessions stay for the next exchange.
struct Handle {
    Pool* pool = nullptr;
    std::string origin;
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;

    Handle(Pool* from, std::string_view url)
        : pool(from), origin(origin_of(url)), curl(from ? from->take(origin) : curl_easy_init()) {}
    ~Handle() {
        if (headers)
            curl_slist_free_all(headers);
        // A pooled handle goes back under the origin it was taken for, so the next exchange with
        // that origin finds its open connection.
        if (pool)
            pool->give_back(curl, std::move(origin));
        else if (curl)
            curl_easy_cleanup(curl);
    }

    // "scheme://authority" of a URL (the whole text when it has no path).
    static std::string origin_of(std::string_view url) {
        const std::size_t authority = url.find("://");
        const std::size_t path =
            url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority + 3);
        return std::string(url.substr(0, path));
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // libcurl passes the kind of shared data, which indexes locks_, one mutex per kind; the access
    // mode is ignored, so readers also lock exclusively.
    static_cast<std::mutex*>(user)[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<std::mutex*>(user)[data].unlock();
}

}  // namespace

Pool::Pool() : locks_(std::make_unique<std::mutex[]>(CURL_LOCK_DATA_LAST)) {
    global_init();
    share_ = curl_share_init();
    // When curl_share_init fails, handles are made without sharing and still work.
    if (share_) {
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_shared);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_shared);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, locks_.get());
        // Only TLS sessions and DNS answers are shared; connections stay with each handle.
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
}

Pool::~Pool() {
    // Only idle handles are cleaned up here; handles still borrowed are not tracked by the pool.
    for (const Idle& idle : idle_)
        curl_easy_cleanup(idle.curl);
    if (share_)
        curl_share_cleanup(share_);
}

CURL* Pool::take(std::string_view origin) {
    {
        std::lock_guard lock(mutex_);
        // Searched from the back, where the most recently returned handles sit, so the freshest
        // handle for the origin is taken.
        const auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                                     [&](const Idle& idle) { return idle.origin == origin; });
        if (it != idle_.rend()) {
            CURL* curl = it->curl;
            // it.base() points one past the reverse iterator's element; std::prev gives the
            // element itself.
            idle_.erase(std::prev(it.base()));
            return curl;
        }
    }
    // Created outside the lock so other threads are not kept waiting.
    CURL* curl = curl_easy_init();
    // Kept across curl_easy_reset, like the handle's connections.
    if (curl && share_)
        curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    return curl;
}

void Pool::give_back(CURL* curl, std::string origin) {
    if (!curl)
        return;
    // Reset outside the lock; it clears options but keeps the handle's connections, TLS session
    // cache and the share attachment.
    curl_easy_reset(curl);
    CURL* oldest = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Example: with 8 handles idle, returning a ninth evicts the one at the front, returned
        // longest ago.
        if (idle_.size() >= MAX_IDLE) {
            oldest = idle_.front().curl;
            idle_.erase(idle_.begin());
        }
        idle_.push_back({curl, std::move(origin)});
    }
    // Closed after the lock is released, since closing can mean network traffic.
    if (oldest)
        curl_easy_cleanup(oldest);
}

Response perform(const Request& request) {
    global_init();
    Handle handle(request.pool, request.url);
    if (!handle.curl)
        throw TransportError("Cannot start an HTTP transfer (out of memory)");
    CURL* curl = handle.curl;
    Exchange ex;
    ex.request = &request;
    ex.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Upload upload;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only http and https URLs are accepted.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects come back as 3xx answers; redirect_url is filled below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals for timeouts, needed when several threads run exchanges.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // An empty string asks libcurl to offer and decode every encoding it supports.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // Loopback never goes through a proxy (the test service, a local endpoint), whatever
    // no_proxy says; the user's own no_proxy list still applies to every other host.
    static const std::string no_proxy = [] {
        // Built once per process from the environment at first use; the lower-case variable is
        // taken first and only one of the two is appended.
        std::string list = "localhost,127.0.0.0/8,::1";
        for (const char* name : {"no_proxy", "NO_PROXY"})
            if (const char* value = std::getenv(name); value && *value) {
                list += ",";
                list += value;
                break;
            }
        return list;
    }();
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    if (!request.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    // The caller's deadline shortens the exchange's own limits, down to the floor.
    long connect_ms = request.connect_timeout * 1000;
    // Example: connect 30 s, no total, and a deadline 5 s away give total_ms 5000 and connect_ms
    // 5000, so the deadline binds; a deadline already past still allows CALL_FLOOR.
    long total_ms = request.total_timeout > 0 ? request.total_timeout * 1000 : 0;
    bool deadline_binds = false;
    if (const auto deadline = CallDeadline::current()) {
        using namespace std::chrono;
        const auto left =
            std::max(duration_cast<milliseconds>(*deadline - steady_clock::now()), CALL_FLOOR);
        const long left_ms = static_cast<long>(
            std::min<milliseconds::rep>(left.count(), std::numeric_limits<long>::max() / 2));
        if (total_ms == 0 || left_ms < total_ms) {
            total_ms = left_ms;
            deadline_binds = true;
        }
        if (left_ms < connect_ms) {
            connect_ms = left_ms;
            deadline_binds = true;
        }
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (total_ms > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
    if (request.receive_buffer > 0)
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, request.receive_buffer);
    if (request.low_speed_limit > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.low_speed_time);
    }
    if (request.credentials) {
        // Username and key go through libcurl's options, never into the URL.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.credentials->username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.credentials->key.c_str());
    }
    for (const std::string& h : request.headers)
        handle.headers = curl_slist_append(handle.headers, h.c_str());
    if (request.method == "PUT")
        handle.headers = curl_slist_append(handle.headers, "Expect:");
    if (handle.headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);

    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The length is given explicitly, so a body holding NUL bytes is sent whole; libcurl reads
        // request.body in place, which outlives this synchronous call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    } else if (request.method == "PUT") {
        upload.fd = request.upload_fd;
        upload.position = request.upload_offset;
        upload.end = request.upload_offset + request.upload_length;
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.upload_length));
    } else if (request.method != "GET") {
        // GET needs no option, since a reset handle defaults to it.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);

    CURLcode code = curl_easy_perform(curl);
    // The checks run in priority order: a callback's own exception beats the interrupt, which
    // beats any libcurl error.
    if (ex.failure)
        std::rethrow_exception(ex.failure);
    if (ex.interrupted)
        throw support::Interrupted();
    // Reads the status of answers whose body never reached on_body, such as an empty 204 or a
    // HEAD-like answer.
    finish_head(ex);
    if (ex.response.stopped)
        return std::move(ex.response);
    // An oversized non-2xx answer is not an error here: it returns with the body held so far.
    if (ex.overflow && ex.response.status >= 200 && ex.response.status < 300)
        throw TransportError(describe(request.method, request.url) +
                             " failed: the answer is larger than " +
                             std::to_string(request.max_buffer) + " bytes");
    // A timeout caused by the caller's deadline is reported as DeadlineReached; a timeout from the
    // request's own limits falls through to TransportError.
    if (code == CURLE_OPERATION_TIMEDOUT && deadline_binds)
        throw DeadlineReached(describe(request.method, request.url) +
                              " failed: no answer before the deadline");
    // The write error that the overflow abort itself causes is not reported as a transport
    // failure.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.overflow)) {
        // libcurl's own text may quote the URL it was given: it passes through redact().
        std::string detail = redact(error_buffer[0] ? error_buffer : curl_easy_strerror(code),
                                    request.url, request.credentials);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        throw TransportError(describe(request.method, request.url) + " failed: " + detail);
    }
    if (ex.response.status >= 300 && ex.response.status < 400) {
        char* location = nullptr;
        // libcurl resolves Location against the request URL, so redirect_url is absolute.
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            ex.response.redirect_url = location;
    }
    return std::move(ex.response);
}

}  // namespace kaggle::http

namespace kaggle {

// Saves the enclosing deadline and replaces it, even with a later one, for the life of this
// object.
CallDeadline::CallDeadline(std::chrono::steady_clock::time_point deadline)
    : outer_(http::t_call_deadline) {
    http::t_call_deadline = deadline;
}

CallDeadline::~CallDeadline() {
    // Restores the outer deadline, so scopes must end in reverse order of creation on their
    // thread.
    http::t_call_deadline = outer_;
}

std::optional<std::chrono::steady_clock::time_point> CallDeadline::current() {
    return http::t_call_deadline;
}

ArrivalClock::ArrivalClock()
    : outer_(http::t_arrival_clock), last_(std::chrono::steady_clock::now()) {
    http::t_arrival_clock = this;
}

ArrivalClock::~ArrivalClock() {
    http::t_arrival_clock = outer_;
}

// Called from the header and body callbacks, which run on the thread calling curl_easy_perform, so
// the innermost clock of that thread is updated on every arrival.
void ArrivalClock::note() {
    if (http::t_arrival_clock)
        http::t_arrival_clock->last_ = std::chrono::steady_clock::now();
}

}  // namespace kaggle
