// The weekly accelerator quota: the snapshot kept in config.json, its silent refresh for the
// shell, and the `quota` command.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

#include "kaggle/client.h"
#include "support/errors.h"
#include "support/notices.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_admin {

namespace {

constexpr const char* DASH = "—";

// One decimal (correctly rounded, halves to even) and "h": "12.5h".
std::string hours_cell(double hours) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1fh", hours);
    return text;
}

Json snapshot_entry(const std::optional<kaggle::QuotaInfo>& quota) {
    if (!quota)
        return nullptr;
    const auto used = detail::quota_hours(quota->time_used);
    const auto total = detail::quota_hours(quota->total_time_allowed);
    Json entry = Json::object();
    entry["used"] = used && *used != 0 ? *used : 0.0;
    entry["total"] = total ? Json(*total) : Json(nullptr);
    return entry;
}

}  // namespace

namespace detail {

std::optional<double> quota_hours(std::optional<double> seconds) {
    if (!seconds)
        return std::nullopt;
    return *seconds / 3600.0;
}

QuotaCells fmt_quota(const std::optional<kaggle::QuotaInfo>& quota) {
    const QuotaCells none{DASH, DASH, DASH};
    if (!quota)
        return none;
    auto used = quota_hours(quota->time_used);
    const auto total = quota_hours(quota->total_time_allowed);
    if (!used && !total)
        return none;
    if (!used || *used == 0)
        used = 0.0;
    if (!total)
        return {hours_cell(*used), DASH, DASH};
    const double remaining = std::max(0.0, *total - *used);
    const double percent = *total != 0 ? *used / *total * 100.0 : 0.0;
    char share[64];
    std::snprintf(share, sizeof share, "%.0f", percent);
    return {hours_cell(*used), hours_cell(remaining),
            hours_cell(*total) + "  (" + share + "% used)"};
}

std::string iso_timestamp(std::string_view text) {
    // The protobuf JSON form of a timestamp: "2026-06-08T00:00:00.000Z", at most nine
    // fraction digits. Every repeat is bounded: the matcher recurses once per repeat, so an
    // open one would let a long text from the service run it out of stack.
    static const std::regex form(
        R"(^(\d{4}-\d{2}-\d{2})[Tt](\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?([Zz]|[+-]\d{2}:\d{2})?$)");
    const std::string subject(text);
    std::smatch m;
    if (!std::regex_match(subject, m, form))
        return subject;
    std::string out = m[1].str() + "T" + m[2].str();
    std::string micros = m[3].str().substr(0, 6);
    micros.resize(6, '0');
    if (micros != "000000")
        out += "." + micros;
    if (m[4].matched) {
        const std::string offset = m[4].str();
        out += offset == "Z" || offset == "z" ? "+00:00" : offset;
    }
    return out;
}

}  // namespace detail

Json quota_snapshot(const kaggle::AcceleratorQuota& response) {
    Json snapshot = Json::object();
    snapshot["gpu"] = snapshot_entry(response.gpu_quota);
    snapshot["tpu"] = snapshot_entry(response.tpu_quota);
    snapshot["resets"] = response.quota_refresh_time.empty()
                             ? std::string()
                             : detail::iso_timestamp(response.quota_refresh_time);
    return snapshot;
}

bool refresh_quota_cache() {
    // Runs on the shell's background thread while the user types: silent whatever happens
    // (a wait for config.json's lock included), and the stored record stays as it was on any
    // failure.
    const support::notices::QuietWaits quiet;
    try {
        const kaggle::AcceleratorQuota response = api::get_api()->accelerator_quota();
        paths::remember(cli::QUOTA_CACHE_KEY, quota_snapshot(response));
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (const support::ProcessExit&) {
        return false;
    }
}

}  // namespace tarrow::cli_admin

namespace tarrow::cli {

void quota(cmd::Context&) {
    ui::header("Kaggle Accelerator Quota");
    // A failed sign-in is the adapter's process exit and passes through with its own message.
    try {
        const kaggle::AcceleratorQuota response = api::get_api()->accelerator_quota();
        const cli_admin::detail::QuotaCells gpu = cli_admin::detail::fmt_quota(response.gpu_quota);
        const cli_admin::detail::QuotaCells tpu = cli_admin::detail::fmt_quota(response.tpu_quota);
        const cli_admin::Json snapshot = cli_admin::quota_snapshot(response);
        // The snapshot is kept whatever becomes of the table (a reader that went away).
        ui::HeldLines said;
        said.say([&] {
            ui::data(snapshot, "quota");
            ui::print_table("Weekly quota", {"Resource", "Used", "Remaining", "Total"},
                            {{"GPU", gpu.used, gpu.remaining, gpu.total},
                             {"TPU", tpu.used, tpu.remaining, tpu.total}});
            if (!response.quota_refresh_time.empty())
                ui::dim("Resets at: " + snapshot["resets"].get<std::string>());
        });
        paths::remember(QUOTA_CACHE_KEY, snapshot);
        said.raise();
    } catch (const support::WriteError&) {
        throw;  // our own output failed; the quota itself was fetched
    } catch (const std::exception& error) {
        ui::error("Could not fetch quota: " + std::string(error.what()));
        ui::note("If this keeps happening, your session may have expired — run  " +
                 std::string(identity::CLI_COMMAND) + " auth --setup");
        throw support::ProcessExit(EXIT_FAILED);
    }
}

}  // namespace tarrow::cli
