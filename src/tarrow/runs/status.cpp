// The commands that look at a kernel already pushed: `status` asks once, `watch` polls to
// the verdict, `pull` downloads the outputs and, on request, the executed notebook.
#include <algorithm>
#include <string>
#include <system_error>

#include "cmd/cmd.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs {

namespace {

// Shows the message, then the hint to pass the ref, and exits with EXIT_FAILED; being noreturn
// lets resolve_ref's catch end without returning a value.
[[noreturn]] void refuse_ref(const std::string& message) {
    ui::error(message);
    ui::info("Pass the ref explicitly:  username/notebook-slug");
    throw support::ProcessExit(cli::EXIT_FAILED);
}

}  // namespace

// A given, non-empty ref wins; an empty one counts as none and the folder's metadata supplies the
// id. Whichever source gives it, the ref is checked before it is returned.
std::string resolve_ref(const std::optional<std::string>& kernel_ref, const std::string& folder) {
    std::string ref;
    if (kernel_ref && !kernel_ref->empty()) {
        ref = *kernel_ref;
    } else {
        const fs::path metadata_path =
            resolved_folder(folder) / std::string(api::KERNEL_METADATA_FILE);
        std::error_code ec;
        // The error_code overload keeps a path that cannot be examined from throwing; it is then
        // reported as missing.
        if (!fs::exists(metadata_path, ec))
            refuse_ref("No KERNEL_REF given and no kernel-metadata.json found.");
        // The second argument is the description read_strict is given, naming the project folder.
        const Json metadata = support::json::read_strict(
            metadata_path, "kernel-metadata.json in " + metadata_path.parent_path().string());
        const Json* id = metadata.is_object() ? support::json::member(metadata, "id") : nullptr;
        // An id that is absent or not a string, such as a number, raises ValueError rather than
        // the refusal with the hint.
        if (!id || !id->is_string())
            throw support::ValueError(metadata_path.string() + " has no \"id\"");
        ref = id->get<std::string>();
    }
    // The ref becomes a folder name of the pull and a part of request paths.
    try {
        api::check_kernel_ref(ref);
    } catch (const api::InvalidRefError& e) {
        // A malformed ref, whether typed or read from the metadata, ends the command here.
        refuse_ref(e.what());
    }
    return ref;
}

}  // namespace tarrow::cli_runs

namespace tarrow::cli {

using cli_runs::Json;

void status(cmd::Context& ctx) {
    const std::string ref = cli_runs::resolve_ref(ctx.opt_text("kernel_ref"), ctx.text("folder"));
    api::RunStatus record;
    {
        ui::Spinner spinner("Checking " + ref + "…");
        // The spinner is scoped so it stops before the status lines are printed.
        record = api::kernel_status(ref);
    }
    // The payload starts with the ref and then takes each field of the record's JSON; a field
    // named "ref" there would replace it.
    Json payload = Json{{"ref", ref}};
    const Json fields = record.to_json();
    for (const auto& [key, value] : fields.items())
        payload[key] = value;
    ui::data(payload, "status");
    ui::status_line(record.status);
    // An absent run time or one of 0 prints no elapsed line.
    if (record.run_time && *record.run_time != 0)
        ui::info("  Elapsed:  " + support::json::format_float(*record.run_time) + "s");
    if (!record.failure.empty())
        ui::error("  Failure:  " + record.failure);
}

void watch(cmd::Context& ctx) {
    const auto kernel_ref = ctx.opt_text("kernel_ref");
    const std::string folder = ctx.text("folder");
    const long long interval = ctx.integer("interval");
    const long long timeout = ctx.integer("timeout");
    const std::string on_timeout = ctx.text("on_timeout");
    const bool notify = ctx.flag("notify");

    const std::string ref = cli_runs::resolve_ref(kernel_ref, folder);
    ui::header("Watching  " + ref);
    // The timeout goes over as seconds in a double; poll_with_ticks raises an interval below
    // MIN_POLL_INTERVAL to that minimum.
    const cli_runs::WatchResult final =
        cli_runs::poll_with_ticks(ref, interval, static_cast<double>(timeout));
    ui::log_line("");
    // finalise returns only for a complete run; error, timeout and any other final state throw
    // ProcessExit, so the pull hint below is printed only after success.
    cli_runs::finalise(final, ref,
                       {.timeout = timeout,
                        .on_timeout = on_timeout,
                        .success_message = "Run complete!",
                        .notify = notify});
    ui::info("Pull:  " + std::string(identity::CLI_COMMAND) + " pull  (→ " +
             paths::kernel_output_dir(ref).string() + ")");
}

void pull(cmd::Context& ctx) {
    const auto kernel_ref = ctx.opt_text("kernel_ref");
    const std::string folder = ctx.text("folder");
    const auto output_dir = ctx.opt_text("output_dir");
    // Either of the two flags asks for the executed notebook.
    const bool pull_nb = ctx.flag("pull_nb") || ctx.flag("pull_nb_legacy");

    const std::string ref = cli_runs::resolve_ref(kernel_ref, folder);
    ui::header("Pull Output  ←  " + ref);
    const auto out_path = cli_runs::output_path(ref, output_dir);
    ui::info("Saving to:  " + out_path.string());
    // The guard lives to the end of the command because its kept() is handed to both downloads
    // below.
    cli_runs::ProjectGuard guard(out_path, ref);
    api::OutputPull pulled;
    {
        ui::Spinner spinner("Downloading output files…");
        pulled = api::pull_output(ref, out_path, guard.kept());
    }
    cli_runs::report_output_files(pulled.files, out_path,
                                  "No output files found.  Has the run completed?", "pull",
                                  Json{{"ref", ref}});
    cli_runs::report_refused(pulled.refused);
    // Without the notebook flag the command ends after reporting the output files.
    if (!pull_nb)
        return;
    api::NotebookPull executed;
    {
        ui::Spinner spinner("Downloading executed notebook…");
        // The executed notebook goes into a subfolder of the output path, beside the output files.
        executed = api::pull_notebook(ref, out_path / cli_runs::NOTEBOOK_FOLDER, guard.kept());
    }
    cli_runs::report_refused(executed.refused);
    ui::ok("Notebook →  " + executed.notebook.string());
}

}  // namespace tarrow::cli
