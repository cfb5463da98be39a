// The dataset commands that tie datasets to projects and local folders: `dataset upload`,
// `dataset attach`, `dataset detach`, `dataset sources` and `dataset uploads`.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/cmd.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli {

namespace {

namespace fs = std::filesystem;
using support::json::Json;

constexpr std::string_view MOUNT_ROOT = "/kaggle/input/";

std::string command_word() {
    return std::string(identity::CLI_COMMAND);
}

fs::path resolved(const std::string& typed) {
    return support::files::resolve(support::files::expand_user(typed));
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Asks Kaggle whether the dataset exists. Not found ends the command with the hints that
// help find or upload it; a probe that got no usable answer ends it with the failure
// alone, since the dataset may well exist.
void verify_on_kaggle(const std::string& ref) {
    bool found = false;
    try {
        ui::Spinner spinner("Verifying " + ref + " on Kaggle…");
        found = api::dataset_exists(ref);
    } catch (const std::exception& failure) {
        ui::error("Could not check  " + ref + "  on Kaggle: " + failure.what());
        throw support::ProcessExit(EXIT_FAILED);
    }
    if (found)
        return;
    ui::error("Dataset  " + ref + "  not found on Kaggle, or not visible to your account.");
    ui::info("Search for it:      " + command_word() + " dataset search <query>");
    ui::info("Upload it first:    " + command_word() + " dataset upload <path>");
    ui::dim("Attach it anyway:   " + command_word() + " dataset attach " + ref + " --no-verify");
    throw support::ProcessExit(EXIT_FAILED);
}

}  // namespace

void dataset_upload(cmd::Context& ctx) {
    const fs::path folder = resolved(ctx.text("path"));
    const std::optional<std::string> name = ctx.opt_text("name");
    const std::optional<std::string> title = ctx.opt_text("title");
    bool update = ctx.flag("update");
    std::string slug =
        api::hyphen_slug(name && !name->empty() ? *name : folder.filename().string());

    // Only the folder's own files travel; a folder holding none is refused before anything
    // is asked or created.
    const api::UploadContents contents = api::upload_contents(folder);
    if (contents.files.empty()) {
        ui::error("Nothing to upload in  " + folder.string() +
                  "  — only the files directly inside it are uploaded.");
        for (const auto& r : contents.refused)
            ui::warn("Not uploaded: " + r.name + " (" + r.reason + ")");
        ui::info("Move the files up into the folder, or upload a sub-folder on its own.");
        throw support::ProcessExit(EXIT_FAILED);
    }

    if (const auto previous = paths::find_upload_by_path(folder.string()); previous && !update) {
        const auto& [previous_ref, record] = *previous;
        ui::warn("This folder was already uploaded as  " + previous_ref);
        if (!cmd::confirm(ctx.io(), "  Upload again as a new version?", false)) {
            ui::info("Skipped.  Use  " + command_word() + " dataset attach " + previous_ref +
                     "  to attach it to a kernel.");
            return;
        }
        update = true;
        slug = support::json::string_or(record, "slug", slug);
    }

    ui::header("Upload Dataset  →  Kaggle (private)");
    ui::info("Local path:  " + folder.string());
    ui::info("Slug:        " + slug);
    ui::info(std::string("Mode:        ") + (update ? "new version" : "new dataset"));
    ui::log_line("");

    // A refused upload ends the command here (the adapter's message, status 1): nothing is
    // recorded, and the folder was never written to.
    api::DatasetUpload uploaded;
    {
        ui::Spinner spinner("Uploading to Kaggle…");
        uploaded = api::upload_local_dataset(folder, slug, title, update);
    }
    // The dataset exists on Kaggle whatever becomes of the index entry, so it is said first;
    // and the entry is written whatever becomes of the lines (a reader that went away), or the
    // next upload of the folder would make another new dataset.
    ui::HeldLines said;
    said.say([&] {
        for (const auto& r : uploaded.refused)
            ui::warn("Not uploaded: " + r.name + " (" + r.reason + ")");
        ui::ok("Uploaded →  " + uploaded.ref);
        ui::dim("Inside your kernel:  " + std::string(MOUNT_ROOT) + slug + "/");
        ui::info("Attach to a kernel with:  " + command_word() + " dataset attach " + uploaded.ref +
                 " --dir <folder>");
    });
    cli_admin::detail::record_or_warn(
        paths::detail::local_uploads_index(),
        "the upload of  " + folder.string() + "  as  " + uploaded.ref,
        [&] { paths::record_local_upload(uploaded.ref, folder.string(), slug); });
    said.raise();
}

void dataset_attach(cmd::Context& ctx) {
    const std::string ref = ctx.text("dataset_ref");
    const fs::path folder = resolved(ctx.text("folder"));
    cli_runs::require_project(folder);
    cli_admin::detail::require_dataset_ref(ref);
    if (ctx.flag("no_verify"))
        ui::dim("Skipping the Kaggle existence check (--no-verify).");
    else
        verify_on_kaggle(ref);

    api::add_dataset_to_kernel(folder, ref);
    ui::ok("Attached  " + ref + "  to  " + folder.filename().string());
    ui::dim("Inside the kernel:  " + std::string(MOUNT_ROOT) + api::dataset_mount_slug(ref) + "/");
    ui::info("All attached datasets: " + joined(api::list_kernel_datasets(folder)));
}

void dataset_detach(cmd::Context& ctx) {
    const std::string ref = ctx.text("dataset_ref");
    const fs::path folder = resolved(ctx.text("folder"));
    cli_runs::require_project(folder);
    if (api::remove_dataset_from_kernel(folder, ref))
        ui::ok("Detached  " + ref + "  from  " + folder.filename().string());
    else
        ui::warn(ref + "  was not attached to  " + folder.filename().string());
}

void dataset_sources(cmd::Context& ctx) {
    const fs::path folder = resolved(ctx.text("folder"));
    const std::vector<std::string> attached = api::list_kernel_datasets(folder);
    if (attached.empty()) {
        ui::info("No datasets attached.  Use  '" + command_word() +
                 " dataset attach <ref>'  to add one.");
        return;
    }
    ui::header("Attached Datasets  —  " + folder.filename().string());
    for (const auto& entry : attached) {
        std::string note;
        if (const auto upload = paths::get_local_upload(entry))
            note = "  ← " + support::json::string_or(*upload, "local_path");
        ui::info("  " + entry + "  →  " + std::string(MOUNT_ROOT) + api::dataset_mount_slug(entry) +
                 "/" + note);
    }
}

void dataset_uploads(cmd::Context&) {
    const Json index = paths::list_local_uploads();
    if (index.empty()) {
        ui::info("No local uploads recorded.  Use  '" + command_word() +
                 " dataset upload <path>'.");
        return;
    }
    ui::header("Local Dataset Uploads");
    std::vector<ui::Row> rows;
    for (const auto& [ref, record] : index.items()) {
        const std::string path = support::json::string_or(record, "local_path");
        std::error_code ec;
        const bool there = !path.empty() && fs::exists(path, ec);  // a dangling link: missing
        rows.push_back({ref, path, there ? "✓" : "✗ missing"});
    }
    ui::print_table(std::to_string(rows.size()) + " upload(s)",
                    {"Kaggle ref", "Local path", "On disk"}, rows);
    ui::dim("Re-upload with:  " + command_word() + " dataset upload <path> --update");
}

}  // namespace tarrow::cli
