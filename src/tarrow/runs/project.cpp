// The commands that set up and send a project: `init` scaffolds or merges one, `push`
// sends it as a new kernel version without waiting, and `convert` turns a script into a
// notebook of code cells.
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "cmd/cmd.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/paths.h"
#include "tarrow/state/runtime.h"
#include "tarrow/state/session.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs {

namespace {

namespace json = support::json;

const std::string CLI(identity::CLI_COMMAND);

// The kernelspec every notebook written here carries.
Json python_kernelspec() {
    Json spec = Json::object();
    spec["display_name"] = "Python 3";
    spec["language"] = "python";
    spec["name"] = "python3";
    return spec;
}

Json code_cell(const std::vector<std::string>& source) {
    Json cell = Json::object();
    cell["cell_type"] = "code";
    cell["execution_count"] = nullptr;
    cell["metadata"] = Json::object();
    cell["outputs"] = Json::array();
    cell["source"] = Json::array();
    for (const auto& line : source)
        cell["source"].push_back(line);
    return cell;
}

Json notebook_document(const Json& language_info, Json cells) {
    Json doc = Json::object();
    doc["nbformat"] = 4;
    doc["nbformat_minor"] = 5;
    doc["metadata"] = Json::object();
    doc["metadata"]["kernelspec"] = python_kernelspec();
    doc["metadata"]["language_info"] = language_info;
    doc["cells"] = std::move(cells);
    return doc;
}

// The notebook `init` writes into a new project.
Json blank_notebook() {
    Json cells = Json::array();
    cells.push_back(code_cell({"# " + std::string(identity::APP_NAME) + " scaffold\n",
                               "import os, sys\n", "print('Python:', sys.version)\n",
                               "print('GPU available:', os.path.exists('/dev/nvidia0'))\n"}));
    return notebook_document({{"name", "python"}, {"version", "3.10.0"}}, std::move(cells));
}

bool exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A metadata value as the summary shows it: text as it is, "—" for none.
std::string shown(const Json* value) {
    if (!value || value->is_null())
        return "—";
    return value->is_string() ? value->get<std::string>() : json::dump_line(*value);
}

// A source list's entries joined with ", "; empty text for an empty or absent value.
std::string joined_entries(const Json* value) {
    if (!value || !runtime::is_on(*value))
        return {};
    if (!value->is_array())
        return shown(value);
    std::string out;
    for (const auto& entry : *value)
        out += (out.empty() ? "" : ", ") + shown(&entry);
    return out;
}

// A summary label: the key and a colon, padded to the summary's column (never cut).
std::string label(std::string_view key) {
    std::string text = std::string(key) + ":";
    if (text.size() < 18)
        text.resize(18, ' ');
    return text;
}

std::string enabled(bool on) {
    return on ? "✓ enabled" : "✗ disabled";
}

bool flag_of(const Json& metadata, const char* key, bool absent) {
    const Json* value = metadata.is_object() ? json::member(metadata, key) : nullptr;
    return value ? runtime::is_on(*value) : absent;
}

// Whether the parameter's value was given rather than taken from its declared default.
bool arg_given(const cmd::Context& ctx, std::string_view name) {
    const auto source = ctx.source(name);
    return source && *source != cmd::ParamSource::Default;
}

// The Kaggle user name for a new metadata file: the cached one, else the signed-in
// client's, else asked for (a sign-in that fails is not reported: the prompt replaces it).
std::string kaggle_username(const cmd::Context& ctx) {
    if (auto cached = session::get_username(); cached && !cached->empty())
        return *cached;
    try {
        if (auto name = api::whoami().username; name && !name->empty())
            return *name;
    } catch (const support::ProcessExit&) {
    }
    return cmd::prompt(ctx.io(), "  Kaggle username (needed for metadata)").as_text();
}

Json read_json_file(const fs::path& path) {
    return json::parse_strict(support::files::read_regular(path));
}

// The metadata of a project as the project commands need it: a message and status 1 when
// it is not valid JSON.
Json project_metadata(const fs::path& folder, const fs::path& metadata_path) {
    try {
        Json metadata = read_json_file(metadata_path);
        if (metadata.is_object())
            return metadata;
    } catch (const support::JsonParseError& e) {
        ui::error("kernel-metadata.json in " + folder.string() + " is not valid JSON: " + e.what());
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    ui::error("kernel-metadata.json in " + folder.string() + " does not hold a JSON object.");
    throw support::ProcessExit(cli::EXIT_FAILED);
}

// Whether `path` (resolved) lies inside the resolved `folder`, below it.
bool inside_folder(const fs::path& folder, const fs::path& path) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Puts back a notebook that a run killed between the tracker's injection and its restore
// left in the pushed form, so that form is never pushed as the user's own.
void recover_project_notebook(const fs::path& folder, const Json& metadata) {
    const std::string code_file = json::string_or(metadata, "code_file");
    if (code_file.empty() || fs::path(code_file).is_absolute())
        return;
    if (!inside_folder(folder, support::files::resolve(folder / code_file)))
        return;  // not the project's own file: the push itself refuses it
    notebook::recover_interrupted(folder / code_file);
}

// The lines of a merge's receipt: the fields the merge left as they were.
std::vector<std::string> preserved_summary(const Json& before, std::optional<bool> gpu,
                                           std::optional<bool> internet, bool notebook_given) {
    auto member = [&](const char* key) -> const Json* {
        return before.is_object() ? json::member(before, key) : nullptr;
    };
    std::vector<std::string> lines;
    lines.push_back(label("id") + shown(member("id")));
    lines.push_back(label("title") + shown(member("title")));
    if (!notebook_given)
        lines.push_back(label("code_file") + shown(member("code_file")));
    for (const char* key :
         {"dataset_sources", "competition_sources", "kernel_sources", "model_sources"}) {
        if (std::string entries = joined_entries(member(key)); !entries.empty())
            lines.push_back(label(key) + entries);
    }
    if (const Json* shape = member("machine_shape"); shape && runtime::is_on(*shape))
        lines.push_back(label("machine_shape") + shown(shape));
    if (flag_of(before, "enable_tpu", false))
        lines.push_back(label("enable_tpu") + "true");
    if (!gpu)
        lines.push_back(label("enable_gpu") +
                        (flag_of(before, "enable_gpu", false) ? "true" : "false"));
    if (!internet)
        lines.push_back(label("enable_internet") +
                        (flag_of(before, "enable_internet", true) ? "true" : "false"));
    return lines;
}

// Kaggle's shortest title, in characters.
constexpr std::size_t MIN_TITLE_CHARS = 5;

// The notebook argument of `init` as "code_file" holds it: relative to the project folder.
// Refuses, before anything is written, a name that would make a project that `execute` or
// Kaggle turns down later: one with nothing before its suffix (a hidden project with no
// slug), one that lies outside the folder, and, when the metadata is to be created, one
// whose stem (the new title) is shorter than Kaggle accepts.
std::string init_code_file(const fs::path& folder, const std::string& notebook,
                           bool creates_metadata) {
    const std::string stem = api::notebook_stem(notebook);
    if (stem.empty() || stem.front() == '.') {
        ui::error("The notebook name '" + notebook +
                  "' has no name before its suffix to call the project by.");
        ui::info("Name it like  my-analysis.ipynb");
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    const fs::path path = support::files::resolve(folder / notebook);
    if (!inside_folder(folder, path)) {
        ui::error("The notebook " + path.string() + " lies outside the project folder " +
                  folder.string() + ", where Kaggle's client would not find it.");
        ui::info("Name it inside the folder, or choose the folder with  --dir");
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    if (creates_metadata && support::text::decode(stem).size() < MIN_TITLE_CHARS) {
        ui::error("The title '" + stem +
                  "', taken from the notebook's name, is shorter than the five characters "
                  "Kaggle requires; a push would be refused.");
        ui::info("Name the notebook like  " + stem + "-notebook.ipynb");
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    return path.lexically_relative(folder).string();
}

// The folder name of a new project: the notebook's stem in slug form.
std::string notebook_slug(const std::string& notebook) {
    return api::hyphen_slug(api::notebook_stem(notebook));
}

// The code cells of a script: one per block between empty lines, each line ending in LF.
std::vector<std::vector<std::string>> script_cells(std::string_view script) {
    // Line ends as LF only; then every empty line ends a block.
    std::string text;
    text.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < script.size() && script[i + 1] == '\n')
                ++i;
        } else {
            text.push_back(script[i]);
        }
    }
    std::vector<std::vector<std::string>> cells;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find("\n\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string block =
            support::text::strip(std::string_view(text).substr(start, end - start));
        if (!block.empty()) {
            std::vector<std::string> lines = support::text::split_lines(block);
            for (auto& line : lines)
                line += "\n";
            cells.push_back(std::move(lines));
        }
        start = end + 2;
    }
    return cells;
}

std::string script_notebook_text(std::string_view script) {
    Json cells = Json::array();
    for (const auto& source : script_cells(script))
        cells.push_back(code_cell(source));
    return json::dump_file(notebook_document({{"name", "python"}}, std::move(cells)));
}

}  // namespace
}  // namespace tarrow::cli_runs

namespace tarrow::cli {

using cli_runs::Json;
namespace fs = std::filesystem;

void init(cmd::Context& ctx) {
    const std::string notebook = ctx.text("notebook");
    const std::optional<bool> gpu = ctx.tristate("gpu");
    const std::optional<bool> internet = ctx.tristate("internet");
    const auto typed_folder = ctx.opt_text("folder");
    const bool force = ctx.flag("force");
    const bool notebook_given = cli_runs::arg_given(ctx, "notebook");

    ui::header("Initialise Kaggle Notebook");
    const fs::path folder = typed_folder && !typed_folder->empty()
                                ? cli_runs::resolved_folder(*typed_folder)
                                : support::files::resolve(paths::effective_notebooks_dir() /
                                                          cli_runs::notebook_slug(notebook));
    const fs::path metadata_path = folder / std::string(api::KERNEL_METADATA_FILE);
    const bool merge = cli_runs::exists(metadata_path) && !force;
    const std::string code_file = cli_runs::init_code_file(folder, notebook, !merge);
    // Handed back before anything else is written, so the caller knows the folder even
    // when a later step fails.
    if (auto* hand_back = ctx.object<HandBack>())
        (*hand_back)["project"] = folder.string();

    // Everything the command needs is read and checked before anything is written: a refused
    // init leaves no folder, notebook or metadata behind.
    cli_runs::refuse_link_out(folder, api::KERNEL_METADATA_FILE);
    Json before;
    std::string kernel_ref;
    std::string username;
    if (merge) {
        try {
            before = cli_runs::read_json_file(metadata_path);
        } catch (const support::JsonParseError& e) {
            ui::error("kernel-metadata.json in " + folder.string() +
                      " is not valid JSON: " + e.what());
            ui::info("Regenerate it with:  " + cli_runs::CLI + " init --force");
            throw support::ProcessExit(EXIT_FAILED);
        }
        if (!before.is_object()) {
            ui::error("kernel-metadata.json in " + folder.string() +
                      " does not hold a JSON object.");
            ui::info("Regenerate it with:  " + cli_runs::CLI + " init --force");
            throw support::ProcessExit(EXIT_FAILED);
        }
        kernel_ref = support::json::string_or(before, "id");  // a merge never changes it
    } else {
        username = cli_runs::kaggle_username(ctx);
        kernel_ref = username + "/" + cli_runs::notebook_slug(code_file);  // as the file gets it
    }
    const fs::path outputs = paths::kernel_output_dir(kernel_ref);
    // Something other than a file under the notebook's name (a FIFO, a folder) is no
    // notebook to use, and a FIFO is never opened: refused before anything is made.
    const fs::path notebook_path = folder / code_file;
    if (struct stat st{}; ::stat(notebook_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        ui::error("The notebook is not a regular file: " + notebook_path.string());
        ui::info("Name another notebook, or move that one out of the way.");
        throw support::ProcessExit(EXIT_FAILED);
    }

    // Once the folder is made, the project is made whole whatever becomes of the lines that
    // say so (a reader that went away): a notebook without its metadata is a project that
    // neither init's refusals nor execute would leave behind.
    support::files::make_dirs(folder);
    ui::HeldLines said;
    said.say([&] { ui::info("Notebook folder:  " + folder.string()); });
    if (cli_runs::exists(notebook_path)) {
        said.say([&] { ui::info("Using existing notebook: " + notebook_path.string()); });
    } else {
        support::files::write_atomic(notebook_path,
                                     support::json::dump_file(cli_runs::blank_notebook()));
        said.say([&] { ui::ok("Created notebook:  " + notebook_path.string()); });
    }

    Json metadata;
    if (merge) {
        api::update_kernel_metadata(
            folder,
            {.code_file = notebook_given ? std::optional<std::string>(code_file) : std::nullopt,
             .gpu = gpu,
             .internet = internet});
        metadata = cli_runs::read_json_file(metadata_path);
        said.raise();
        ui::ok("Updated metadata:  " + metadata_path.string());
        ui::info("Merged into the existing project — these were kept as they were:");
        for (const auto& line : cli_runs::preserved_summary(before, gpu, internet, notebook_given))
            ui::dim("    " + line);
        ui::dim("  (start over with:  " + cli_runs::CLI + " init --force)");
    } else {
        if (cli_runs::exists(metadata_path))
            said.say([] { ui::warn("--force: regenerating kernel-metadata.json from scratch."); });
        api::init_kernel_metadata(folder, code_file, username, gpu.value_or(false),
                                  internet.value_or(true));
        metadata = cli_runs::read_json_file(metadata_path);
        said.raise();
        ui::ok("Created metadata:  " + metadata_path.string());
    }

    if (kernel_ref.empty())
        ui::warn("kernel-metadata.json has no 'id' — pushes will fail until it does.");
    ui::info("GPU:      " + cli_runs::enabled(cli_runs::flag_of(metadata, "enable_gpu", false)));
    ui::info("Internet: " +
             cli_runs::enabled(cli_runs::flag_of(metadata, "enable_internet", true)));
    ui::info("Outputs → " + outputs.string());
    if (!kernel_ref.empty())
        ui::dim("  (override: " + cli_runs::CLI + " paths set output_dir <path> --kernel " +
                kernel_ref + ")");
    ui::info("");
    ui::info("Next steps:");
    ui::dim("  1. Edit  " + notebook_path.string());
    ui::dim("  2. Run:  " + cli_runs::CLI + " execute --dir \"" + folder.string() + "\"");
}

void push(cmd::Context& ctx) {
    const std::string typed_folder = ctx.text("folder");
    const bool gpu = ctx.flag("gpu");
    const bool no_gpu = ctx.flag("no_gpu");

    ui::header("Push Notebook → Kaggle");
    const fs::path folder = cli_runs::resolved_folder(typed_folder);
    const fs::path metadata_path = cli_runs::require_project(folder);
    // The project's lock is held to the end of the push: a change of the metadata made at the
    // same moment (an attach, a runtime change) is not lost, and the recovery of the notebook
    // never takes the tracker of a run of this project that is pushing now for one a killed
    // run left behind.
    const auto lock = runtime::lock_project(folder);
    Json metadata = cli_runs::project_metadata(folder, metadata_path);
    const std::string kernel_ref = support::json::string_or(metadata, "id");
    if (kernel_ref.empty()) {
        ui::error("kernel-metadata.json in " + folder.string() + " has no \"id\".");
        ui::info("Set it to  username/notebook-slug  or regenerate it with:  " + cli_runs::CLI +
                 " init --force");
        throw support::ProcessExit(EXIT_FAILED);
    }
    try {
        api::check_kernel_ref(kernel_ref);
    } catch (const api::InvalidRefError& e) {
        ui::error(std::string(e.what()) + " in " + metadata_path.string());
        throw support::ProcessExit(EXIT_FAILED);
    }
    // Written only once the id is known to be one the push takes.
    if (gpu || no_gpu) {
        metadata["enable_gpu"] = gpu && !no_gpu;
        support::files::write_atomic(metadata_path, api::kernel_metadata_text(metadata));
    }
    const bool gpu_on = cli_runs::flag_of(metadata, "enable_gpu", false);
    ui::info("Kernel:  " + kernel_ref);
    ui::info(std::string("GPU:     ") + (gpu_on ? "✓" : "✗"));

    cli_runs::recover_project_notebook(folder, metadata);
    {
        ui::Spinner spinner("Pushing " + folder.filename().string() + "…");
        api::push_kernel(folder);
    }
    ui::data(Json{{"ref", kernel_ref}, {"gpu", gpu_on}}, "push");
    ui::ok("Pushed — Kaggle is queuing:  " + kernel_ref);
    ui::info("Watch:  " + cli_runs::CLI + " watch");
    ui::info("Pull:   " + cli_runs::CLI + " pull");
}

void convert(cmd::Context& ctx) {
    const fs::path source = ctx.text("script");
    const auto out = ctx.opt_text("out");
    fs::path dest = source;
    if (out && !out->empty())
        dest = *out;
    else
        dest.replace_extension(".ipynb");

    // Writing the notebook over its own source would destroy the script.
    std::error_code ec;
    if (support::files::resolve(dest) == support::files::resolve(source) ||
        (cli_runs::exists(dest) && fs::equivalent(source, dest, ec))) {
        ui::error("The notebook would replace its own source: " + source.string());
        ui::info("Name another file with  --out <notebook.ipynb>");
        throw support::ProcessExit(EXIT_FAILED);
    }

    // Only a file is replaced: a device node, FIFO or folder at the target stays what it is
    // (the atomic replace would swap a device node for a file, as root too).
    if (struct stat st{}; ::stat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        ui::error("Not replacing " + dest.string() + ": it is not a regular file.");
        ui::info("Name another file with  --out <notebook.ipynb>");
        throw support::ProcessExit(EXIT_FAILED);
    }

    std::string text;
    try {
        // A FIFO given as the script would keep the read waiting: it is refused unread.
        text = support::files::read_regular(source);
        support::text::require_utf8(text);
    } catch (const std::exception& e) {
        ui::error("Cannot read " + source.string() + ": " + e.what());
        throw support::ProcessExit(EXIT_FAILED);
    }
    try {
        support::files::write_atomic(dest, cli_runs::script_notebook_text(text));
    } catch (const support::OsError& e) {
        ui::error("Cannot write " + dest.string() + ": " + e.what());
        throw support::ProcessExit(EXIT_FAILED);
    }
    ui::ok("Converted  " + source.filename().string() + "  →  " + dest.string());
}

}  // namespace tarrow::cli
