// The quota line: Kaggle's quota answer as the dashboard's record, and that record as the
// footer's text. None (not given, not fetched yet) is never shown as zero.
#include <algorithm>
#include <cstdio>

#include "kaggle/client.h"
#include "tarrow/dashboard/dashboard.h"

namespace tarrow::dashboard {

namespace {

std::string tenths(double hours) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", hours);
    return buf;
}

std::optional<QuotaEntry> one(const std::optional<kaggle::QuotaInfo>& info) {
    if (!info)
        return std::nullopt;
    return QuotaEntry{quota_hours(info->time_used), quota_hours(info->total_time_allowed)};
}

std::string format_one_quota(const std::optional<QuotaEntry>& entry) {
    if (!entry || (!entry->used && !entry->total))
        return "—";
    if (!entry->total)
        return tenths(*entry->used) + "h used";
    const double left = std::max(0.0, *entry->total - entry->used.value_or(0.0));
    return tenths(left) + "/" + tenths(*entry->total) + "h left";
}

// "2025-06-14T00:00:00+00:00" as "2025-06-14 00:00": seconds and offset are worth less
// than the footer's room.
std::string short_time(const std::string& text) {
    const std::size_t t = text.find('T');
    if (t == std::string::npos || text.size() - t - 1 < 5)
        return text;
    return text.substr(0, t) + " " + text.substr(t + 1, 5);
}

}  // namespace

std::optional<double> quota_hours(std::optional<double> seconds) {
    if (!seconds)
        return std::nullopt;
    return *seconds / 3600.0;
}

Quota quota_from_response(const kaggle::AcceleratorQuota& response) {
    return Quota{one(response.gpu_quota), one(response.tpu_quota), response.quota_refresh_time};
}

std::string format_quota(const std::optional<Quota>& quota) {
    if (!quota)
        return "quota …";
    std::string text =
        "GPU " + format_one_quota(quota->gpu) + "   TPU " + format_one_quota(quota->tpu);
    if (!quota->resets.empty())
        text += "   resets " + short_time(quota->resets);
    return text;
}

}  // namespace tarrow::dashboard
