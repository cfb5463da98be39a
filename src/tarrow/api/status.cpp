// Run states: the one vocabulary every watcher, poller and badge speaks.
#include "tarrow/api/api.h"

#include "support/text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarrow::api {

namespace {

// The service's cancel words, looked up by normalised key. "canceling" must stay a stop in
// progress, which the word test below alone would call finished.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> STATUS_ALIASES{{
    {"cancel_requested", "cancelling"},
    {"cancelrequested", "cancelling"},
    {"canceling", "cancelling"},
    {"cancelling", "cancelling"},
    {"cancel_acknowledged", "cancelled"},
    {"cancelacknowledged", "cancelled"},
    {"canceled", "cancelled"},
    {"cancelled", "cancelled"},
}};

// Linear search over the eight entries; the key must already be normalised to match.
std::optional<std::string_view> alias(std::string_view key) {
    for (const auto& [word, state] : STATUS_ALIASES) {
        if (word == key)
            return state;
    }
    return std::nullopt;
}

}  // namespace

// Trims, lowercases and keeps only the text after the last dot, so "KernelWorkerStatus.COMPLETE"
// gives "complete". Empty text, including "Foo.", gives "unknown".
std::string normalise_state(std::string_view value) {
    std::string text = support::text::to_lower(support::text::strip(value));
    if (auto dot = text.rfind('.'); dot != std::string::npos)
        text = text.substr(dot + 1);
    if (text.empty())
        return "unknown";
    std::string key = text;
    // Hyphens and spaces become underscores, so "Cancel Requested" becomes "cancel_requested" and
    // maps to "cancelling".
    std::replace(key.begin(), key.end(), '-', '_');
    std::replace(key.begin(), key.end(), ' ', '_');
    if (auto state = alias(key))
        return std::string(*state);
    // A second lookup with underscores removed catches spellings like "cancel__requested" that
    // become "cancelrequested".
    std::string compact;
    std::copy_if(key.begin(), key.end(), std::back_inserter(compact),
                 [](char c) { return c != '_'; });
    if (auto state = alias(compact))
        return std::string(*state);
    // Any other word containing "cancel" is a stop: "cancelling" if it also contains "request",
    // otherwise "cancelled". Other words come back with underscores kept, such as "running".
    if (compact.find("cancel") != std::string::npos) {
        return compact.find("request") != std::string::npos ? "cancelling" : "cancelled";
    }
    return key;
}

// Normalises first, so raw service words and enum-style names can be passed directly.
bool is_terminal(std::string_view state) {
    const std::string normal = normalise_state(state);
    return std::find(std::begin(TERMINAL_STATES), std::end(TERMINAL_STATES), normal) !=
           std::end(TERMINAL_STATES);
}

// run_time is always present and is null when unknown, while elapsed is left out entirely when
// unset.
Json RunStatus::to_json() const {
    Json out = Json::object();
    out["status"] = status;
    out["failure"] = failure;
    out["run_time"] = run_time ? Json(*run_time) : Json(nullptr);
    if (elapsed)
        out["elapsed"] = *elapsed;
    return out;
}

}  // namespace tarrow::api
