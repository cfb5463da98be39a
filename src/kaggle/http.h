// One HTTP exchange over libcurl, private to the Kaggle client (not part of its interface).
//
// Each exchange uses an easy handle of its own, so any number of threads may run exchanges at
// once. A Pool keeps the handles between exchanges, with their open connections, so later
// calls (from any thread) reuse a connection instead of paying for a new one and its TLS
// handshake; TLS sessions and DNS answers are shared by all of a pool's handles.
// Redirects are never followed here: the caller sees 3xx answers and decides (downloads follow
// them without credentials). Credentials, when given, go through libcurl's user/password
// options, never into the URL. The progress callback, which libcurl calls about once a second
// even when the connection is idle, aborts the exchange when the interrupt bridge fires
// (support::Interrupted) or the caller's stop condition turns true (Response::stopped).
#pragma once

#include "kaggle/client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaggle::http {

// Calls curl_global_init once for the process.
void global_init();

// Idle easy handles and what they share. libcurl cannot share one connection cache between
// threads, so connections stay with the handle that opened them: a handle is used by one
// exchange at a time and goes back to the pool when it ends, whatever thread borrowed it.
// An exchange gets the idle handle that last spoke to its origin, or a new one (whose
// connection it has to open anyway), so that exchanges with two hosts at once (the output list
// and the files it names) each keep their open connection instead of trading handles and
// connecting again.
// Thread-safe. Destroying the pool closes its idle connections; no exchange may be using it.
class Pool {
  public:
    Pool();
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A handle for an exchange with `origin` ("scheme://host:port"): the idle one that last
    // spoke to it, else a new one attached to the pool's shared data (nullptr when out of
    // memory).
    CURL* take(std::string_view origin);
    // Resets the handle and keeps it, with the origin it spoke to, for a later exchange; when
    // enough are idle, the one idle the longest is closed.
    void give_back(CURL* curl, std::string origin);

  private:
    // More than this many exchanges at once are rare (the main thread, a log stream, a few
    // pollers); beyond them the handle idle the longest is closed.
    static constexpr std::size_t MAX_IDLE = 8;

    struct Idle {
        CURL* curl;
        std::string origin;
    };
    std::mutex mutex_;
    std::vector<Idle> idle_;  // the most recently used last
    CURLSH* share_ = nullptr;
    // One lock per kind of shared data, as libcurl asks.
    std::unique_ptr<std::mutex[]> locks_;
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body of a non-2xx answer, or of any answer when no on_data handler is set
    // (bounded by Request::max_buffer).
    std::string body;
    bool stopped = false;      // the stop condition ended the exchange
    std::string redirect_url;  // the absolute Location of a 3xx answer

    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    // The media type of Content-Type, lower-case, without parameters.
    std::string media_type() const;
};

struct Request {
    std::string method = "GET";  // GET, POST or PUT
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // POST body
    // PUT: `upload_length` bytes from `upload_fd` starting at `upload_offset`.
    int upload_fd = -1;
    std::uint64_t upload_offset = 0;
    std::uint64_t upload_length = 0;
    const Credentials* credentials = nullptr;  // HTTP Basic when set
    Pool* pool = nullptr;                      // where the handle comes from; none: a fresh one
    std::string user_agent;
    long connect_timeout = 30;  // seconds
    long total_timeout = 0;     // seconds; 0: none
    long low_speed_limit = 0;   // bytes per second; 0: none
    long low_speed_time = 0;    // seconds
    long receive_buffer = 0;    // bytes libcurl reads from the socket at once; 0: its default
    std::size_t max_buffer = std::size_t{1} << 20;
    // Receives the body of a 2xx answer as it arrives, with the answer's status and headers.
    std::function<void(const Response& head, std::string_view chunk)> on_data;
    // Asked from the progress callback (at most every quarter second).
    std::function<bool()> should_stop;
};

// Runs the exchange. Throws TransportError when no answer arrived (the message names the
// method and host, never the query or a credential), DeadlineReached when the thread's
// CallDeadline cut it short, support::Interrupted on Ctrl-C, and whatever on_data or
// should_stop threw.
Response perform(const Request& request);

// "GET https://host/path" for messages: the query (which may hold a signature) and any user
// info are left out.
std::string describe(const std::string& method, const std::string& url);

// `text` (a message from libcurl) with the URL's query and user info, and the API key when
// given, taken out wherever they appear.
std::string redact(std::string text, const std::string& url, const Credentials* credentials);

}  // namespace kaggle::http
