// Errors, credentials, the endpoint rule, and the helpers of Client built on its operations.
#include "kaggle/internal.h"

#include "support/files.h"
#include "support/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kaggle {

namespace {

// Builds the text the base error carries: status 404 with message "Not found" gives "HTTP 404: Not
// found", and an empty message leaves just "HTTP 404".
std::string api_error_text(int status, const std::string& message) {
    std::string text = "HTTP " + std::to_string(status);
    if (!message.empty())
        text += ": " + message;
    return text;
}

// A non-empty environment value.
std::optional<std::string> env_value(const char* name) {
    // An empty variable is treated as unset, so KAGGLE_USERNAME="" falls through to kaggle.json
    // rather than giving an empty user name.
    auto value = support::files::getenv_opt(name);
    if (value && !value->empty())
        return value;
    return std::nullopt;
}

// Takes host by value so it can be lowered in place. Accepts "localhost" in any case, a bracketed
// IPv6 loopback literal, or a dotted quad whose first part is 127. resolve_endpoint passes IPv6
// hosts with their brackets, as this expects.
bool is_loopback_host(std::string host) {
    host = support::text::to_lower(host);
    if (host == "localhost")
        return true;
    // An IPv6 literal in brackets: any spelling of ::1, nothing with a zone.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        std::string literal = host.substr(1, host.size() - 2);
        // inet_pton answers 1 only for a well-formed literal, so a zone suffix such as "%eth0"
        // fails the parse and the host counts as not loopback.
        return ::inet_pton(AF_INET6, literal.c_str(), &address) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&address);
    }
    // 127.0.0.0/8 in dotted-quad form.
    int parts = 0;
    std::size_t pos = 0;
    int first = -1;
    // Each pass takes the text up to the next '.' or the end. An empty part from a leading,
    // trailing or doubled dot refuses the host. For "127.0.0.1.", after "1" pos reaches the size,
    // the next part is empty, and the answer is false.
    while (pos <= host.size()) {
        std::size_t end = host.find('.', pos);
        if (end == std::string::npos)
            end = host.size();
        std::string part = host.substr(pos, end - pos);
        if (part.empty() || part.size() > 3)
            return false;
        for (char c : part)
            if (c < '0' || c > '9')
                return false;
        // stoi cannot throw here: the part is one to three ASCII digits, so it is at most 999, and
        // anything above 255 is refused.
        int value = std::stoi(part);
        if (value > 255)
            return false;
        if (parts == 0)
            first = value;
        ++parts;
        pos = end + 1;
        if (end == host.size())
            break;
    }
    return parts == 4 && first == 127;
}

}  // namespace

// The base is built before any member, so api_error_text reads message before it is moved into
// message_. what() carries "HTTP <status>: <text>", while message() keeps the service's text
// alone.
ApiError::ApiError(int status, std::string message, std::optional<std::chrono::seconds> retry_after)
    : support::Error(api_error_text(status, message)),
      status_(status),
      message_(std::move(message)),
      retry_after_(retry_after) {}

// ---- credentials ----

fs::path credentials_path() {
    // The directory is used as given, with no "~" expansion; only the ~/.kaggle default goes
    // through expand_user.
    if (auto dir = env_value("KAGGLE_CONFIG_DIR"))
        return fs::path(*dir) / "kaggle.json";
    return support::files::expand_user("~") / ".kaggle" / "kaggle.json";
}

// The environment wins only as a pair. With just one of KAGGLE_USERNAME and KAGGLE_KEY set, the
// file is read instead.
std::optional<Credentials> find_credentials() {
    auto username = env_value("KAGGLE_USERNAME");
    auto key = env_value("KAGGLE_KEY");
    if (username && key)
        return Credentials{*username, *key};

    fs::path path = credentials_path();
    std::string text;
    try {
        text = support::files::read_text(path);
    } catch (const support::OsError& e) {
        // Only a missing file means "no credentials", which lets load_credentials say where to put
        // one. Any other read failure, such as a permission error, is a ConfigError naming the
        // path.
        if (e.is_missing())
            return std::nullopt;
        throw ConfigError("Could not read " + path.string() + ": " + e.what());
    } catch (const support::files::NotRegularFile& e) {
        throw ConfigError(e.what());
    } catch (const support::Utf8Error&) {
        throw ConfigError(path.string() + " is not UTF-8 text");
    }
    Json doc;
    try {
        doc = support::json::parse_lenient(text);
    } catch (const support::JsonParseError& e) {
        throw ConfigError(path.string() + " is not valid JSON: " + e.what());
    }
    const Json* user = support::json::member(doc, "username");
    const Json* secret = support::json::member(doc, "key");
    // Both members must be JSON strings. A numeric key or a null username is refused, not
    // converted.
    if (!user || !user->is_string() || !secret || !secret->is_string())
        throw ConfigError(path.string() + " must hold the text members \"username\" and \"key\"");
    return Credentials{user->get<std::string>(), secret->get<std::string>()};
}

// With the default location the message names "kaggle.json" and the expanded ~/.kaggle folder,
// taken apart from the same credentials_path() the search used.
Credentials load_credentials() {
    if (auto found = find_credentials())
        return *found;
    fs::path path = credentials_path();
    throw ConfigError("Could not find " + path.filename().string() +
                      ". Make sure it's located in " + path.parent_path().string() +
                      ". Or use the environment method (KAGGLE_USERNAME and KAGGLE_KEY).");
}

// ---- endpoint ----

std::string resolve_endpoint(const std::optional<std::string>& override_url) {
    if (!override_url || override_url->empty())
        return std::string(DEFAULT_ENDPOINT);
    const std::string& url = *override_url;
    // refuse builds the error and its callers throw it. The URL is echoed only when it has no '@'
    // anywhere, so a refused URL that might hold user info is never shown.
    auto refuse = [&](const std::string& why) -> ConfigError {
        // A URL with user info may carry a secret: it is never quoted back.
        std::string shown = url.find('@') == std::string::npos ? " ('" + url + "')" : "";
        return ConfigError(std::string(ENDPOINT_ENV) + shown + " is refused: " + why);
    };
    std::string lower = support::text::to_lower(url);
    bool https = support::text::starts_with(lower, "https://");
    bool http = support::text::starts_with(lower, "http://");
    if (!https && !http)
        throw refuse("use an https:// URL, or http:// to a loopback address");
    std::size_t start = https ? 8 : 7;
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest = end == std::string::npos ? "" : url.substr(end);
    if (authority.find('@') != std::string::npos)
        throw refuse("credentials in the URL are not allowed");
    // rest begins at the first of "/?#", so any '?' or '#' in it means a query or fragment, even
    // one inside the path.
    if (rest.find_first_of("?#") != std::string::npos)
        throw refuse("a query or fragment is not allowed");
    // The authority is a host, then at most a ":" and a port number; anything after a
    // bracketed IPv6 literal but a port, or a second ":", is refused rather than guessed at.
    std::string host = authority;
    std::string port_part;
    // For a bracketed literal, port_part is whatever follows ']': "[::1]:8080" gives host "[::1]"
    // and ":8080". An unbracketed host splits at its first colon, so "a:1:2" leaves ":1:2", which
    // the digit check refuses.
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string::npos)
            throw refuse("malformed host");
        port_part = host.substr(close + 1);
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string::npos) {
        port_part = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty())
        throw refuse("no host");
    // The leading ':' check matters after a bracket, where "[::1]x" leaves "x". More than five
    // digits or any non-digit is refused.
    if (!port_part.empty()) {
        std::string digits = port_part.substr(1);
        if (port_part.front() != ':' || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            throw refuse("malformed host or port");
    }
    if (http && !is_loopback_host(host))
        throw refuse("http:// is only allowed to a loopback address (127.0.0.1, localhost, ::1)");
    std::string result = url.substr(0, start) + authority + rest;
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

// The variable is read on every call; an unset or empty value yields DEFAULT_ENDPOINT.
std::string endpoint_from_environment() {
    return resolve_endpoint(support::files::getenv_opt(ENDPOINT_ENV));
}

// ---- helpers over the operations ----

std::string Client::kernel_log(const std::string& kernel_ref) {
    // Asks for the first page only (empty token) and keeps just its log; the output files of that
    // page are discarded.
    return list_kernel_output(kernel_ref, "").log;
}

void Client::read_kernel_log(const std::string& kernel_ref,
                             const std::function<void(std::string_view)>& on_text) {
    // The default hands on the whole log at once. An empty log skips on_text entirely, which
    // matches the contract that an empty log hands on nothing.
    const std::string log = kernel_log(kernel_ref);
    if (!log.empty())
        on_text(log);
}

namespace {

// Both inputs are lowered before comparing. Scripts map by language with .py as the default. Any
// other type gives .Rmd when either the type or the language is rmarkdown, then .irnb for r,
// .ijlnb for julia, else .ipynb. For example, language "R" with type "Notebook" gives ".irnb".
std::string code_extension(const std::string& language_in, const std::string& type_in) {
    std::string language = support::text::to_lower(language_in);
    std::string type = support::text::to_lower(type_in);
    if (type == "script") {
        if (language == "r")
            return ".R";
        if (language == "julia")
            return ".jl";
        if (language == "sqlite")
            return ".sql";
        return ".py";
    }
    if (type == "rmarkdown" || language == "rmarkdown")
        return ".Rmd";
    if (language == "r")
        return ".irnb";
    if (language == "julia")
        return ".ijlnb";
    return ".ipynb";
}

Json string_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(item);
    return list;
}

}  // namespace

NotebookDownload Client::pull_kernel(const std::string& kernel_ref, const fs::path& dest,
                                     bool metadata, const KeptName& kept) {
    KernelBlob blob = get_kernel(kernel_ref);
    // No source is no notebook: an empty file would pass for one that ran and showed nothing.
    if (blob.source.empty())
        return {};
    // The slug is the text after the last '/'. With no '/', rfind gives npos and npos + 1 wraps to
    // 0, so the whole ref is used: "owner/my-nb" gives "my-nb".
    std::string slug = kernel_ref.substr(kernel_ref.rfind('/') + 1);
    detail::ConfinedName confined = detail::confine_name(slug);
    // The slug must come back from confine_name with no reason and as a single path component;
    // otherwise the ref is refused before anything is written.
    if (!confined.reason.empty() || confined.relative.has_parent_path())
        throw support::ValueError("Invalid kernel ref: " + kernel_ref);
    // The blob's own language and type take precedence; the metadata's values are used only when
    // the blob leaves them empty.
    std::string file_name =
        slug +
        code_extension(blob.language.empty() ? blob.metadata.language : blob.language,
                       blob.kernel_type.empty() ? blob.metadata.kernel_type : blob.kernel_type);
    // The files are written below the folder holding dest, so that dest is entered as the
    // folders of a download are: a link in its place is refused, never followed.
    fs::path full = fs::absolute(dest).lexically_normal();
    // A trailing separator leaves no filename after normalizing ("/a/out/"), so the parent
    // "/a/out" is taken as the destination itself. The file root is then "/a" and below is "out".
    // For "/", root is "/" and below is empty.
    if (!full.has_filename() && full.has_relative_path())
        full = full.parent_path();
    const fs::path root = full.has_relative_path() ? full.parent_path() : full;
    const fs::path below = full.has_relative_path() ? full.filename() : fs::path();
    support::files::make_dirs(root);
    NotebookDownload result;
    // A name the caller keeps is refused without touching the disk. Otherwise write_confined
    // reports a refusal text, empty on success, and write_all's errors name dest/name. The lambda
    // answers whether the file was written.
    const auto write = [&](const fs::path& name, const std::string& text) {
        const std::string refused = kept && kept(name)
                                        ? std::string(KEPT_FILE_REASON)
                                        : detail::write_confined(root, below / name, [&](int fd) {
                                              detail::write_all(fd, text, dest / name);
                                          });
        if (!refused.empty())
            result.refused.push_back({name.string(), refused});
        return refused.empty();
    };
    // notebook is set only when the write went through; a refused notebook shows up in refused
    // alone.
    if (write(file_name, blob.source))
        result.notebook = dest / file_name;
    if (metadata) {
        const KernelInfo& m = blob.metadata;
        Json doc = Json::object();
        // The metadata's ref is preferred, falling back to the requested ref, so "id" is always an
        // owner/slug text.
        doc["id"] = m.ref.empty() ? kernel_ref : m.ref;
        doc["id_no"] = m.id;
        doc["title"] = m.title;
        doc["code_file"] = file_name;
        doc["language"] = m.language;
        doc["kernel_type"] = m.kernel_type;
        doc["is_private"] = m.is_private;
        doc["enable_gpu"] = m.enable_gpu;
        doc["enable_tpu"] = m.enable_tpu;
        doc["enable_internet"] = m.enable_internet;
        // The keys written here are the ones request_fields reads back ("keywords",
        // "dataset_sources", ...), so a pulled folder can be pushed as it stands.
        doc["keywords"] = string_list(m.category_ids);
        doc["dataset_sources"] = string_list(m.dataset_data_sources);
        doc["kernel_sources"] = string_list(m.kernel_data_sources);
        doc["competition_sources"] = string_list(m.competition_data_sources);
        doc["model_sources"] = string_list(m.model_data_sources);
        // A later push of this folder keeps the kernel's image and machine.
        if (!m.docker_image.empty())
            doc["docker_image"] = m.docker_image;
        if (!m.machine_shape.empty())
            doc["machine_shape"] = m.machine_shape;
        // The metadata file's outcome goes only into refused; the result has no field naming it.
        write("kernel-metadata.json", support::json::dump_file(doc));
    }
    return result;
}

// ---- reading a project folder for a push ----

namespace {

// Absent or null gives the fallback. A boolean is taken as is, and the strings "true" and "false"
// are accepted in any case ("TRUE" works). A number such as 1, or any other string, throws.
bool metadata_bool(const Json& meta, const char* key, bool fallback) {
    const Json* value = support::json::member(meta, key);
    if (!value || value->is_null())
        return fallback;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_string()) {
        std::string text = support::text::to_lower(value->get<std::string>());
        if (text == "true")
            return true;
        if (text == "false")
            return false;
    }
    throw support::ValueError(std::string("Invalid boolean value for \"") + key +
                              "\" in kernel-metadata.json");
}

std::string metadata_text(const Json& meta, const char* key, const std::string& fallback = {}) {
    const Json* value = support::json::member(meta, key);
    if (!value || value->is_null())
        return fallback;
    if (value->is_string())
        return value->get<std::string>();
    throw support::ValueError(std::string("\"") + key + "\" in kernel-metadata.json must be text");
}

// Absent or null gives an empty list. One non-text item refuses the whole list rather than being
// skipped.
std::vector<std::string> metadata_list(const Json& meta, const char* key) {
    std::vector<std::string> items;
    const Json* value = support::json::member(meta, key);
    if (!value || value->is_null())
        return items;
    if (!value->is_array())
        throw support::ValueError(std::string("\"") + key +
                                  "\" in kernel-metadata.json must be a list");
    for (const Json& item : *value) {
        if (!item.is_string())
            throw support::ValueError(std::string("\"") + key +
                                      "\" in kernel-metadata.json must be a list of texts");
        items.push_back(item.get<std::string>());
    }
    return items;
}

// What Kaggle accepts in a project's kernel-metadata.json, spelled exactly.
constexpr std::string_view PUSH_LANGUAGES[] = {"python", "r", "rmarkdown"};
constexpr std::string_view PUSH_KERNEL_TYPES[] = {"script", "notebook"};
constexpr std::string_view PINNING_TYPES[] = {"original", "latest"};

// The comparison is exact and case-sensitive: "Python" is not in PUSH_LANGUAGES and is refused.
template <std::size_t N>
bool one_of(const std::string& value, const std::string_view (&allowed)[N]) {
    return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

// Produces "python, r, rmarkdown" for PUSH_LANGUAGES, used in the refusal messages.
template <std::size_t N>
std::string joined(const std::string_view (&allowed)[N]) {
    std::string out;
    for (std::string_view item : allowed)
        out += (out.empty() ? "" : ", ") + std::string(item);
    return out;
}

// The kernel's number ("id_no"): a whole number or its digits as text; 0 when absent.
std::int64_t metadata_id_no(const Json& meta) {
    // Absent or null means 0, which request_fields reads as "no id_no".
    const Json* value = support::json::member(meta, "id_no");
    if (!value || value->is_null())
        return 0;
    // Any negative result is refused, and a boolean is refused whatever it parses to.
    std::int64_t id = detail::parse_int64(*value, -1);
    if (id < 0 || value->is_boolean())
        throw support::ValueError("\"id_no\" in kernel-metadata.json must be a whole number");
    return id;
}

// "owner/slug/3" and "owner/slug/versions/3" name one version of a kernel; a push makes a
// new version, so an id may not name one.
bool carries_version(const std::string& id) {
    // Looks only past the second '/'. "owner/slug/3" and "owner/slug/versions/3" carry a version.
    // "owner/slug", "owner/slug/v3" and "owner/slug/versions/" do not, the last because nothing
    // follows "versions/".
    const auto first = id.find('/');
    if (first == std::string::npos)
        return false;
    const auto second = id.find('/', first + 1);
    if (second == std::string::npos)
        return false;
    std::string rest = id.substr(second + 1);
    if (rest.rfind("versions/", 0) == 0)
        rest = rest.substr(9);
    return !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
}

// "\r\n" and a lone "\r" become "\n".
std::string lf_line_ends(const std::string& text) {
    // A single pass where a "\r\n" pair is consumed as one line end: "a\r\nb\rc" becomes
    // "a\nb\nc".
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        }
    }
    return out;
}

// The request's fields from the metadata alone (no code file read or looked for), with every
// refusal of build_save_request that the metadata alone decides; `code_file` is set to its
// name. Checked in the order Kaggle's own client checks them.
SaveKernelRequest request_fields(const Json& meta, std::string& code_file) {
    // Each check throws on the first failure, so the caller sees only the earliest problem in this
    // order.
    if (!meta.is_object())
        throw support::ValueError("kernel-metadata.json must hold a JSON object");

    SaveKernelRequest request;
    request.new_title = metadata_text(meta, "title");
    // The title is optional, but when given it is counted in decoded characters, not bytes: "Café"
    // is four characters and refused even though it is five bytes.
    if (!request.new_title.empty() && support::text::decode(request.new_title).size() < 5)
        throw support::ValueError("Title must be at least five characters");
    code_file = metadata_text(meta, "code_file");
    if (code_file.empty())
        throw support::ValueError("A source file must be specified in the metadata");
    request.slug = metadata_text(meta, "id");
    request.id = metadata_id_no(meta);
    // Either the slug or a nonzero id_no is enough; only the absence of both is refused.
    if (request.slug.empty() && request.id == 0)
        throw support::ValueError("ID or slug must be specified in the metadata");
    if (carries_version(request.slug))
        throw support::ValueError("Kernel metadata 'id' (slug) cannot contain a version");
    request.language = metadata_text(meta, "language");
    if (!one_of(request.language, PUSH_LANGUAGES))
        throw support::ValueError(
            "A valid language must be specified in the metadata. Valid options are " +
            joined(PUSH_LANGUAGES));
    request.kernel_type = metadata_text(meta, "kernel_type");
    if (!one_of(request.kernel_type, PUSH_KERNEL_TYPES))
        throw support::ValueError(
            "A valid kernel type must be specified in the metadata. Valid options are " +
            joined(PUSH_KERNEL_TYPES));
    // Kaggle runs an R Markdown notebook as an R one.
    if (request.kernel_type == "notebook" && request.language == "rmarkdown")
        request.language = "r";
    // The pinning is checked only when the member is present and not null. A present empty string
    // is refused, because "" is not in PINNING_TYPES.
    request.docker_image_pinning_type = metadata_text(meta, "docker_image_pinning_type");
    if (const Json* pinning = support::json::member(meta, "docker_image_pinning_type");
        pinning && !pinning->is_null() && !one_of(request.docker_image_pinning_type, PINNING_TYPES))
        throw support::ValueError("If specified, the docker_image_pinning_type must be one of " +
                                  joined(PINNING_TYPES));
    // The defaults mirror SaveKernelRequest's: private and with internet unless the metadata says
    // otherwise; no GPU or TPU.
    request.is_private = metadata_bool(meta, "is_private", true);
    request.enable_gpu = metadata_bool(meta, "enable_gpu", false);
    request.enable_tpu = metadata_bool(meta, "enable_tpu", false);
    request.enable_internet = metadata_bool(meta, "enable_internet", true);
    request.dataset_data_sources = metadata_list(meta, "dataset_sources");
    request.competition_data_sources = metadata_list(meta, "competition_sources");
    request.kernel_data_sources = metadata_list(meta, "kernel_sources");
    request.model_data_sources = metadata_list(meta, "model_sources");
    request.category_ids = metadata_list(meta, "keywords");
    request.docker_image = metadata_text(meta, "docker_image");
    request.machine_shape = metadata_text(meta, "machine_shape");
    return request;
}

}  // namespace

// Runs every metadata check and discards the request; only the throw matters.
void check_save_metadata(const Json& metadata) {
    std::string code_file;
    request_fields(metadata, code_file);
}

SaveKernelRequest build_save_request(const fs::path& folder, const Json& meta) {
    // Everything the metadata decides is refused before anything is read or sent.
    std::string code_file;
    // All metadata refusals happen here, before the code file is looked up on disk.
    SaveKernelRequest request = request_fields(meta, code_file);
    const fs::path code_path = folder / code_file;
    std::error_code ec;
    // The error_code form keeps a stat failure from throwing, so a missing path and an unreadable
    // one both become this ValueError. The check follows a symbolic link to its target.
    if (!fs::is_regular_file(code_path, ec))
        throw support::ValueError("Source file not found: " + code_path.string());

    // Read as text, line ends made "\n" whatever the editor wrote, as Kaggle's client reads it.
    std::string body = lf_line_ends(support::files::read_text(code_path));
    // Only notebooks are reshaped; a script body goes as read, with its line ends made "\n".
    if (request.kernel_type == "notebook") {
        Json notebook;
        try {
            notebook = support::json::parse_lenient(body);
        } catch (const support::JsonParseError& e) {
            throw support::JsonParseError(code_path.string() + " is not a notebook: " + e.what());
        }
        // Cells are touched only when the document is an object whose "cells" is an array; any
        // other shape is re-serialized unchanged.
        if (Json* cells =
                notebook.is_object() && notebook.contains("cells") ? &notebook["cells"] : nullptr;
            cells && cells->is_array()) {
            for (Json& cell : *cells) {
                if (!cell.is_object())
                    continue;
                // Outputs are emptied only in cells whose cell_type is "code"; other cells keep
                // any outputs they carry.
                if (cell.contains("outputs") && cell.value("cell_type", Json()) == "code")
                    cell["outputs"] = Json::array();
                // A source list is joined with nothing between pieces, and non-text pieces are
                // dropped: ["a\n", 3, "b"] becomes "a\nb".
                if (cell.contains("source") && cell["source"].is_array()) {
                    std::string joined;
                    for (const Json& piece : cell["source"])
                        if (piece.is_string())
                            joined += piece.get<std::string>();
                    cell["source"] = joined;
                }
            }
        }
        // The notebook is serialized again, so the pushed text follows dump_line's formatting, not
        // the file's.
        body = support::json::dump_line(notebook);
    }
    request.text = std::move(body);
    return request;
}

}  // namespace kaggle
