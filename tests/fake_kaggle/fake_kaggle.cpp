// The fake Kaggle service: lifetime of the two listeners, state setup, the recorder, and the
// small helpers the request handlers share. The handlers themselves are in fake_kaggle_routes.cpp.
#include "fake_kaggle/fake_kaggle.h"

#include "fake_kaggle/fake_kaggle_state.h"

#include <zip.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <ctime>
#include <stdexcept>

namespace fake_kaggle {

namespace detail {

// Matches refs without regard to case and returns a pointer to the first stored kernel that
// matches, or nullptr when none does; every Service method here calls it with state_->mutex held.
KernelState* State::find_kernel(const std::string& ref) {
    for (auto& k : kernels) {
        if (iequals(k.kernel.ref, ref))
            return &k;
    }
    return nullptr;
}

// Matches dataset refs the same way as find_kernel: case-insensitive, first match wins, nullptr
// when there is none.
Dataset* State::find_dataset(const std::string& ref) {
    for (auto& d : datasets) {
        if (iequals(d.ref, ref))
            return &d;
    }
    return nullptr;
}

// Unlike refs, upload tokens must match exactly, case included.
Upload* State::find_upload(const std::string& token) {
    for (auto& u : uploads) {
        if (u.token == token)
            return &u;
    }
    return nullptr;
}

// Built from download_port, which start_listener fills in, so it is meaningful only after the
// download listener is bound.
std::string State::download_base() const {
    return "http://127.0.0.1:" + std::to_string(download_port);
}

// The position is clamped to the last status, so a kernel whose position has run past the end
// stays on its final status. For example, statuses {"QUEUED","RUNNING","COMPLETE"} with position 7
// give "COMPLETE". An empty list gives "".
std::string current_status(const KernelState& kernel) {
    const auto& statuses = kernel.kernel.statuses;
    if (statuses.empty())
        return "";
    return statuses[std::min(kernel.position, statuses.size() - 1)];
}

// Case-insensitive, so "complete" also ends a run; any other status counts as still running.
bool is_terminal(const std::string& status) {
    return iequals(status, "COMPLETE") || iequals(status, "ERROR") ||
           iequals(status, "CANCEL_ACKNOWLEDGED");
}

// The position doubles as a step threshold. With position 1 and events at steps 0, 2, 1, only
// steps 0 and 1 are visible, returned in that order. Once the current status is terminal, every
// event is visible whatever its step. Events with the same step keep the order in which they were
// appended.
std::vector<const LogEvent*> visible_events(const KernelState& kernel) {
    // Sorted by step (stable), so events that appear later never come before ones a stream
    // has already sent. Pointers, not copies: a long run's log is tens of megabytes.
    const bool ended = is_terminal(current_status(kernel));
    std::vector<const LogEvent*> events;
    for (const auto& e : kernel.kernel.log) {
        if (ended || e.step <= static_cast<int>(kernel.position))
            events.push_back(&e);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const LogEvent* a, const LogEvent* b) { return a->step < b->step; });
    return events;
}

// Builds a JSON array of events. When escaped is true, the array is written as the inside of a
// JSON string literal, ready to be embedded in another document.
void append_events_json(std::string& out, const std::vector<const LogEvent*>& events,
                        bool escaped) {
    // Estimates the output size: 2 bytes for the brackets, and per event its data plus 64 bytes
    // for field names and time. A further eighth is reserved as slack for escaping.
    std::size_t bytes = 2;
    for (const LogEvent* e : events)
        bytes += e->data.size() + 64;
    out.reserve(out.size() + bytes + bytes / 8);
    // One event at a time: only the text being built grows with the log.
    const auto put = [&](const std::string& piece) {
        if (!escaped) {
            out += piece;
            return;
        }
        // A dumped string carries its surrounding quotes, which are dropped here. So {"data":"a"}
        // is appended as {\"data\":\"a\"}. Brackets and commas need no escaping inside a string,
        // so they are added raw.
        const std::string quoted = Json(piece).dump();
        out.append(quoted, 1, quoted.size() - 2);
    };
    out += '[';
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            out += ',';
        put(event_json(*events[i]).dump());
    }
    out += ']';
}

Json event_json(const LogEvent& event) {
    Json j = Json::object();
    j["stream_name"] = event.stream_name;
    j["time"] = event.time;
    j["data"] = event.data;
    return j;
}

// Compares exactly, case included, and takes the first occurrence. An unknown status is appended
// and becomes current. For example, {"QUEUED","RUNNING"} with "ERROR" becomes a three-status list
// with position 2.
void jump_to_status(KernelState& kernel, const std::string& status) {
    auto& statuses = kernel.kernel.statuses;
    auto it = std::find(statuses.begin(), statuses.end(), status);
    if (it == statuses.end()) {
        statuses.push_back(status);
        kernel.position = statuses.size() - 1;
    } else {
        kernel.position = static_cast<std::size_t>(it - statuses.begin());
    }
}

// Each byte goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Checks the sizes first, so texts of different lengths are never lowered.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// Only trailing '=' are stripped. Any other character outside the alphabet, whitespace or an inner
// '=' included, makes the result nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0)
            return std::nullopt;
        // The buffer is never cleared, and the shift drops old high bits. That is harmless because
        // only the low bits+8 bits are ever read. Leftover bits fewer than 8 at the end are
        // dropped. For example, "TWE=" gives 18 bits, hence two bytes.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// "owner/slug" gives "owner"; a ref without a slash has no owner and gives "".
std::string owner_of(const std::string& ref) {
    auto slash = ref.find('/');
    return slash == std::string::npos ? std::string() : ref.substr(0, slash);
}

// Splits at the first slash only, so "a/b/c" gives "b/c". A ref without a slash is all slug.
std::string slug_of(const std::string& ref) {
    auto slash = ref.find('/');
    return slash == std::string::npos ? ref : ref.substr(slash + 1);
}

std::int64_t epoch_seconds(const std::string& iso) {
    std::tm tm{};
    int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    // sscanf fills only the fields that match, in order. Fields it cannot read keep the defaults
    // set above, so a text holding only the date part yields midnight. Anything after the seconds,
    // such as fractions or a zone, is ignored.
    std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Produces the fixed-width HTTP date form, always in GMT, from the same lenient parse as
// epoch_seconds.
std::string http_date(const std::string& iso) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds(iso));
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

}  // namespace detail

using detail::State;

const char* call_name(Call call) {
    switch (call) {
        case Call::ListKernels:
            return "ListKernels";
        case Call::SaveKernel:
            return "SaveKernel";
        case Call::GetKernelSessionStatus:
            return "GetKernelSessionStatus";
        case Call::CancelKernelSession:
            return "CancelKernelSession";
        case Call::ListKernelSessionOutput:
            return "ListKernelSessionOutput";
        case Call::GetKernel:
            return "GetKernel";
        case Call::GetAcceleratorQuotaStatistics:
            return "GetAcceleratorQuotaStatistics";
        case Call::ListDatasets:
            return "ListDatasets";
        case Call::ListDatasetFiles:
            return "ListDatasetFiles";
        case Call::GetDatasetStatus:
            return "GetDatasetStatus";
        case Call::DownloadDataset:
            return "DownloadDataset";
        case Call::CreateDataset:
            return "CreateDataset";
        case Call::CreateDatasetVersion:
            return "CreateDatasetVersion";
        case Call::StartBlobUpload:
            return "StartBlobUpload";
        case Call::LogStream:
            return "LogStream";
        case Call::OutputFile:
            return "OutputFile";
        case Call::DatasetArchive:
            return "DatasetArchive";
        case Call::BlobPut:
            return "BlobPut";
        case Call::Unknown:
            return "Unknown";
    }
    // Reached only for a value outside the enumerators, for example one cast from an integer.
    return "Unknown";
}

// Builds the archive in memory and returns its bytes. Every entry gets the same modification time
// and a Unix mode in the top 16 bits of its external attributes: 0644 for files, 0777 for links.
// Any failure throws std::runtime_error after freeing what was created.
std::string make_zip(const std::vector<ZipEntry>& entries, std::int64_t modified) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        throw std::runtime_error("zip: cannot create a buffer");
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        throw std::runtime_error("zip: cannot open the buffer");
    }
    zip_source_keep(buffer);  // read the bytes back after zip_close
    for (const auto& entry : entries) {
        // With freep 0, libzip reads each entry's content in place until zip_close, so the entries
        // must stay alive for the whole call.
        zip_source_t* data =
            zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        // ZIP_FL_ENC_RAW keeps the name byte for byte; libzip does not clean "..".
        zip_int64_t index = data ? zip_file_add(archive, entry.name.c_str(), data,
                                                ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW)
                                 : -1;
        // A source that was never added is still owned here and must be freed; once added, the
        // archive owns it.
        if (index < 0) {
            if (data)
                zip_source_free(data);
            zip_discard(archive);
            zip_source_free(buffer);
            throw std::runtime_error("zip: cannot add an entry");
        }
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index),
                           static_cast<std::time_t>(modified), 0);
        mode_t mode = entry.symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16);
    }
    // A failed zip_close leaves the archive open, so it is discarded here before the kept buffer
    // is freed.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error("zip: cannot write the archive");
    }
    std::string bytes;
    // If the buffer cannot be reopened, an empty string is returned rather than an error.
    if (zip_source_open(buffer) == 0) {
        char chunk[8192];
        zip_int64_t n;
        while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

// Header names compare without regard to case; the first matching header wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (detail::iequals(key, name))
            return value;
    }
    return std::nullopt;
}

Json RecordedRequest::json() const {
    // Parses without throwing; a body that is not JSON yields a null Json rather than an error.
    Json parsed = Json::parse(body, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
}

namespace {

// Starts one listener on 127.0.0.1 and waits (bounded) until it accepts connections, so that
// stop() can never miss a listener that is still starting.
void start_listener(httplib::Server& server, std::thread& thread, int& port, int wanted,
                    std::size_t threads) {
    // Each listener gets its own pool: 40 workers for the API and 24 for downloads, as the
    // constructor passes them.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Short keep-alive and read limits: stop() waits for idle connections to notice.
    server.set_keep_alive_timeout(1);
    // Any number of requests per connection, as Kaggle's front end allows, so tests can see a
    // client keep its connection.
    server.set_keep_alive_max_count(10000);
    // An answer is written in pieces; on a kept connection Nagle's algorithm would hold the
    // last piece back until the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    // 256 << 20 is 268435456 bytes (256 MiB), the largest request body accepted.
    server.set_payload_max_length(std::size_t{256} << 20);
    // A wanted port of 0 lets the system choose a free port, which is then reported back through
    // port.
    if (wanted == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            throw std::runtime_error("fake Kaggle: cannot bind 127.0.0.1");
    } else {
        if (!server.bind_to_port("127.0.0.1", wanted)) {
            throw std::runtime_error("fake Kaggle: cannot bind 127.0.0.1:" +
                                     std::to_string(wanted));
        }
        port = wanted;
    }
    // Captures the server by reference, so the server must outlive the thread; both live in the
    // shared state. Errors from listening are swallowed, and the thread simply ends.
    thread = std::thread([&server] {
        try {
            server.listen_after_bind();
        } catch (...) {
        }
    });
    // Polls at most 5000 times at 1 ms, about five seconds. If the server still is not running
    // after that, it returns without an error.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(Millis(1));
    }
}

}  // namespace

// SIGPIPE is ignored only when it still has its default action, so a handler the test installed is
// kept. Routes are installed before either listener starts, so the first request already finds
// them.
Service::Service(int api_port, int download_port) : state_(std::make_shared<State>()) {
    // A client that hangs up while a stream is being written must not end the process.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        std::signal(SIGPIPE, SIG_IGN);
    }
    detail::install_routes(*state_);
    try {
        start_listener(state_->api, state_->api_thread, state_->api_port, api_port, 40);
        start_listener(state_->download, state_->download_thread, state_->download_port,
                       download_port, 24);
    } catch (...) {
        // Stops and joins whichever listener had already started before rethrowing.
        stop();
        throw;
    }
}

Service::~Service() {
    stop();
}

// stopping is set under the lock so that wait_for_requests, woken by notify_all, sees it. stop
// also runs from the destructor, so it can run twice; the joinable checks keep the second call
// from joining again.
void Service::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->api.stop();
    state_->download.stop();
    if (state_->api_thread.joinable())
        state_->api_thread.join();
    if (state_->download_thread.joinable())
        state_->download_thread.join();
}

std::string Service::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}
std::string Service::download_base_url() const {
    return state_->download_base();
}
int Service::port() const {
    return state_->api_port;
}
int Service::download_port() const {
    return state_->download_port;
}

void Service::set_credentials(Credentials credentials) {
    std::lock_guard lock(state_->mutex);
    state_->credentials = std::move(credentials);
}

Credentials Service::credentials() const {
    std::lock_guard lock(state_->mutex);
    return state_->credentials;
}

// An id of 0 takes the next free id. A kernel whose ref matches an existing one, case aside,
// replaces it whole: its position goes back to 0 and its other state is reset too. Waiters are
// notified after the lock is released.
void Service::add_kernel(Kernel kernel) {
    {
        std::lock_guard lock(state_->mutex);
        if (kernel.id == 0)
            kernel.id = state_->next_id++;
        detail::KernelState fresh{std::move(kernel), 0, {}, {}};
        if (auto* existing = state_->find_kernel(fresh.kernel.ref)) {
            *existing = std::move(fresh);
        } else {
            state_->kernels.push_back(std::move(fresh));
        }
    }
    state_->changed.notify_all();
}

std::optional<Kernel> Service::kernel(const std::string& ref) const {
    std::lock_guard lock(state_->mutex);
    if (auto* k = state_->find_kernel(ref))
        return k->kernel;
    return std::nullopt;
}

// Throws std::invalid_argument for an unknown ref instead of returning an empty status.
std::string Service::kernel_status(const std::string& ref) const {
    std::lock_guard lock(state_->mutex);
    auto* k = state_->find_kernel(ref);
    if (!k)
        throw std::invalid_argument("fake Kaggle: no kernel " + ref);
    return detail::current_status(*k);
}

// Moves one status forward but never past the last. With three statuses, positions go 0, 1, 2 and
// then stay at 2. An empty status list never moves.
void Service::advance_status(const std::string& ref) {
    {
        std::lock_guard lock(state_->mutex);
        auto* k = state_->find_kernel(ref);
        if (!k)
            throw std::invalid_argument("fake Kaggle: no kernel " + ref);
        if (k->position + 1 < k->kernel.statuses.size())
            ++k->position;
    }
    state_->changed.notify_all();
}

void Service::set_status(const std::string& ref, const std::string& status) {
    {
        std::lock_guard lock(state_->mutex);
        auto* k = state_->find_kernel(ref);
        if (!k)
            throw std::invalid_argument("fake Kaggle: no kernel " + ref);
        detail::jump_to_status(*k, status);
    }
    state_->changed.notify_all();
}

// Whether the event is shown is decided later by visible_events, from its step and the kernel's
// position.
void Service::append_log(const std::string& ref, LogEvent event) {
    {
        std::lock_guard lock(state_->mutex);
        auto* k = state_->find_kernel(ref);
        if (!k)
            throw std::invalid_argument("fake Kaggle: no kernel " + ref);
        k->kernel.log.push_back(std::move(event));
    }
    state_->changed.notify_all();
}

// Unlike the status and log setters, this one wakes no waiters.
void Service::set_stream_script(const std::string& ref, StreamScript script) {
    std::lock_guard lock(state_->mutex);
    auto* k = state_->find_kernel(ref);
    if (!k)
        throw std::invalid_argument("fake Kaggle: no kernel " + ref);
    k->stream = script;
}

// A dataset whose ref matches an existing one, case aside, replaces it.
void Service::add_dataset(Dataset dataset) {
    std::lock_guard lock(state_->mutex);
    if (auto* existing = state_->find_dataset(dataset.ref)) {
        *existing = std::move(dataset);
    } else {
        state_->datasets.push_back(std::move(dataset));
    }
}

std::optional<Dataset> Service::dataset(const std::string& ref) const {
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->find_dataset(ref))
        return *d;
    return std::nullopt;
}

void Service::set_quota(Json answer) {
    std::lock_guard lock(state_->mutex);
    state_->quota = std::move(answer);
}

void Service::set_dataset_create_answer(Json members) {
    std::lock_guard lock(state_->mutex);
    state_->dataset_create_answer = std::move(members);
}

std::vector<Upload> Service::uploads() const {
    std::lock_guard lock(state_->mutex);
    return state_->uploads;
}

// Queues `times` copies behind any already queued for the same call; a times of 0 or less queues
// nothing.
void Service::fail_next(Call call, Failure failure, int times) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < times; ++i)
        state_->failures[call].push_back(failure);
}

// Same queueing rule as fail_next, applied to delays.
void Service::delay_next(Call call, Millis delay, int times) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < times; ++i)
        state_->delays[call].push_back(delay);
}

// Returns a copy, so the caller can read it without the lock while requests keep arriving.
std::vector<RecordedRequest> Service::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> Service::requests(Call call) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->recorded) {
        if (r.call == call)
            out.push_back(r);
    }
    return out;
}

void Service::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->recorded.clear();
}

// Counts only requests recorded since the last clear_requests. A stop wakes the wait early, but
// the result is true only if count was really reached. For example, a count of 2 with one request
// recorded waits the full timeout and returns false.
bool Service::wait_for_requests(Call call, std::size_t count, Millis timeout) const {
    std::unique_lock lock(state_->mutex);
    auto arrived = [&] {
        std::size_t n = 0;
        for (const auto& r : state_->recorded)
            n += r.call == call ? 1 : 0;
        return n >= count;
    };
    state_->changed.wait_for(lock, timeout, [&] { return arrived() || state_->stopping; });
    return arrived();
}

}  // namespace fake_kaggle
