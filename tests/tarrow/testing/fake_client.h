// An in-memory Kaggle client for tests of the service adapter and of the commands above it.
//
// FakeClient answers every operation of kaggle::Client from plain members a test sets up
// (or from a handler it installs), logs every call, and throws scripted errors for the next
// N calls of an operation. FakeKaggle installs a factory that hands out FakeClients through
// api::testing::set_client_factory, counts the sign-ins and can fail them; it restores the
// real factory and an empty cache when it goes out of scope, and can hold a sign-in open on
// another thread. Thread-safe. exit_message gives the message a call ends the process with;
// SaidWaits collects the word of waits that last.
#pragma once

#include "kaggle/client.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/notices.h"
#include "support/sync.h"
#include "tarrow/api/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_client {

namespace fs = std::filesystem;

// One logged call: the operation's name and its first argument as text ("" when none).
struct Call {
    std::string op;
    std::string arg;
    bool operator==(const Call&) const = default;
};

// The message of the process exit `call` ends with; "<no exit>" when it returns.
inline std::string exit_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const support::ProcessExit& e) {
        return e.has_message() ? e.message() : "<no message>";
    }
    return "<no exit>";
}

inline kaggle::ApiError refused(int status = 401) {
    return kaggle::ApiError(status, status == 403 ? "Forbidden" : "Unauthorized");
}

class FakeClient : public kaggle::Client {
  public:
    using Handler = std::function<void()>;

    // ---- set-up (set before the client is shared, or under your own ordering) ----
    std::string user = "tester";
    std::vector<kaggle::KernelInfo> kernels;
    kaggle::PushAnswer push_answer;
    // Status answers in order; the last one stays.
    std::vector<kaggle::SessionStatus> statuses = {kaggle::SessionStatus{"RUNNING", "", {}}};
    bool has_cancel_by_ref = false;        // else cancel_kernel throws Unavailable
    std::vector<kaggle::LogEvent> events;  // replayed from the first on every stream
    // Adds an event while a worker may be streaming (the fake reads `events` under its lock).
    void add_event(kaggle::LogEvent event) {
        std::lock_guard guard(lock_);
        events.push_back(std::move(event));
    }
    std::string log_blob;                  // the one-shot log
    bool stream_stalls = false;  // after its events a stream stays open until told to stop
    // Streams answer as for a run that is over: the whole log, not a live stream.
    bool stream_whole_log = false;
    std::chrono::milliseconds event_gap{0};  // a pause before each replayed event
    // Bytes keep arriving through each event_gap (a large event coming slowly), as the
    // real client notes them on the caller's kaggle::ArrivalClock.
    bool gap_trickles = false;
    // Files download_kernel_output writes (relative name -> content); log_blob, when not
    // empty, is written beside them as the run's log, named as the real client names it.
    std::map<std::string, std::string> output_files;
    std::vector<kaggle::Refusal> output_refused;
    std::string notebook_source = "{}";
    kaggle::AcceleratorQuota quota;                      // the quota statistics answer
    std::vector<kaggle::DatasetInfo> datasets;           // served 20 per page
    std::vector<kaggle::DatasetFilesPage> file_pages;    // page i answers token "p<i>"
    std::map<std::string, std::string> dataset_archive;  // written by download_dataset
    std::vector<kaggle::Refusal> dataset_refused;
    std::vector<kaggle::Refusal> upload_skipped;  // in every create answer
    std::function<kaggle::DatasetPage(const kaggle::ListDatasetsRequest&)> list_datasets_handler;
    std::function<kaggle::DatasetFilesPage(const std::string& token)> file_pages_handler;

    // Runs before an operation's answer (after the log entry); e.g. to block or to count.
    std::map<std::string, Handler> before;

    // The next `times` calls of `op` throw `error`.
    template <class E>
    void fail_next(const std::string& op, E error, int times = 1) {
        std::lock_guard guard(lock_);
        for (int i = 0; i < times; ++i)
            failures_[op].push_back(std::make_exception_ptr(error));
    }

    std::vector<Call> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    int count(const std::string& op) const {
        std::lock_guard guard(lock_);
        int n = 0;
        for (const auto& c : calls_)
            n += c.op == op;
        return n;
    }
    kaggle::ListKernelsRequest last_list() const {
        std::lock_guard guard(lock_);
        return last_list_;
    }
    kaggle::SaveKernelRequest last_push() const {
        std::lock_guard guard(lock_);
        return last_push_;
    }
    std::vector<kaggle::NewDataset> created() const {
        std::lock_guard guard(lock_);
        return created_;
    }
    std::vector<kaggle::NewDatasetVersion> versions() const {
        std::lock_guard guard(lock_);
        return versions_;
    }

    // ---- kaggle::Client ----
    std::string username() const override { return user; }

    kaggle::KernelPage list_kernels(const kaggle::ListKernelsRequest& request) override {
        {
            std::lock_guard guard(lock_);
            last_list_ = request;
        }
        enter("list_kernels", request.search);
        kaggle::KernelPage page;
        for (const auto& k : kernels) {
            if (static_cast<int>(page.kernels.size()) >= request.page_size)
                break;
            page.kernels.push_back(k);
        }
        return page;
    }
    kaggle::PushAnswer save_kernel(const kaggle::SaveKernelRequest& request) override {
        enter("save_kernel", request.slug);
        std::lock_guard guard(lock_);
        last_push_ = request;
        return push_answer;
    }
    kaggle::SessionStatus kernel_status(const std::string& kernel_ref) override {
        enter("kernel_status", kernel_ref);
        std::lock_guard guard(lock_);
        const std::size_t at = std::min(status_index_, statuses.size() - 1);
        if (status_index_ + 1 < statuses.size())
            ++status_index_;
        return statuses[at];
    }
    void cancel_kernel(const std::string& kernel_ref) override {
        enter("cancel_kernel", kernel_ref);
        if (!has_cancel_by_ref)
            throw kaggle::Unavailable("cancel by kernel ref is not offered");
    }
    void cancel_kernel_session(std::int64_t session_id) override {
        enter("cancel_kernel_session", std::to_string(session_id));
    }
    kaggle::OutputPage list_kernel_output(const std::string& kernel_ref,
                                          const std::string& page_token) override {
        enter("list_kernel_output", kernel_ref);
        (void)page_token;
        kaggle::OutputPage page;
        page.log = log_blob;
        return page;
    }
    kaggle::DownloadResult download_kernel_output(const std::string& kernel_ref,
                                                  const fs::path& dest,
                                                  const kaggle::KeptName& kept = {}) override {
        enter("download_kernel_output", kernel_ref);
        kaggle::DownloadResult result;
        std::vector<fs::path> names;
        support::files::make_dirs(dest);
        for (const auto& [name, content] : output_files) {
            if (kept && kept(name)) {
                result.refused.push_back({name, std::string(kaggle::KEPT_FILE_REASON)});
                continue;
            }
            const fs::path path = dest / name;
            support::files::make_dirs(path.parent_path());
            support::files::write_atomic(path, content);
            result.written.push_back(path);
            names.push_back(name);
        }
        if (!log_blob.empty()) {
            const fs::path path = dest / kaggle::log_file_name(
                                             kernel_ref.substr(kernel_ref.rfind('/') + 1), names);
            support::files::write_atomic(path, log_blob);
            result.written.push_back(path);
            result.log = path;
        }
        result.refused.insert(result.refused.end(), output_refused.begin(), output_refused.end());
        return result;
    }
    kaggle::KernelBlob get_kernel(const std::string& kernel_ref) override {
        enter("get_kernel", kernel_ref);
        kaggle::KernelBlob blob;
        blob.metadata.ref = kernel_ref;
        blob.source = notebook_source;
        blob.language = "python";
        blob.kernel_type = "notebook";
        return blob;
    }
    kaggle::StreamEnd stream_kernel_log(const std::string& kernel_ref,
                                        const kaggle::LogHandler& on_event,
                                        const kaggle::StopCondition& should_stop) override {
        enter("stream_kernel_log", kernel_ref);
        std::vector<kaggle::LogEvent> replay;
        {
            std::lock_guard guard(lock_);
            replay = events;
        }
        for (std::size_t i = 0; i < replay.size(); ++i) {
            if (event_gap.count() > 0 && gap_trickles) {
                const auto whole = std::chrono::steady_clock::now() + event_gap;
                while (std::chrono::steady_clock::now() < whole) {
                    kaggle::ArrivalClock::note();
                    if (should_stop && should_stop())
                        return kaggle::StreamEnd::Stopped;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                kaggle::ArrivalClock::note();  // the event's last bytes
            } else if (event_gap.count() > 0) {
                std::this_thread::sleep_for(event_gap);
            }
            if (should_stop && should_stop())
                return kaggle::StreamEnd::Stopped;
            kaggle::ArrivalClock::note();
            on_event(replay[i]);
            // A scripted failure of "stream_event<i>" breaks the stream after event i.
            maybe_throw("stream_event" + std::to_string(i));
        }
        if (stream_stalls) {
            // A connection that stays open with nothing more to say: only the stop condition
            // (asked about once a second by the real client) ends it; given up after 10 s.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < give_up) {
                if (should_stop && should_stop())
                    return kaggle::StreamEnd::Stopped;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return stream_whole_log ? kaggle::StreamEnd::WholeLog : kaggle::StreamEnd::Ended;
    }
    kaggle::AcceleratorQuota accelerator_quota() override {
        enter("accelerator_quota", "");
        std::lock_guard guard(lock_);
        return quota;
    }
    kaggle::DatasetPage list_datasets(const kaggle::ListDatasetsRequest& request) override {
        enter("list_datasets", std::to_string(request.page));
        if (list_datasets_handler)
            return list_datasets_handler(request);
        kaggle::DatasetPage page;
        const std::size_t start = static_cast<std::size_t>(request.page - 1) * 20;
        for (std::size_t i = start; i < datasets.size() && i < start + 20; ++i) {
            page.datasets.push_back(datasets[i]);
        }
        return page;
    }
    kaggle::DatasetFilesPage list_dataset_files(const std::string& dataset_ref,
                                                const std::string& page_token) override {
        enter("list_dataset_files", dataset_ref + "@" + page_token);
        if (file_pages_handler)
            return file_pages_handler(page_token);
        const std::size_t index = page_token.empty() ? 0 : std::stoul(page_token.substr(1));
        return index < file_pages.size() ? file_pages[index] : kaggle::DatasetFilesPage{};
    }
    std::string dataset_status(const std::string& dataset_ref) override {
        enter("dataset_status", dataset_ref);
        return "READY";
    }
    kaggle::DownloadResult download_dataset(const std::string& dataset_ref, const fs::path& dest,
                                            bool unzip) override {
        enter("download_dataset", dataset_ref);
        kaggle::DownloadResult result;
        if (unzip) {
            for (const auto& [name, content] : dataset_archive) {
                support::files::make_dirs((dest / name).parent_path());
                support::files::write_atomic(dest / name, content);
                result.written.push_back(dest / name);
            }
        } else {
            const std::string slug = dataset_ref.substr(dataset_ref.rfind('/') + 1);
            support::files::write_atomic(dest / (slug + ".zip"), "PK");
            result.written.push_back(dest / (slug + ".zip"));
        }
        result.refused = dataset_refused;
        return result;
    }
    kaggle::CreateDatasetAnswer create_dataset(const kaggle::NewDataset& request) override {
        enter("create_dataset", request.slug);
        std::lock_guard guard(lock_);
        created_.push_back(request);
        return {request.owner_slug + "/" + request.slug, "", "ok", upload_skipped};
    }
    kaggle::CreateDatasetAnswer create_dataset_version(
        const kaggle::NewDatasetVersion& request) override {
        enter("create_dataset_version", request.dataset_slug);
        std::lock_guard guard(lock_);
        versions_.push_back(request);
        return {request.owner_slug + "/" + request.dataset_slug, "", "ok", upload_skipped};
    }

  private:
    void enter(const std::string& op, const std::string& arg) {
        Handler hook;
        {
            std::lock_guard guard(lock_);
            calls_.push_back({op, arg});
            if (auto it = before.find(op); it != before.end())
                hook = it->second;
        }
        if (hook)
            hook();
        maybe_throw(op);
    }
    void maybe_throw(const std::string& op) {
        std::exception_ptr error;
        {
            std::lock_guard guard(lock_);
            auto it = failures_.find(op);
            if (it == failures_.end() || it->second.empty())
                return;
            error = it->second.front();
            it->second.pop_front();
        }
        std::rethrow_exception(error);
    }

    mutable std::mutex lock_;
    std::vector<Call> calls_;
    std::map<std::string, std::deque<std::exception_ptr>> failures_;
    std::size_t status_index_ = 0;
    kaggle::SaveKernelRequest last_push_;
    kaggle::ListKernelsRequest last_list_;
    std::vector<kaggle::NewDataset> created_;
    std::vector<kaggle::NewDatasetVersion> versions_;
};

// Installs a client factory for the adapter: every sign-in makes (or reuses) a FakeClient.
// `next` is the client the next sign-in hands out (a fresh one afterwards unless `reuse`).
class FakeKaggle {
  public:
    FakeKaggle() : client(std::make_shared<FakeClient>()) {
        tarrow::api::testing::set_client_factory([this]() -> std::shared_ptr<kaggle::Client> {
            std::shared_ptr<FakeClient> handed;
            {
                std::lock_guard guard(lock_);
                handed = client;
                ++sign_ins_;
                if (!sign_in_failures_.empty()) {
                    auto error = sign_in_failures_.front();
                    sign_in_failures_.pop_front();
                    std::rethrow_exception(error);
                }
            }
            if (on_sign_in)
                on_sign_in();
            return handed;
        });
    }
    ~FakeKaggle() { tarrow::api::testing::set_client_factory({}); }
    FakeKaggle(const FakeKaggle&) = delete;
    FakeKaggle& operator=(const FakeKaggle&) = delete;

    // How many clients the adapter asked for (each sign-in, fast or full, asks once).
    int sign_ins() const {
        std::lock_guard guard(lock_);
        return sign_ins_;
    }
    // The next `times` sign-ins fail with `error` (as missing or unusable credentials do).
    template <class E>
    void fail_sign_in(E error, int times = 1) {
        std::lock_guard guard(lock_);
        for (int i = 0; i < times; ++i)
            sign_in_failures_.push_back(std::make_exception_ptr(error));
    }

    // Holds a sign-in open on a thread of its own (as the shell's quota refresher may be
    // signing in) while `during` runs, then lets it finish; returns the client it signed in.
    // The hold is no Event wait, so a Ctrl-C meant for a caller does not cut it short.
    std::shared_ptr<kaggle::Client> hold_sign_in(const std::function<void()>& during) {
        support::Event signing;
        std::promise<void> release;
        on_sign_in = [&signing, held = release.get_future().share()] {
            signing.set();
            held.wait();
        };
        std::shared_ptr<kaggle::Client> theirs;
        std::thread other([&theirs] { theirs = tarrow::api::get_api(); });
        const bool held = signing.wait_for(std::chrono::seconds(60));
        if (held)
            during();
        release.set_value();
        other.join();
        on_sign_in = {};
        if (!held)
            ADD_FAILURE() << "the sign-in never began";
        return theirs;
    }

    // The client handed out by sign-ins; replace it to tell sign-ins apart.
    std::shared_ptr<FakeClient> client;
    // Runs inside every sign-in, on the thread that signs in (its turn to sign in held).
    std::function<void()> on_sign_in;

  private:
    mutable std::mutex lock_;
    int sign_ins_ = 0;
    std::deque<std::exception_ptr> sign_in_failures_;
};

// Word of the waits that last (support::notices' wait sink) while one lives, with the thread
// that said each.
class SaidWaits {
  public:
    SaidWaits() {
        old_ = support::notices::set_wait_sink([this](const std::string& text) {
            std::lock_guard guard(lock_);
            said_.emplace_back(std::this_thread::get_id(), text);
            changed_.notify_all();
        });
    }
    ~SaidWaits() { support::notices::set_wait_sink(old_); }
    SaidWaits(const SaidWaits&) = delete;
    SaidWaits& operator=(const SaidWaits&) = delete;

    // What was said, in order.
    std::vector<std::string> texts() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& [thread, text] : said_)
            out.push_back(text);
        return out;
    }
    // What threads other than `threads` said.
    std::vector<std::string> texts_not_from(const std::vector<std::thread::id>& threads) const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& [by, text] : said_)
            if (std::find(threads.begin(), threads.end(), by) == threads.end())
                out.push_back(text);
        return out;
    }
    // Waits (a minute at most) until `thread` has said something. Not an Event wait: a
    // Ctrl-C does not end it.
    bool wait_for_word_from(std::thread::id thread) const {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(60), [&] {
            return std::any_of(said_.begin(), said_.end(),
                               [&](const auto& entry) { return entry.first == thread; });
        });
    }

  private:
    support::notices::Sink old_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::thread::id, std::string>> said_;
};

}  // namespace fake_client
