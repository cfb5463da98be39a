// Kernel operations: list, push, status, the poll loop and the best-effort cancel.
#include "tarrow/api/api.h"

#include "kaggle/client.h"

#include "support/files.h"
#include "support/sync.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace tarrow::api {

namespace {

struct Clock {
    std::mutex lock;
    std::function<double()> now;
    std::function<void(double)> sleep;
};

Clock& clock_hooks() {
    static Clock instance;
    return instance;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Sleeps on the interrupt bridge, so Ctrl-C ends a watch at once.
void bridge_sleep(double seconds) {
    if (!support::interrupt::sleep_for(std::chrono::duration<double>(seconds))) {
        throw support::Interrupted{};
    }
}

std::pair<std::function<double()>, std::function<void(double)>> current_clock() {
    auto& c = clock_hooks();
    std::lock_guard guard(c.lock);
    return {c.now ? c.now : wall_now, c.sleep ? c.sleep : bridge_sleep};
}

// The monotonic time `seconds` from now; a budget too large for the clock saturates.
std::chrono::steady_clock::time_point steady_deadline(double seconds) {
    using namespace std::chrono;
    constexpr double LONGEST = 100.0 * 365 * 24 * 3600;
    const double bounded = seconds > 0 ? std::min(seconds, LONGEST) : 0.0;
    return steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(bounded));
}

std::optional<std::string> non_empty(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    return text;
}

// The notebook a push uploads must lie inside the project folder: a project folder that
// came from elsewhere must not be able to upload a private file of the user's.
void check_code_file(const fs::path& folder, const Json& metadata) {
    const Json* code = support::json::member(metadata, "code_file");
    if (!code || !code->is_string())
        return;  // the request builder reports it
    const std::string name = code->get<std::string>();
    if (name.empty())
        return;  // the request builder reports a missing code file
    const fs::path relative(name);
    bool inside = !relative.is_absolute();
    if (inside) {
        const fs::path root = support::files::resolve(folder).lexically_normal();
        const fs::path target = support::files::resolve(folder / relative).lexically_normal();
        auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
        inside = r == root.end() && t != target.end();
    }
    std::error_code ec;
    if (!inside && relative.is_relative() && fs::is_symlink(folder / relative, ec)) {
        throw support::ProcessExit(
            "❌  The notebook file " + support::text::sanitize_for_terminal(name, false) +
            " is a link to a file outside the project folder: " +
            support::text::sanitize_for_terminal(
                support::files::resolve(folder / relative).string(), false) +
            "\n    The push reads the notebook inside " + folder.string() +
            "; copy it there instead of linking it.\n    Nothing was pushed.");
    }
    if (!inside) {
        throw support::ProcessExit(
            "❌  The notebook file lies outside the project folder: " +
            support::text::sanitize_for_terminal(name, false) +
            "\n    \"code_file\" in kernel-metadata.json must name a file inside " +
            folder.string() + "\n    Nothing was pushed.");
    }
}

struct Refusals {
    const char* label;
    const std::vector<std::string> kaggle::PushAnswer::*list;
};

constexpr Refusals PUSH_CHECKS[] = {
    {"dataset", &kaggle::PushAnswer::invalid_dataset_sources},
    {"notebook", &kaggle::PushAnswer::invalid_kernel_sources},
    {"competition", &kaggle::PushAnswer::invalid_competition_sources},
    {"model", &kaggle::PushAnswer::invalid_model_sources},
    {"tag", &kaggle::PushAnswer::invalid_tags},
};

}  // namespace

void check_kernel_ref(std::string_view kernel_ref) {
    if (!kaggle::parse_kernel_ref(kernel_ref)) {
        throw InvalidRefError("Not a kernel ref (owner/slug): '" +
                              support::text::sanitize_for_terminal(kernel_ref, false) + "'");
    }
}

namespace detail {

}  // namespace detail

std::string_view to_string(CancelOutcome outcome) {
    switch (outcome) {
        case CancelOutcome::cancelled:
            return "cancelled";
        case CancelOutcome::unsupported:
            return "unsupported";
        case CancelOutcome::failed:
            return "failed";
    }
    return "failed";
}

std::string Seconds::text() const {
    if (whole)
        return std::to_string(static_cast<long long>(value));
    return support::json::format_float(value);
}

Json PushResult::to_json() const {
    Json out = Json::object();
    out["ref"] = ref;
    out["folder"] = folder;
    out["version"] = version ? Json(*version) : Json(nullptr);
    out["url"] = url ? Json(*url) : Json(nullptr);
    return out;
}

Json KernelSummary::to_json() const {
    auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? Json(*v) : Json(nullptr);
    };
    Json out = Json::object();
    out["ref"] = ref;
    out["title"] = title;
    out["language"] = text_or_null(language);
    out["type"] = text_or_null(type);
    out["last_run"] = text_or_null(last_run);
    return out;
}

std::string kernel_slug(std::string_view kernel_ref) {
    while (!kernel_ref.empty() && kernel_ref.back() == '/')
        kernel_ref.remove_suffix(1);
    const auto slash = kernel_ref.rfind('/');
    return std::string(slash == std::string_view::npos ? kernel_ref : kernel_ref.substr(slash + 1));
}

std::vector<KernelSummary> list_kernels(bool mine, const std::string& search, int page_size) {
    kaggle::ListKernelsRequest request;
    request.mine = mine;
    request.search = search;
    request.page_size = page_size;
    kaggle::KernelPage page;
    detail::with_api([&](kaggle::Client& client) { page = client.list_kernels(request); });
    std::vector<KernelSummary> rows;
    rows.reserve(page.kernels.size());
    for (const auto& k : page.kernels) {
        rows.push_back({k.ref, k.title, non_empty(k.language), non_empty(k.kernel_type),
                        non_empty(k.last_run_time)});
    }
    return rows;
}

PushResult push_kernel(const fs::path& folder, const std::function<void()>& sending) {
    // Everything is read and checked before the upload: a failure after Kaggle started the
    // run would make the user push again and spend the quota twice. The file is read once,
    // and the request is built from that one reading.
    const Json metadata = detail::read_kernel_metadata(folder);
    if (!metadata.is_object()) {
        throw support::ValueError("kernel-metadata.json in " + folder.string() +
                                  " does not hold a JSON object");
    }
    check_code_file(folder, metadata);
    const kaggle::SaveKernelRequest request = kaggle::build_save_request(folder, metadata);
    // The result names the kernel by its ref, so the project needs one, not only a number.
    if (request.slug.empty()) {
        throw support::ValueError("kernel-metadata.json in " + folder.string() + " has no \"id\"");
    }
    const std::string metadata_id = request.slug;
    check_kernel_ref(metadata_id);

    kaggle::PushAnswer answer;
    detail::with_api([&](kaggle::Client& client) {
        if (sending)
            sending();
        answer = client.save_kernel(request);
    });

    std::vector<std::string> parts;
    if (std::string error = support::text::strip(answer.error); !error.empty()) {
        parts.push_back(error);
    }
    bool refused = false;
    for (const auto& check : PUSH_CHECKS) {
        for (const auto& entry : answer.*check.list) {
            parts.push_back("invalid " + std::string(check.label) + ": " + entry);
            refused = true;
        }
    }
    if (!answer.error.empty() || refused) {
        std::string message = "❌  Kaggle rejected the push.\n    ";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i)
                message += "\n    ";
            message += parts[i];
        }
        message += "\n    Nothing was started; fix the above and push again.";
        throw support::ProcessExit(message);
    }
    PushResult result;
    result.ref = answer.ref.empty() ? metadata_id : answer.ref;
    result.folder = folder.string();
    result.version = answer.version_number;
    result.url = non_empty(answer.url);
    return result;
}

RunStatus kernel_status(const std::string& kernel_ref) {
    check_kernel_ref(kernel_ref);
    kaggle::SessionStatus answer;
    detail::with_api([&](kaggle::Client& client) { answer = client.kernel_status(kernel_ref); });
    RunStatus status;
    status.status = normalise_state(answer.status);
    status.failure = answer.failure_message;
    return status;
}

RunStatus poll_until_done(const std::string& kernel_ref, Seconds poll_interval, Seconds timeout,
                          const std::function<void(const RunStatus&)>& callback) {
    if (poll_interval.value < 0)
        throw support::ValueError("poll_interval must not be negative");
    // Plain names, not a structured binding: a lambda below reads the clock, and not every
    // compiler this builds with lets a lambda name a structured binding.
    const auto clock = current_clock();
    const auto& now = clock.first;
    const auto& sleep = clock.second;
    const double start = now();
    const double deadline = start + timeout.value;
    std::optional<RunStatus> last;
    const auto timed_out = [&] {
        RunStatus record = last.value_or(RunStatus{});
        record.status = "timeout";
        record.failure = "Timed out after " + timeout.text() + "s";
        record.elapsed = now() - start;
        return record;
    };
    while (true) {
        RunStatus record;
        try {
            // The request gets at most the time left (the client's floor aside).
            const kaggle::CallDeadline bound(steady_deadline(deadline - now()));
            record = kernel_status(kernel_ref);
        } catch (const kaggle::DeadlineReached&) {
            return timed_out();
        }
        record.elapsed = now() - start;
        if (callback)
            callback(record);
        if (is_terminal(record.status))
            return record;
        last = record;
        const double left = deadline - now();
        if (left <= 0)
            return timed_out();
        sleep(std::min(poll_interval.value, left));
    }
}

CancelOutcome cancel_kernel(const std::string& kernel_ref) {
    std::shared_ptr<kaggle::Client> client;
    try {
        check_kernel_ref(kernel_ref);
        client = get_api();
    } catch (const support::ProcessExit&) {
        return CancelOutcome::failed;
    } catch (const std::exception&) {
        return CancelOutcome::failed;
    }
    // First the client's own cancel by kernel ref; Unavailable means it has none.
    try {
        client->cancel_kernel(kernel_ref);
        return CancelOutcome::cancelled;
    } catch (const kaggle::Unavailable&) {
    } catch (const std::exception&) {
        return CancelOutcome::failed;
    }
    // Then a session id, should a status answer ever carry one.
    std::optional<std::int64_t> session_id;
    try {
        session_id = client->kernel_status(kernel_ref).session_id;
    } catch (const std::exception&) {
    }
    if (!session_id || *session_id == 0)
        return CancelOutcome::unsupported;
    try {
        // An answer carrying an error message is an ApiError: reported "failed".
        client->cancel_kernel_session(*session_id);
        return CancelOutcome::cancelled;
    } catch (const kaggle::Unavailable&) {
        return CancelOutcome::unsupported;
    } catch (const std::exception&) {
        return CancelOutcome::failed;
    }
}

namespace testing {

void set_clock(std::function<double()> now, std::function<void(double)> sleep) {
    auto& c = clock_hooks();
    std::lock_guard guard(c.lock);
    c.now = std::move(now);
    c.sleep = std::move(sleep);
}

}  // namespace testing

}  // namespace tarrow::api
