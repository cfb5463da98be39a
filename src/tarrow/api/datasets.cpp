// Datasets: refs, listings and search, file lists, download and upload.
#include "tarrow/api/api.h"

#include "tarrow/state/identity.h"

#include "kaggle/client.h"

#include "support/files.h"
#include "support/text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tarrow::api {

namespace {

// The service's own page size for dataset listings, and the most pages one walk reads.
constexpr std::size_t SERVICE_PAGE = 20;
constexpr int MAX_LIST_PAGES = 50;
// The most file-list pages one call reads (501 requests at most).
constexpr int MAX_FILE_PAGES = 500;

// Walks integer pages (the search answers carry no next-page token) until page_size rows
// are held, a short or empty page arrives, or MAX_LIST_PAGES pages were read.
std::vector<kaggle::DatasetInfo> dataset_page(kaggle::Client& client, int page_size, bool mine,
                                              const std::string& search) {
    std::vector<kaggle::DatasetInfo> rows;
    const std::size_t wanted = page_size > 0 ? static_cast<std::size_t>(page_size) : 0;
    int page = 1;
    while (rows.size() < wanted) {
        kaggle::ListDatasetsRequest request;
        request.mine = mine;
        request.search = search;
        request.page = page;
        auto batch = client.list_datasets(request).datasets;
        if (batch.empty())
            break;
        const bool short_page = batch.size() < SERVICE_PAGE;
        rows.insert(rows.end(), std::make_move_iterator(batch.begin()),
                    std::make_move_iterator(batch.end()));
        if (short_page)
            break;
        if (++page > MAX_LIST_PAGES)
            break;
    }
    if (rows.size() > wanted)
        rows.resize(wanted);
    return rows;
}

// "2026-05-01T08:00:00.123Z" as "2026-05-01 08:00:00"; other texts unchanged; "—" for none.
std::string last_update_text(const std::string& iso) {
    if (iso.empty())
        return "—";
    const bool iso_shape = iso.size() >= 19 && iso[4] == '-' && iso[7] == '-' && iso[10] == 'T' &&
                           iso[13] == ':' && iso[16] == ':';
    if (!iso_shape)
        return iso;
    return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

DatasetSummary fmt_dataset(const kaggle::DatasetInfo& d) {
    return {d.ref, d.title, detail::fmt_size(static_cast<double>(d.total_bytes)),
            last_update_text(d.last_updated)};
}

// The message of a dataset Kaggle does not know (or does not show this account), naming the
// ref as typed and, for a version, the version.
std::string not_found_message(const std::string& ref) {
    std::string what = "dataset  " + ref;
    if (const auto parsed = split_dataset_ref(ref); parsed && parsed->version)
        what = "dataset  " + parsed->owner + "/" + parsed->slug + "  (version " + *parsed->version +
               ")";
    return "❌  Kaggle found no " + what + ", or it is not visible to your account.\n    " +
           "Find the ref with:  " + std::string(identity::CLI_COMMAND) + " dataset search <query>";
}

// Runs a request about one dataset: the service's "not found" becomes the message above (a
// process exit), every other failure keeps its own error.
template <class Request>
auto about_dataset(const std::string& ref, Request request) {
    try {
        return request();
    } catch (const kaggle::ApiError& refused) {
        if (refused.status() == 404)
            throw support::ProcessExit(not_found_message(ref));
        throw;
    }
}

// The folders make_dirs(dest) would create: dest and its missing parents, deepest first.
std::vector<fs::path> missing_folders(const fs::path& dest) {
    std::vector<fs::path> missing;
    for (fs::path p = dest; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec)) || p == p.parent_path())
            break;
        missing.push_back(p);
    }
    return missing;
}

// "    " before every line of a service text.
std::string indented(const std::string& text) {
    std::string out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    return out;
}

}  // namespace

std::string hyphen_slug(std::string_view name) {
    std::string out = support::text::to_lower(name);
    std::replace(out.begin(), out.end(), ' ', '-');
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

namespace detail {

std::vector<Refused> refused_names(const std::vector<kaggle::Refusal>& from) {
    std::vector<Refused> out;
    for (const auto& r : from)
        out.push_back({r.name, r.reason});
    return out;
}

std::string fmt_size(double n) {
    static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    char buffer[64];
    for (const char* unit : UNITS) {
        if (n < 1024) {
            std::snprintf(buffer, sizeof buffer, "%.1f %s", n, unit);
            return buffer;
        }
        n /= 1024;
    }
    std::snprintf(buffer, sizeof buffer, "%.1f PB", n);
    return buffer;
}

}  // namespace detail

std::optional<DatasetRef> split_dataset_ref(std::string_view ref) {
    return kaggle::parse_dataset_ref(support::text::strip(ref));
}

std::string dataset_mount_slug(std::string_view ref) {
    if (auto parsed = split_dataset_ref(ref))
        return parsed->slug;
    std::string_view text = ref;
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    const auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::vector<DatasetSummary> search_datasets(const std::string& query, int page_size) {
    auto client = get_api();
    std::vector<DatasetSummary> out;
    for (const auto& d : dataset_page(*client, page_size, false, query))
        out.push_back(fmt_dataset(d));
    return out;
}

std::vector<DatasetSummary> list_my_datasets(int page_size) {
    auto client = get_api();
    std::vector<DatasetSummary> out;
    for (const auto& d : dataset_page(*client, page_size, true, ""))
        out.push_back(fmt_dataset(d));
    return out;
}

std::vector<DatasetFileEntry> dataset_files(const std::string& owner_slug) {
    auto client = get_api();
    std::vector<DatasetFileEntry> entries;
    std::string token;
    int pages = 0;
    while (true) {
        const auto page = about_dataset(
            owner_slug, [&] { return client->list_dataset_files(owner_slug, token); });
        if (!page.error_message.empty()) {
            throw support::ProcessExit("❌  Kaggle could not list files for " + owner_slug +
                                       ":\n    " + page.error_message);
        }
        for (const auto& f : page.files) {
            entries.push_back({f.name, detail::fmt_size(static_cast<double>(f.total_bytes))});
        }
        token = page.next_page_token;
        ++pages;
        if (token.empty() || page.files.empty() || pages > MAX_FILE_PAGES)
            break;
    }
    return entries;
}

bool dataset_exists(const std::string& ref) {
    const auto parsed = split_dataset_ref(ref);
    // The version is dropped: any version answers the question.
    const std::string probe = parsed ? parsed->owner + "/" + parsed->slug : ref;
    auto client = get_api();  // a failed sign-in is its own failure, never "false"
    try {
        client->dataset_status(probe);
        return true;
    } catch (const kaggle::ApiError& refused) {
        // Only the service saying it has no such dataset for this account is an answer;
        // an outage, a refused key or a rate limit keeps its own error.
        if (refused.status() == 404 || refused.status() == 403)
            return false;
        throw;
    }
}

DatasetDownload download_dataset(const std::string& owner_slug, const fs::path& dest, bool unzip) {
    const std::vector<fs::path> created = missing_folders(dest);
    support::files::make_dirs(dest);
    kaggle::DownloadResult result;
    try {
        auto client = get_api();
        // The client extracts with member-name checks (no absolute names, "..", links) and a
        // cap on the bytes written; it prints no progress.
        result = about_dataset(owner_slug,
                               [&] { return client->download_dataset(owner_slug, dest, unzip); });
    } catch (...) {
        // A pull that fetched nothing leaves none of the folders it made (rmdir keeps any
        // that something was written to).
        for (const auto& folder : created)
            if (::rmdir(folder.c_str()) != 0)
                break;
        throw;
    }

    // The folder is the user's: what may not be read in it is passed over.
    std::vector<fs::path> relative;
    for (const auto& path : support::files::regular_files_below(dest))
        relative.push_back(path.lexically_relative(dest));
    std::sort(relative.begin(), relative.end());  // part by part, not as one text
    DatasetDownload out;
    for (const auto& rel : relative)
        out.files.push_back((dest / rel).string());
    out.refused = detail::refused_names(result.refused);
    return out;
}

UploadContents upload_contents(const fs::path& local_path) {
    const kaggle::UploadSelection selection = kaggle::upload_selection(local_path);
    UploadContents out;
    for (const auto& file : selection.files)
        out.files.push_back(file.name);
    out.refused = detail::refused_names(selection.refused);
    return out;
}

DatasetUpload upload_local_dataset(const fs::path& local_path, const std::string& slug,
                                   const std::optional<std::string>& title, bool update,
                                   const std::optional<std::string>& version_note) {
    auto client = get_api();
    const std::string username = client->username();
    const std::string cleaned = hyphen_slug(slug);
    const std::string ref = username + "/" + cleaned;
    // The metadata travels in the create request: nothing is written into the user's folder.
    kaggle::CreateDatasetAnswer answer;
    try {
        if (update) {
            kaggle::NewDatasetVersion request;
            request.folder = local_path;
            request.owner_slug = username;
            request.dataset_slug = cleaned;
            request.version_notes = version_note.value_or(default_version_note());
            request.delete_old_versions = false;
            try {
                answer = client->create_dataset_version(request);
            } catch (const kaggle::ApiError& refused) {
                // A version of a dataset Kaggle does not have: say so, and how to create it.
                if (refused.status() == 404)
                    throw support::ProcessExit(
                        "❌  Kaggle found no dataset  " + ref + "  to add a new version to, or " +
                        "it is not visible to your account.\n    Upload it as a new dataset:  " +
                        std::string(identity::CLI_COMMAND) + " dataset upload  without  --update");
                throw;
            }
        } else {
            kaggle::NewDataset request;
            request.folder = local_path;
            request.owner_slug = username;
            request.slug = cleaned;
            request.title = title && !title->empty() ? *title : cleaned;
            request.license_name = "other";
            request.is_private = true;
            answer = client->create_dataset(request);
        }
    } catch (const kaggle::CreateRefused& refused) {
        // Only the create answer's own refusal is worded here: a failed upload, a refused key
        // or a rate limit keeps its own error.
        const std::string reason = support::text::strip(refused.message());
        throw support::ProcessExit("❌  Kaggle rejected the upload.\n" +
                                   indented(reason.empty() ? refused.what() : reason));
    }
    return DatasetUpload{ref, detail::refused_names(answer.skipped)};
}

std::string default_version_note() {
    return "Updated via " + std::string(identity::APP_NAME);
}

Json DatasetSummary::to_json() const {
    Json out = Json::object();
    out["ref"] = ref;
    out["title"] = title;
    out["size"] = size;
    out["last_update"] = last_update;
    return out;
}

Json DatasetFileEntry::to_json() const {
    Json out = Json::object();
    out["name"] = name;
    out["size"] = size;
    return out;
}

}  // namespace tarrow::api
