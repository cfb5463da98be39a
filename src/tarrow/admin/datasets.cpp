// The dataset commands that look at Kaggle and at local downloads: `dataset search`,
// `dataset list`, `dataset files`, `dataset pull` and `dataset remove`, with the folder
// size of the local listing and the guard that keeps `remove --files` off folders it must
// never delete.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/cmd.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "support/locks.h"
#include "support/text.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/ui/ui.h"

namespace tarrow {

namespace cli_admin::detail {

namespace {

// Whether `inner` is `outer` or lies below it (both absolute and normalised).
bool holds(const fs::path& outer, const fs::path& inner) {
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::string size_text(std::uintmax_t bytes) {
    static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    const char* name = UNITS[unit];
    if (value >= 1024) {
        value /= 1024;
        name = "TB";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, name);
    return buffer;
}

std::string dir_size(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& file : support::files::regular_files_below(folder))
        total += fs::file_size(file);  // a link counts with its target's size
    return size_text(total);
}

int page_limit(std::int64_t limit) {
    return static_cast<int>(std::clamp<std::int64_t>(limit, 1, MAX_LIMIT));
}

void require_dataset_ref(const std::string& ref) {
    if (api::split_dataset_ref(ref))
        return;
    ui::error("'" + ref + "' is not a valid dataset reference.");
    ui::info("Expected  owner/slug  (optionally  owner/slug/versions/N)");
    ui::dim("Find the ref with:  " + std::string(identity::CLI_COMMAND) +
            " dataset search <query>");
    throw support::ProcessExit(cli::EXIT_FAILED);
}

fs::path deletion_target(const fs::path& folder) {
    // Folding by name keeps "link/.." from meaning the parent of the link's target, and
    // without its trailing separator "link/" is the link itself rather than its target.
    fs::path path = fs::absolute(folder).lexically_normal();
    if (!path.has_filename())
        path = path.parent_path();
    if (path == path.root_path())
        return path;
    return support::files::resolve(path.parent_path()) / path.filename();
}

std::optional<std::string> deletion_refusal(const fs::path& folder) {
    const fs::path real = deletion_target(folder);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(real, ec)))
        return real.string() + " is a symbolic link; it is not followed.";

    struct Kept {
        std::optional<fs::path> path;
        const char* what;
    };
    auto located = [](auto where) -> std::optional<fs::path> {
        try {
            return support::files::resolve(where());
        } catch (const std::exception&) {
            return std::nullopt;  // a folder that cannot be found cannot be hit either
        }
    };
    const Kept kept[] = {
        {real.root_path(), "the root of the file system"},
        {located([] { return support::files::expand_user("~"); }), "your home folder"},
        {located([] { return identity::config_dir(); }), "the configuration folder"},
        {located([] { return identity::data_dir(); }), "the data folder"},
    };
    for (const auto& k : kept) {
        if (k.path && holds(real, *k.path))
            return real.string() + " is or holds " + k.what + ".";
    }
    return std::nullopt;
}

void record_or_warn(const fs::path& file, const std::string& unrecorded,
                    const std::function<void()>& record) {
    const auto warn = [&](const std::string& reason) {
        ui::warn("Not recorded in  " + file.string() + ":  " + unrecorded + "  (" + reason + ").");
    };
    try {
        record();
    } catch (const support::WriteError&) {
        throw;
    } catch (const support::LockWaitExpired& e) {
        // The own messages of these two end in "try again", which here would repeat the
        // remote work.
        warn("its lock file " + e.lock_file().string() +
             " was still held elsewhere when the wait ended");
    } catch (const paths::RefusedChange& e) {
        warn(e.problem());
    } catch (const std::exception& e) {
        warn(e.what());
    } catch (const support::Interrupted&) {
        warn("interrupted");
        throw;
    }
}

}  // namespace cli_admin::detail

namespace cli {

namespace {

namespace fs = std::filesystem;
using support::json::Json;

std::string command_word() {
    return std::string(identity::CLI_COMMAND);
}

const std::vector<std::string> DATASET_COLUMNS = {"Ref", "Title", "Size", "Last Updated"};

std::vector<ui::Row> dataset_rows(const std::vector<api::DatasetSummary>& found) {
    std::vector<ui::Row> rows;
    for (const auto& d : found)
        rows.push_back({d.ref, d.title, d.size, d.last_update});
    return rows;
}

void list_local() {
    ui::header("Locally Downloaded Datasets");
    const Json index = paths::list_datasets();
    if (index.empty()) {
        ui::warn("No datasets recorded locally.");
        ui::dim("Download one with:  " + command_word() + " dataset pull <owner/slug>");
        return;
    }
    std::vector<ui::Row> rows;
    std::vector<std::string> unmeasured;  // one line per folder whose size is not known
    for (const auto& [ref, record] : index.items()) {
        const std::string path = support::json::string_or(record, "path");
        std::error_code ec;
        const bool there = !path.empty() && fs::exists(path, ec);
        std::string size = "—";
        if (there) {
            // A folder that cannot be walked to its end (a member whose path is beyond the
            // system's limit) is still listed; its size is said to be unknown.
            try {
                size = cli_admin::detail::dir_size(path);
            } catch (const support::OsError& e) {
                size = "?";
                unmeasured.push_back(ref + ": " + std::strerror(e.code()));
            } catch (const fs::filesystem_error& e) {
                size = "?";
                unmeasured.push_back(ref + ": " + e.code().message());
            }
        }
        rows.push_back({ref, path, size, there ? "✓" : "✗ missing"});
    }
    ui::print_table(std::to_string(rows.size()) + " local dataset(s)",
                    {"Ref", "Local Path", "Size", "On Disk"}, rows);
    for (const std::string& line : unmeasured)
        ui::warn("Size not measured for " + line);
}

// The download folder of a pull: --dest resolved, else <datasets_dir>/<owner>/<rest of the
// ref>, which must stay inside the datasets folder once links are resolved.
fs::path pull_destination(const std::string& ref, const std::optional<std::string>& dest) {
    if (dest)
        return support::files::resolve(support::files::expand_user(*dest));
    const std::string text = support::text::strip(ref);
    const auto slash = text.find('/');
    const fs::path base = fs::absolute(paths::effective_datasets_dir()).lexically_normal();
    const fs::path path =
        (base / text.substr(0, slash) / text.substr(slash + 1)).lexically_normal();
    const fs::path real_base = support::files::resolve(base);
    const fs::path real = support::files::resolve(path);
    const fs::path rel = real.lexically_relative(real_base);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") {
        ui::error("Refusing to download  " + ref + "  to  " + real.string() +
                  "  — it lies outside the datasets folder  " + real_base.string());
        ui::info("Choose a folder with  --dest <path>");
        throw support::ProcessExit(EXIT_FAILED);
    }
    return path;
}

}  // namespace

void dataset_search(cmd::Context& ctx) {
    const std::string query = ctx.text("query");
    const auto limit = ctx.integer("limit");
    ui::header("Dataset Search: " + query);
    std::vector<api::DatasetSummary> found;
    {
        ui::Spinner spinner("Searching…");
        found = api::search_datasets(query, cli_admin::detail::page_limit(limit));
    }
    if (found.empty()) {
        ui::warn("No results found.");
        return;
    }
    ui::print_table(std::to_string(found.size()) + " result(s)", DATASET_COLUMNS,
                    dataset_rows(found));
    ui::dim("\nDownload with:  " + command_word() + " dataset pull <owner/slug>");
}

void dataset_list(cmd::Context& ctx) {
    if (ctx.flag("local")) {
        list_local();
        return;
    }
    ui::header("Your Kaggle Datasets");
    std::vector<api::DatasetSummary> found;
    {
        ui::Spinner spinner("Fetching…");
        found = api::list_my_datasets();
    }
    if (found.empty()) {
        ui::warn("No datasets found on your account.");
        return;
    }
    ui::print_table(std::to_string(found.size()) + " dataset(s)", DATASET_COLUMNS,
                    dataset_rows(found));
}

void dataset_files(cmd::Context& ctx) {
    const std::string ref = ctx.text("owner_slug");
    ui::header("Files in  " + ref);
    std::vector<api::DatasetFileEntry> files;
    {
        ui::Spinner spinner("Fetching file list…");
        files = api::dataset_files(ref);
    }
    if (files.empty()) {
        ui::warn("No files found (or dataset does not exist).");
        return;
    }
    std::vector<ui::Row> rows;
    for (const auto& f : files)
        rows.push_back({f.name, f.size});
    ui::print_table(std::to_string(files.size()) + " file(s)", {"Name", "Size"}, rows);
}

void dataset_pull(cmd::Context& ctx) {
    const std::string ref = ctx.text("owner_slug");
    std::optional<std::string> dest = ctx.opt_text("dest");
    if (dest && dest->empty())
        dest.reset();
    const bool unzip = !ctx.flag("no_unzip");

    ui::header("Download Dataset  ←  " + ref);
    cli_admin::detail::require_dataset_ref(ref);
    const fs::path dest_path = pull_destination(ref, dest);
    ui::info("Saving to:  " + dest_path.string());

    if (const auto record = paths::get_dataset_record(ref); record && !dest) {
        const std::string recorded = support::json::string_or(*record, "path");
        std::error_code ec;
        if (!recorded.empty() && fs::exists(recorded, ec)) {
            ui::warn("Already downloaded to  " + recorded);
            if (!cmd::confirm(ctx.io(), "  Re-download / update?", false)) {
                ui::info("Skipped.");
                return;
            }
        }
    }

    api::DatasetDownload download;
    {
        ui::Spinner spinner("Downloading " + ref + "…");
        download = api::download_dataset(ref, dest_path, unzip);
    }
    // The files are there whatever becomes of the index entry, so they are said first; and
    // the entry is written whatever becomes of the lines (a reader that went away), or
    // `dataset list --local` and `dataset remove` would not know the files.
    ui::HeldLines said;
    said.say([&] {
        ui::ok(std::to_string(download.files.size()) + " file(s) saved to  " + dest_path.string());
        constexpr std::size_t SHOWN = 10;
        for (std::size_t i = 0; i < download.files.size() && i < SHOWN; ++i)
            ui::dim("    " + cli_runs::display_name(download.files[i], dest_path));
        if (download.files.size() > SHOWN)
            ui::dim("    … and " + std::to_string(download.files.size() - SHOWN) + " more");
        cli_runs::report_refused(download.refused);
    });
    cli_admin::detail::record_or_warn(paths::detail::dataset_index(),
                                      "the download of  " + ref + "  to  " + dest_path.string(),
                                      [&] { paths::record_dataset(ref, dest_path.string()); });
    said.raise();
}

void dataset_remove(cmd::Context& ctx) {
    const std::string ref = ctx.text("owner_slug");
    const auto record = paths::get_dataset_record(ref);
    if (!record) {
        ui::warn("'" + ref + "' not found in local index.");
        return;
    }
    const std::string folder = support::json::string_or(*record, "path");
    std::error_code ec;
    ui::HeldLines said;
    if (ctx.flag("remove_files") && !folder.empty() && fs::exists(fs::symlink_status(folder, ec))) {
        // The index can be edited by hand: the folder it names is checked before anything is
        // asked, and the index entry stays when it is refused.
        const fs::path target = cli_admin::detail::deletion_target(folder);
        if (const auto refusal = cli_admin::detail::deletion_refusal(target)) {
            ui::error("Not deleting: " + *refusal);
            ui::info("The index entry is kept; run without  --files  to forget it only.");
            throw support::ProcessExit(EXIT_FAILED);
        }
        // The framework writes its question as given: the folder is made safe here.
        cmd::confirm(ctx.io(),
                     "Delete  " + support::text::sanitize_for_terminal(folder) + "  from disk?",
                     false, true);
        // The folder that was checked; links below it are removed, never followed.
        fs::remove_all(target);
        // The entry goes whatever becomes of this line: kept, it would name a folder that
        // is gone.
        said.say([&] { ui::ok("Deleted  " + folder); });
    }
    paths::remove_dataset_record(ref);
    said.raise();
    ui::ok("Removed  " + ref + "  from local index.");
}

}  // namespace cli
}  // namespace tarrow
