/*
 * Imports a predecessor profile once. run_once stops at once if the marker is in the configuration
 * directory. Otherwise it takes the first predecessor configuration directory that exists, copies
 * each listed file that is missing here and parses as JSON, and may write a config.json that pins
 * the storage folders into the predecessor's data directory. Every write goes through
 * write_json_atomic. The marker is written last and records what was done, so a later start
 * returns Already.
 */
#include "tarrow/state/migrate.h"

#include <chrono>

#include "support/errors.h"
#include "support/files.h"
#include "tarrow/state/identity.h"

namespace tarrow::migrate {

namespace {

using support::json::Json;

// The three storage folders pinned into the predecessor's data directory.
constexpr std::pair<const char*, const char*> PINNED_DIRS[] = {
    {"output_dir", "outputs"}, {"datasets_dir", "datasets"}, {"notebooks_dir", "notebooks"}};

// Folders created for the copies get the platform's default permissions.
constexpr mode_t DIR_MODE = 0777;

double now() {
    using namespace std::chrono;
    // Seconds since the epoch, as a fraction, for the marker's "migrated_at".
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The predecessor's (configuration dir, data dir) pairs, newest first; a configuration
// directory without a data directory at its index is paired with itself.
std::vector<std::pair<fs::path, fs::path>> legacy_pairs() {
    std::vector<fs::path> configs = identity::legacy_config_dirs();
    std::vector<fs::path> datas = identity::legacy_data_dirs();
    std::vector<std::pair<fs::path, fs::path>> pairs;
    // With configs {a, b} and datas {x}, the pairs are (a, x) and (b, b).
    for (std::size_t i = 0; i < configs.size(); ++i)
        pairs.emplace_back(configs[i], i < datas.size() ? datas[i] : configs[i]);
    return pairs;
}

// The one way this module writes: atomically, creating the folder first. The sign-in
// cache stays private (0600) from its first byte.
void write_json_atomic(const fs::path& dest, std::string_view payload) {
    support::files::WriteOptions options{.mode = std::nullopt, .make_parents = DIR_MODE};
    // Only the file name is compared, so any session.json gets 0600; other files keep the default
    // mode.
    if (dest.filename() == "session.json")
        options.mode = 0600;
    support::files::write_atomic(dest, payload, options);
}

std::string kind_of(const std::exception& e) {
    return support::error_kind(e);
}

}  // namespace

std::string_view status_name(Status status) {
    switch (status) {
        case Status::Already:
            return "already";
        case Status::NoLegacy:
            return "no-legacy";
        case Status::Migrated:
            return "migrated";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

namespace detail {

Json synthesised_config(const fs::path& legacy_data) {
    Json config = Json::object();
    for (const auto& [key, folder] : PINNED_DIRS)
        config[key] = (legacy_data / folder).string();
    config["projects"] = Json::object();
    return config;
}

}  // namespace detail

std::optional<std::pair<fs::path, fs::path>> find_legacy_profile() {
    // Only the configuration directory's presence is tested; the paired data directory may not
    // exist.
    for (auto& pair : legacy_pairs())
        if (fs::is_directory(pair.first))
            return pair;
    return std::nullopt;
}

Report run_once() {
    const fs::path dest = identity::config_dir();
    Report report;
    // Any file of that name counts, whatever it holds.
    if (fs::exists(dest / MARKER_NAME)) {
        report.status = Status::Already;
        return report;
    }
    auto found = find_legacy_profile();
    if (!found) {
        report.status = Status::NoLegacy;
        return report;
    }
    const auto& [legacy_cfg, legacy_data] = *found;

    for (std::string_view file : MIGRATED_FILES) {
        const std::string name(file);
        const fs::path dst = dest / name;
        const fs::path src = legacy_cfg / name;
        // An existing file is never overwritten, even when the predecessor's copy differs.
        if (fs::exists(dst)) {
            report.skipped.push_back(name + ": already present");
            continue;
        }
        // A missing or non-regular source leaves no skipped entry.
        if (!fs::is_regular_file(src))
            continue;
        std::string text;
        try {
            // The text as read, not a re-serialisation, is what gets written below.
            text = support::files::read_text(src);
            (void)support::json::parse_strict(text);  // only checked, never used
        } catch (const support::Error& e) {
            report.skipped.push_back(name + ": " + kind_of(e));
            continue;
        }
        try {
            write_json_atomic(dst, text);
            report.copied.push_back(name);
        } catch (const support::OsError& e) {
            report.skipped.push_back(name + ": " + kind_of(e));
        } catch (const fs::filesystem_error& e) {
            report.skipped.push_back(name + ": " + kind_of(e));
        }
    }

    bool pinned = false;
    // Tested after the copies, so a copied config.json prevents pinning. A predecessor config.json
    // that failed to parse also prevents it, though nothing was copied.
    if (!fs::exists(dest / "config.json") && !fs::is_regular_file(legacy_cfg / "config.json")) {
        try {
            write_json_atomic(dest / "config.json",
                              support::json::dump_file(detail::synthesised_config(legacy_data)));
            pinned = true;
        } catch (const support::OsError& e) {
            report.skipped.push_back("config.json: " + kind_of(e));
        } catch (const fs::filesystem_error& e) {
            report.skipped.push_back("config.json: " + kind_of(e));
        }
    }

    Json marker = Json::object();
    marker["migrated_at"] = now();
    marker["from"] = legacy_cfg.string();
    marker["version"] = std::string(identity::VERSION);
    marker["copied"] = report.copied;
    marker["pinned_dirs"] = pinned;
    try {
        // Marker failures are swallowed so the report still comes back as Migrated.
        write_json_atomic(dest / MARKER_NAME, support::json::dump_file(marker));
    } catch (const std::exception&) {
        // The next start repeats the import and finds this run's copies already present.
    }

    // Migrated is reported even when every file was skipped.
    report.status = Status::Migrated;
    report.pinned = pinned;
    report.source = legacy_cfg.string();
    return report;
}

}  // namespace tarrow::migrate
