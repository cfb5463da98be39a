// The storage path commands: `paths show`, `paths set`, `paths unset` and `paths reset`.
// The settings and their file belong to the paths module; these bodies call it and print.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"
#include "tarrow/cli/cli.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli {

namespace {

using support::json::Json;

// One row of the settings table: the key as stored in the settings file, and the purpose text
// shown beside it by `paths show`.
struct PathSetting {
    const char* key;
    const char* purpose;
};

// The settings these commands show and change, in the order they are shown.
constexpr PathSetting PATH_SETTINGS[] = {
    {"output_dir", "Where pulled output files are saved"},
    {"datasets_dir", "Where downloaded datasets are stored"},
    {"notebooks_dir", "Default workspace for new notebooks"},
};

// Linear scan over the three keys; paths_set relies on it to refuse any other key before anything
// is written.
bool is_path_setting(std::string_view key) {
    return std::any_of(std::begin(PATH_SETTINGS), std::end(PATH_SETTINGS),
                       [&](const PathSetting& s) { return key == s.key; });
}

// A settings value as display text (a hand-edited file may hold anything).
std::string shown(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The kernel ref of a `--kernel` option; an empty one counts as not given.
std::optional<std::string> kernel_option(const cmd::Context& ctx) {
    // A missing `--kernel` is already nullopt, and `--kernel ""` is mapped to nullopt as well, so
    // both take the global branch of show and set.
    auto ref = ctx.opt_text("kernel");
    if (ref && ref->empty())
        return std::nullopt;
    return ref;
}

}  // namespace

void paths_show(cmd::Context& ctx) {
    ui::header("Local Storage Paths");
    // The settings object holds the global keys at its top level and the per-kernel overrides
    // under "projects", keyed by kernel ref.
    const Json settings = paths::get_all();
    const Json locations = paths::config_locations();
    std::vector<ui::Row> rows;
    for (const auto& setting : PATH_SETTINGS)
        rows.push_back({setting.key, shown(settings[setting.key]), setting.purpose});
    ui::print_table("Global paths", {"Key", "Path", "Purpose"}, rows);

    const Json& projects = settings["projects"];
    // With a ref, only that kernel's overrides are listed; a missing entry, a non-object or an
    // empty object all print the "using global paths" line.
    if (const auto kernel = kernel_option(ctx)) {
        const auto entry = projects.find(*kernel);
        if (entry != projects.end() && entry->is_object() && !entry->empty()) {
            ui::info("\nPer-kernel overrides for  " + *kernel + ":");
            for (const auto& [key, value] : entry->items())
                ui::dim("  " + key + ": " + shown(value));
        } else {
            ui::info("\nNo per-kernel overrides for  " + *kernel + "  (using global paths)");
        }
    } else {
        std::vector<std::string> refs;
        // Without a ref, only refs whose overrides are a non-empty object are named; other entries
        // under "projects" are skipped silently.
        for (const auto& [ref, overrides] : projects.items())
            if (overrides.is_object() && !overrides.empty())
                refs.push_back(ref);
        if (!refs.empty()) {
            std::string joined;
            for (const auto& ref : refs)
                joined += (joined.empty() ? "" : ", ") + ref;
            ui::info("\nPer-kernel overrides: " + joined);
            ui::dim("  Run  '" + std::string(identity::CLI_COMMAND) +
                    " paths show --kernel <ref>'  to inspect one");
        }
    }
    // Each location value goes through shown(), so a missing or non-string value still prints
    // instead of raising.
    ui::dim("\nPlatform:  " + shown(locations["platform"]));
    ui::dim("Config:    " + shown(locations["config_file"]));
    ui::dim("History:   " + shown(locations["history_file"]));
}

void paths_set(cmd::Context& ctx) {
    const std::string key = ctx.text("key");
    const std::string value = ctx.text("path");
    if (!is_path_setting(key)) {
        std::vector<std::string> valid;
        for (const auto& setting : PATH_SETTINGS)
            valid.emplace_back(setting.key);
        // The hint lists the keys sorted by name rather than in table order: "datasets_dir,
        // notebooks_dir, output_dir".
        std::sort(valid.begin(), valid.end());
        std::string listed;
        for (const auto& name : valid)
            listed += (listed.empty() ? "" : ", ") + name;
        ui::error("Unknown key '" + key + "'.  Valid: " + listed);
        // The command ends with EXIT_FAILED after the error line, and nothing is stored.
        throw support::ProcessExit(EXIT_FAILED);
    }
    if (const auto kernel = kernel_option(ctx)) {
        paths::set_project(*kernel, key, value);
        // The confirmation reads the value back through paths::get, so it shows what is now stored
        // for that kernel rather than the raw argument.
        ui::ok("Set  " + key + "  →  " + shown(paths::get(key, *kernel)) + "  (for kernel " +
               *kernel + ")");
    } else {
        paths::set_global(key, value);
        ui::ok("Set  " + key + "  →  " + shown(paths::get(key)) + "  (global)");
    }
}

void paths_unset(cmd::Context& ctx) {
    const std::string kernel = ctx.text("kernel");
    const std::optional<std::string> key = ctx.opt_text("key");
    // Without a key, every override of the kernel is removed; with one, only that key is removed.
    // The string_view points into `key`, which outlives the call.
    paths::unset_project(kernel, key ? std::optional<std::string_view>(*key) : std::nullopt);
    if (key)
        ui::ok("Removed  " + *key + "  override for  " + kernel);
    else
        ui::ok("Removed all path overrides for  " + kernel);
}

void paths_reset(cmd::Context&) {
    // The framework asked for confirmation before the body runs.
    if (const auto kept = paths::reset())
        ui::warn("The old settings file could not be read; it was kept as  " + kept->string());
    ui::ok("All paths reset to defaults.");
}

}  // namespace tarrow::cli
