// The runtime commands: `runtime list`, `runtime use`, `runtime add`, `runtime remove` and
// `runtime show`. The runtimes and their file belong to the runtime store; these bodies
// pass every project folder through the project gate first and print.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "tarrow/cli/cli.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/runtime.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli {

namespace {

namespace fs = std::filesystem;
using support::json::Json;

std::string command_word() {
    return std::string(identity::CLI_COMMAND);
}

// The --dir folder resolved and passed through the project gate.
fs::path project_folder(const cmd::Context& ctx) {
    const fs::path folder =
        support::files::resolve(support::files::expand_user(ctx.text("folder")));
    cli_runs::require_project(folder);
    return folder;
}

// What list and show display: runtime.json as it is, or the document seeding would write
// (false), without writing it.
std::pair<Json, bool> read_runtimes(const fs::path& folder) {
    if (auto document = runtime::peek(folder))
        return {std::move(*document), true};
    return {runtime::defaults(folder), false};
}

std::string mark(bool on) {
    return on ? "✓" : "✗";
}

bool flag_of(const Json& config, const char* key, bool absent) {
    const Json* value = support::json::member(config, key);
    return value ? runtime::is_on(*value) : absent;
}

std::string label_of(const Json& config, const std::string& name) {
    const Json* label = support::json::member(config, "label");
    if (label && label->is_string() && !label->get_ref<const std::string&>().empty())
        return label->get<std::string>();
    return name;
}

void print_config(const std::string& name, const Json& config) {
    ui::info("Label:     " + label_of(config, name));
    ui::info("GPU:       " + mark(flag_of(config, "enable_gpu", false)));
    ui::info("TPU:       " + mark(flag_of(config, "enable_tpu", false)));
    ui::info("Internet:  " + mark(flag_of(config, "enable_internet", true)));
}

// Runs a change of the runtime store; a refusal of the store (an unknown name, the
// built-in default, a runtime.json it will not overwrite) becomes one error line and
// status 1.
template <class Change>
auto refused_as_error(Change change) {
    try {
        return change();
    } catch (const support::ValueError& refusal) {
        ui::error(refusal.what());
        throw support::ProcessExit(EXIT_FAILED);
    }
}

}  // namespace

void runtime_list(cmd::Context& ctx) {
    const fs::path folder = project_folder(ctx);
    const auto [document, on_disk] = read_runtimes(folder);
    const std::string active = support::json::string_or(document, "active", "default");
    ui::header("Runtimes  —  " + folder.filename().string());
    std::vector<ui::Row> rows;
    for (const auto& [name, config] : document["runtimes"].items()) {
        rows.push_back({name, label_of(config, name), runtime::accel_label(config),
                        mark(flag_of(config, "enable_internet", true)),
                        name == active ? "◀ active" : ""});
    }
    ui::print_table(std::to_string(rows.size()) + " runtime(s)",
                    {"Name", "Label", "Accelerator", "Internet", ""}, rows);
    if (!on_disk) {
        ui::dim(
            "\nNo runtime.json yet — showing the built-in runtimes, with the active one\n"
            "read from kernel-metadata.json.  It is written the first time you run  " +
            command_word() + " runtime use.");
    }
    ui::dim("\nSwitch with:  " + command_word() + " runtime use <name>");
}

void runtime_use(cmd::Context& ctx) {
    const std::string name = ctx.text("name");
    const fs::path folder = project_folder(ctx);
    // The store seeds a missing runtime.json itself, with the change and only once the name
    // and kernel-metadata.json are checked: a refused `use` leaves no file behind.
    const Json config = refused_as_error([&] { return runtime::set_active(folder, name); });
    ui::ok("Runtime set to  '" + name + "'  (" + runtime::accel_label(config) + ")");
    print_config(name, config);
    ui::dim("\nkernel-metadata.json updated.  Next '" + command_word() +
            " execute' will use this runtime.");
}

void runtime_add(cmd::Context& ctx) {
    const std::string name = ctx.text("name");
    const fs::path folder = project_folder(ctx);
    const std::optional<std::string> label = ctx.opt_text("label");
    const std::optional<std::string> shape = ctx.opt_text("machine_shape");
    Json config = Json::object();
    config["label"] = label && !label->empty() ? *label : name;
    config["enable_gpu"] = ctx.flag("gpu");
    config["enable_tpu"] = ctx.flag("tpu");
    config["machine_shape"] = shape ? Json(*shape) : Json(nullptr);
    config["enable_internet"] = !ctx.flag("no_internet");

    refused_as_error([&] { runtime::add_or_update(folder, name, config); });
    ui::ok("Runtime '" + name + "' saved  (" + runtime::accel_label(config) + ")");
    ui::dim("Activate with:  " + command_word() + " runtime use " + name);
}

void runtime_remove(cmd::Context& ctx) {
    const std::string name = ctx.text("name");
    const fs::path folder = project_folder(ctx);
    if (!refused_as_error([&] { return runtime::remove(folder, name); })) {
        ui::warn("Runtime '" + name + "' is not defined in this project; nothing was removed.");
        return;
    }
    ui::ok("Runtime '" + name + "' removed.");
}

void runtime_show(cmd::Context& ctx) {
    const fs::path folder = project_folder(ctx);
    const auto [document, on_disk] = read_runtimes(folder);
    const auto [name, config] = runtime::resolve_active(document);
    ui::ok("Active runtime:  " + name + "  (" + runtime::accel_label(config) + ")");
    print_config(name, config);
    if (!on_disk) {
        ui::dim(
            "\nNo runtime.json yet — inferred from kernel-metadata.json.  Written on the "
            "first  " +
            command_word() + " runtime use.");
    }
}

}  // namespace tarrow::cli
