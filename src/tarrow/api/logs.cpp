// Run logs: the live stream with its resume count, the one-shot log, the progress poll.
#include "tarrow/api/api.h"

#include "tarrow/state/identity.h"

#include "kaggle/client.h"

#include "support/files.h"
#include "support/text.h"

namespace tarrow::api {

namespace detail {

std::string readable_log(std::string_view blob) {
    const std::string original(blob);
    if (!support::text::starts_with(support::text::lstrip(blob), "["))
        return original;
    Json parsed;
    try {
        parsed = support::json::parse_lenient(blob);
    } catch (const std::exception&) {
        return original;
    }
    if (!parsed.is_array())
        return original;
    bool any_text = false;
    for (const auto& event : parsed) {
        if (!event.is_object())
            return original;
        if (event.contains(LOG_TEXT_KEY))
            any_text = true;
    }
    if (!any_text)
        return original;
    std::string out;
    for (const auto& event : parsed) {
        auto it = event.find(LOG_TEXT_KEY);
        if (it == event.end())
            continue;
        const Json& data = *it;
        if (data.is_string()) {
            out += data.get_ref<const std::string&>();
        } else if (data.is_boolean()) {
            if (data.get<bool>())
                out += "true";
        } else if (data.is_number()) {
            if (data.get<double>() != 0)
                out += support::json::dump_line(data);
        } else if ((data.is_array() || data.is_object()) && !data.empty()) {
            out += support::json::dump_line(data);
        }
    }
    return out;
}

}  // namespace detail

int stream_logs(const std::string& kernel_ref,
                const std::function<void(const std::string&)>& on_line, int seen_count,
                const std::function<bool()>& should_stop, int* reached) {
    check_kernel_ref(kernel_ref);
    // The running count belongs to the call, not to one pass: after a refusal the second
    // pass skips whatever the first one already handed on.
    int count = seen_count;
    if (reached)
        *reached = count;
    const kaggle::StopCondition stop = should_stop ? kaggle::StopCondition(should_stop)
                                                   : kaggle::StopCondition([] { return false; });
    detail::with_api([&](kaggle::Client& client) {
        const int skip = count;
        int number = 0;
        client.stream_kernel_log(
            kernel_ref,
            [&](const kaggle::LogEvent& event) {
                const int index = number++;
                if (index < skip)
                    return;  // replayed: delivered by an earlier call or pass
                count = index + 1;
                if (reached)
                    *reached = count;
                if (event.data)
                    on_line(*event.data);
            },
            stop);
    });
    return count;
}

std::string fetch_logs(const std::string& kernel_ref) {
    check_kernel_ref(kernel_ref);
    std::string blob;
    detail::with_api([&](kaggle::Client& client) { blob = client.kernel_log(kernel_ref); });
    return detail::readable_log(blob);
}

std::optional<Json> try_poll_progress(const std::string& kernel_ref, const fs::path& temp_dir) {
    try {
        check_kernel_ref(kernel_ref);
        detail::with_api(
            [&](kaggle::Client& client) { client.download_kernel_output(kernel_ref, temp_dir); });
        const fs::path progress = temp_dir / identity::PROGRESS_FILE;
        std::error_code ec;
        if (!fs::exists(progress, ec))
            return std::nullopt;
        const Json record = support::json::parse_strict(support::files::read_text(progress));
        if (!record.is_object())
            return std::nullopt;
        if (const Json* cells = support::json::member(record, "cells"))
            return *cells;
        return Json::array();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarrow::api
