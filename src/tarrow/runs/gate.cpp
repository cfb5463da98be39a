// The project gate, the runtime choice of a run and the drift between kernel-metadata.json
// and the selected runtime.
#include <string>
#include <system_error>

#include "cmd/cmd.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/runtime.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs {

namespace {

// A drift value as the user reads it: True / False, None, or a quoted text.
std::string drift_value(const Json* value) {
    if (!value || value->is_null())
        return "None";
    if (value->is_boolean())
        return value->get<bool>() ? "True" : "False";
    if (value->is_string())
        return "'" + value->get<std::string>() + "'";
    return support::json::dump_line(*value);
}

std::string truth(bool on) {
    return on ? "True" : "False";
}

}  // namespace

void refuse_link_out(const fs::path& folder, std::string_view name) {
    const fs::path path = folder / name;
    std::error_code ec;
    if (!fs::is_symlink(path, ec))
        return;
    const fs::path target = support::files::resolve(path);
    const fs::path relative = target.lexically_relative(folder);
    if (!relative.empty() && *relative.begin() != ".." && relative != ".")
        return;
    ui::error(std::string(name) + " in " + folder.string() +
              " links to a file outside the project folder: " + target.string());
    throw support::ProcessExit(cli::EXIT_FAILED);
}

fs::path require_project(const fs::path& folder) {
    fs::path metadata = folder / std::string(api::KERNEL_METADATA_FILE);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(metadata, ec))) {
        // Both files are read and rewritten where they stand: never through a link that
        // leads out of the project.
        refuse_link_out(folder, api::KERNEL_METADATA_FILE);
        refuse_link_out(folder, runtime::RUNTIME_FILE);
        // A run killed in the middle of an atomic write (the tracker's injection of a large
        // notebook, say) left a hidden copy beside the file; no one else will remove it.
        support::files::remove_stale_temporaries(folder);
        return metadata;
    }
    ui::error("No kernel-metadata.json in " + folder.string());
    ui::info("Run  '" + std::string(identity::CLI_COMMAND) + " init'  first.");
    throw support::ProcessExit(cli::EXIT_FAILED);
}

void ensure_init(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / std::string(api::KERNEL_METADATA_FILE), ec)))
        runtime::load(folder);
}

namespace {

// Adds the files of the project in `project` to `kept` when it is one (kernel-metadata.json,
// runtime.json and the notebook named by "code_file").
void keep_files_of(const fs::path& project, std::vector<fs::path>& kept) {
    const fs::path metadata_path = project / std::string(api::KERNEL_METADATA_FILE);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(metadata_path, ec)))
        return;
    kept.push_back(metadata_path);
    kept.push_back(project / std::string(runtime::RUNTIME_FILE));
    try {
        const Json metadata =
            support::json::parse_strict(support::files::read_regular(metadata_path));
        if (const std::string code_file = support::json::string_or(metadata, "code_file");
            !code_file.empty())
            kept.push_back((project / code_file).lexically_normal());
    } catch (const std::exception&) {
    }
}

}  // namespace

std::vector<fs::path> kept_project_files(const fs::path& folder, const fs::path& out_path) {
    std::vector<fs::path> kept;
    // The output folder may itself be a project (another one than --dir's), and --dir's
    // project may lie inside it: a pull replaces neither's files.
    keep_files_of(out_path, kept);
    const fs::path below = folder.lexically_relative(out_path);
    if (!below.empty() && *below.begin() != ".." && below != ".")
        keep_files_of(folder, kept);
    return kept;
}

std::optional<std::string> runtime_choice(cmd::Context& ctx,
                                          const std::optional<std::string>& rt_name,
                                          std::optional<bool> gpu) {
    const bool named = rt_name && !rt_name->empty();
    if (named && gpu)
        ctx.fail("--gpu/--no-gpu and --runtime " + *rt_name +
                 " both choose a runtime; pass only one.  --gpu is shorthand for --runtime gpu.");
    if (named)
        return rt_name;
    if (!gpu)
        return std::nullopt;
    return std::string(*gpu ? "gpu" : "default");
}

std::pair<std::string, Json> select_runtime(const fs::path& folder,
                                            const std::optional<std::string>& chosen) {
    // What load() would give, without its seeding write: the run writes the seed only once
    // everything it needs is checked.
    std::optional<Json> on_disk = runtime::peek(folder);
    const Json document = on_disk ? std::move(*on_disk) : runtime::defaults(folder);
    if (!chosen)
        return runtime::resolve_active(document);
    const Json& runtimes = document["runtimes"];
    if (!runtimes.contains(*chosen)) {
        std::string names;
        for (const auto& [name, config] : runtimes.items())
            names += (names.empty() ? "" : ", ") + name;
        ui::error("Runtime '" + *chosen + "' not found.");
        ui::info("Available: " + names);
        ui::dim("Add one with:  " + std::string(identity::CLI_COMMAND) +
                " runtime add <name> --gpu");
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    return {*chosen, runtimes[*chosen]};
}

std::vector<std::string> runtime_drift(const fs::path& folder, const Json& config) {
    Json metadata;
    try {
        metadata = support::json::parse_strict(
            support::files::read_regular(folder / std::string(api::KERNEL_METADATA_FILE)));
    } catch (const std::exception&) {
        return {};
    }
    if (!metadata.is_object())
        return {};

    auto member = [](const Json& object, const char* key) -> const Json* {
        return object.is_object() ? support::json::member(object, key) : nullptr;
    };
    auto flag = [&](const Json& object, const char* key, bool absent) {
        const Json* value = member(object, key);
        return value ? runtime::is_on(*value) : absent;
    };

    std::vector<std::string> lines;
    auto compare_flag = [&](const char* key, bool absent) {
        bool meta = flag(metadata, key, absent);
        bool rt = flag(config, key, absent);
        if (meta != rt)
            lines.push_back(std::string(key) + ":  metadata " + truth(meta) + "  →  runtime " +
                            truth(rt));
    };
    compare_flag("enable_gpu", false);
    compare_flag("enable_tpu", false);
    compare_flag("enable_internet", true);

    const Json* meta_shape = member(metadata, "machine_shape");
    const Json* rt_shape = member(config, "machine_shape");
    const Json null_value;
    const Json& a = meta_shape ? *meta_shape : null_value;
    const Json& b = rt_shape ? *rt_shape : null_value;
    if (a != b)
        lines.push_back("machine_shape:  metadata " + drift_value(&a) + "  →  runtime " +
                        drift_value(&b));
    return lines;
}

}  // namespace tarrow::cli_runs
