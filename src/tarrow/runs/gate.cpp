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
#include "tarrow/notebook/notebook.h"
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
        support::files::remove_stale_temporaries(folder, project_file_names(folder));
        return metadata;
    }
    ui::error("No kernel-metadata.json in " + folder.string());
    ui::info("Run  '" + std::string(identity::CLI_COMMAND) + " init'  first.");
    throw support::ProcessExit(cli::EXIT_FAILED);
}

std::vector<std::string> project_file_names(const fs::path& folder) {
    std::vector<std::string> names{std::string(api::KERNEL_METADATA_FILE),
                                   std::string(runtime::RUNTIME_FILE)};
    std::string code_file;
    try {
        const Json metadata = support::json::parse_strict(
            support::files::read_regular(folder / std::string(api::KERNEL_METADATA_FILE)));
        if (metadata.is_object())
            code_file = support::json::string_or(metadata, "code_file");
    } catch (const std::exception&) {
        return names;  // the two fixed names are all that is known
    }
    // A notebook in a folder of its own, or elsewhere, has its temporary files there.
    const fs::path code = code_file;
    if (code_file.empty() || code.has_parent_path() || code_file == "." || code_file == "..")
        return names;
    names.push_back(code_file);
    names.push_back(code_file + std::string(notebook::detail::KEPT_ORIGINAL_SUFFIX));
    return names;
}

void ensure_init(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / std::string(api::KERNEL_METADATA_FILE), ec)))
        runtime::load(folder);
}

ProjectGuard::ProjectGuard(fs::path out_path, std::string kernel_ref)
    : out_path_(std::move(out_path).lexically_normal()), kernel_ref_(std::move(kernel_ref)) {}

bool ProjectGuard::keeps(const fs::path& path) {
    const fs::path file = path.lexically_normal();
    const fs::path below = file.parent_path().lexically_relative(out_path_);
    // Every folder on the way from the output folder down to the file's own: a project's
    // notebook may lie in a subfolder of it. A link on the way is not followed: the pull
    // refuses to write through it.
    if (!below.empty() && *below.begin() != "..") {
        fs::path folder = out_path_;
        for (const auto& part : below) {
            if (part != ".")
                folder /= part;
            auto [judged, first] = judged_.try_emplace(folder, false);
            if (first) {
                std::error_code ec;
                judged->second = fs::is_symlink(fs::symlink_status(folder, ec));
                if (!judged->second) {
                    for (auto& kept : project_files(folder))
                        kept_.insert(std::move(kept));
                }
            }
            if (judged->second)
                return false;
        }
    }
    return kept_.count(file) > 0;
}

std::vector<fs::path> ProjectGuard::project_files(const fs::path& folder) const {
    const fs::path metadata_path = folder / std::string(api::KERNEL_METADATA_FILE);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(metadata_path, ec)))
        return {};
    Json metadata;
    try {
        metadata = support::json::parse_strict(support::files::read_regular(metadata_path));
    } catch (const std::exception&) {
    }
    const std::string code_file =
        metadata.is_object() ? support::json::string_or(metadata, "code_file") : std::string();
    // What a notebook pull of this kernel wrote there itself.
    if (folder == out_path_ / NOTEBOOK_FOLDER && !code_file.empty()) {
        const std::string id = support::json::string_or(metadata, "id");
        const fs::path code = code_file;
        if (support::text::to_lower(id) == support::text::to_lower(kernel_ref_) &&
            !code.has_parent_path() && code.stem() == api::kernel_slug(kernel_ref_))
            return {};
    }
    std::vector<fs::path> files{metadata_path, folder / std::string(runtime::RUNTIME_FILE)};
    if (!code_file.empty())
        files.push_back((folder / code_file).lexically_normal());
    return files;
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
