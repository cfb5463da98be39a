// Run outputs and the executed notebook.
//
// The file list is an answer about the run, not a listing of the folder: it comes from what
// the download wrote (every file fetched afresh, so a stale file of an earlier pull is never
// reported as this run's) and, should the download report nothing, from the files that
// appeared during the call.
#include "tarrow/api/api.h"

#include "kaggle/client.h"

#include "support/files.h"

#include <algorithm>
#include <set>

namespace tarrow::api {

namespace {

// The resolved paths of every regular file under root; empty on an unexpected error.
std::set<std::string> snapshot_files(const fs::path& root) {
    std::set<std::string> files;
    try {
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec);
        if (ec)
            return {};
        for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                return {};
            if (it->is_regular_file(ec))
                files.insert(support::files::resolve(it->path()).string());
        }
        if (ec)
            return {};
    } catch (const std::exception&) {
        return {};
    }
    return files;
}

}  // namespace

OutputPull pull_output(const std::string& kernel_ref, const fs::path& dest, const KeptFile& kept) {
    check_kernel_ref(kernel_ref);
    support::files::make_dirs(dest);
    const auto before = snapshot_files(dest);

    // The client knows names below the folder it writes into, not paths.
    kaggle::KeptName kept_name;
    if (kept)
        kept_name = [&](const fs::path& relative) { return kept(dest / relative); };
    kaggle::DownloadResult download;
    detail::with_api([&](kaggle::Client& client) {
        download = client.download_kernel_output(kernel_ref, dest, kept_name);
    });

    // The log is the file the client says it wrote the log to, and only that one: an output
    // of the run may carry the log's usual name. Only when the client reported nothing is the
    // usual name all there is to go by.
    std::vector<fs::path> entries = download.written;
    fs::path log_file;
    if (entries.empty()) {
        for (const auto& path : snapshot_files(dest)) {
            if (!before.count(path))
                entries.emplace_back(path);
        }
        log_file = download.log.value_or(dest / (kernel_slug(kernel_ref) + ".log"));
    } else if (download.log) {
        log_file = *download.log;
    }
    if (!log_file.empty())
        log_file = support::files::resolve(log_file);

    // The client names each file as dest joined with the service's name, and writes below
    // dest without following a link: the folder is resolved once, not the whole path again
    // for every file, and the file is looked at below it (its whole path may be longer than
    // the system takes in one piece). Any other entry (a relative one is relative to the
    // working folder, like dest itself) is resolved whole.
    fs::path real_dest;
    try {
        real_dest = support::files::resolve(dest);
    } catch (const std::exception&) {
    }
    std::set<std::string> taken;
    for (const auto& entry : entries) {
        const fs::path below = entry.lexically_relative(dest);
        fs::path path;
        bool regular = false;
        if (!real_dest.empty() && !below.empty() && *below.begin() != ".." && below != ".") {
            path = real_dest / below;
            regular = support::files::is_regular_below(real_dest, below);
        } else {
            try {
                path = support::files::resolve(entry);
            } catch (const std::exception&) {
                continue;
            }
            std::error_code ec;
            regular = fs::is_regular_file(path, ec);
        }
        if (path == log_file || !regular)
            continue;
        taken.insert(path.string());
    }
    return OutputPull{{taken.begin(), taken.end()}, detail::refused_names(download.refused)};
}

NotebookPull pull_notebook(const std::string& kernel_ref, const fs::path& dest,
                           const KeptFile& kept) {
    check_kernel_ref(kernel_ref);
    kaggle::KeptName kept_name;
    if (kept)
        kept_name = [&](const fs::path& relative) { return kept(dest / relative); };
    kaggle::NotebookDownload download;
    detail::with_api([&](kaggle::Client& client) {
        download = client.pull_kernel(kernel_ref, dest, true, kept_name);
    });
    NotebookPull pulled{dest, {}};
    for (const auto& refusal : download.refused)
        pulled.refused.push_back({(dest.filename() / refusal.name).string(), refusal.reason});
    // No notebook came: a notebook an earlier pull left in the folder is not this run's.
    if (!download.notebook)
        return pulled;
    // The file this pull wrote, rather than whichever notebook the folder lists first (an
    // earlier pull may have left another one there).
    std::error_code ec;
    if (download.notebook->extension() == ".ipynb" && fs::is_regular_file(*download.notebook, ec)) {
        pulled.notebook = *download.notebook;
        return pulled;
    }
    for (const auto& entry : fs::directory_iterator(dest, ec)) {
        if (entry.path().extension() == ".ipynb") {
            pulled.notebook = entry.path();
            break;
        }
    }
    return pulled;
}

}  // namespace tarrow::api
