// The one-time import of the predecessor's (fennick's) profile.
//
// On the first start that finds a predecessor configuration directory, copies its
// config.json, session.json, datasets.json and local_uploads.json into the configuration
// directory, never overwriting a file that is already there and skipping each file that
// is not valid JSON on its own. When neither side has a config.json it writes one that
// pins the three storage folders into the predecessor's data directory, so the user's
// outputs, datasets and notebooks stay where they were. A ".migrated" marker makes the
// import run once. Every file is written atomically (session.json with mode 0600); the
// predecessor's files are only read. Prints nothing; start-up ignores the report.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace tarrow::migrate {

namespace fs = std::filesystem;

// The files copied, in processing order.
inline constexpr std::array<std::string_view, 4> MIGRATED_FILES = {
    "config.json", "session.json", "datasets.json", "local_uploads.json"};
// The marker left in the configuration directory once the import ran.
inline constexpr std::string_view MARKER_NAME = ".migrated";

// What run_once did.
enum class Status { Already, NoLegacy, Migrated };

struct Report {
    Status status = Status::NoLegacy;
    std::vector<std::string> copied;    // file names copied, in MIGRATED_FILES order
    std::vector<std::string> skipped;   // "<name>: already present" or "<name>: <error kind>"
    std::optional<bool> pinned;         // set when migrated: whether config.json was pinned
    std::optional<std::string> source;  // the predecessor's configuration directory, when migrated
};

// "already", "no-legacy" or "migrated".
std::string_view status_name(Status status);

// The whole import. Per-file problems become "skipped" entries; any other failure is
// raised (start-up's guard swallows it).
Report run_once();

// The first predecessor profile present: (configuration dir, data dir), or nothing.
std::optional<std::pair<fs::path, fs::path>> find_legacy_profile();

namespace detail {
// The pinning config.json: the three storage folders under `legacy_data`, then "projects".
support::json::Json synthesised_config(const fs::path& legacy_data);
}  // namespace detail

}  // namespace tarrow::migrate
