// Scenario documents: the JSON form of the fake service's state, read by `fake-kaggle` (the
// format is described at the top of main.cpp). Unknown keys are errors, so a misspelt key in a
// scenario never passes silently.
#include "fake_kaggle/fake_kaggle.h"

#include <set>
#include <stdexcept>

namespace fake_kaggle {

namespace {

[[noreturn]] void malformed(const std::string& where, const std::string& what) {
    throw std::runtime_error("scenario: " + where + ": " + what);
}

// Checks that `object` is an object with no keys outside `known`.
void expect_keys(const Json& object, const std::string& where, std::set<std::string> known) {
    if (!object.is_object())
        malformed(where, "expected an object");
    for (const auto& [key, value] : object.items()) {
        if (!known.count(key))
            malformed(where, "unknown key \"" + key + "\"");
    }
}

template <typename T>
void read(const Json& object, const char* key, T& target, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end())
        return;
    try {
        target = it->get<T>();
    } catch (const std::exception&) {
        malformed(where, std::string("wrong type for \"") + key + "\"");
    }
}

// A millisecond count into a duration.
void read_millis(const Json& object, const char* key, Millis& target, const std::string& where) {
    std::int64_t ms = target.count();
    read(object, key, ms, where);
    target = Millis(ms);
}

const Json& array_at(const Json& object, const char* key, const std::string& where) {
    static const Json EMPTY = Json::array();
    auto it = object.find(key);
    if (it == object.end())
        return EMPTY;
    if (!it->is_array())
        malformed(where, std::string("\"") + key + "\" must be a list");
    return *it;
}

ZipEntry read_zip_entry(const Json& j, const std::string& where) {
    expect_keys(j, where, {"name", "content", "symlink"});
    ZipEntry e;
    read(j, "name", e.name, where);
    read(j, "content", e.content, where);
    read(j, "symlink", e.symlink, where);
    return e;
}

StreamScript read_stream(const Json& j, const std::string& where) {
    expect_keys(j, where, {"mode", "after_events", "stall_limit_ms", "idle_cut_ms"});
    StreamScript script;
    std::string mode = "normal";
    read(j, "mode", mode, where);
    if (mode == "normal") {
        script.mode = StreamMode::Normal;
    } else if (mode == "stall") {
        script.mode = StreamMode::Stall;
    } else if (mode == "drop") {
        script.mode = StreamMode::Drop;
    } else if (mode == "unavailable") {
        script.mode = StreamMode::Unavailable;
    } else {
        malformed(where, "unknown stream mode \"" + mode + "\"");
    }
    read(j, "after_events", script.after_events, where);
    read_millis(j, "stall_limit_ms", script.stall_limit, where);
    read_millis(j, "idle_cut_ms", script.idle_cut, where);
    return script;
}

Kernel read_kernel(const Json& j, const std::string& where, std::optional<StreamScript>& stream) {
    expect_keys(j, where,
                {"ref",
                 "title",
                 "statuses",
                 "auto_advance",
                 "failure_message",
                 "log",
                 "outputs",
                 "notebook",
                 "notebook_source",
                 "language",
                 "kernel_type",
                 "is_private",
                 "enable_gpu",
                 "enable_tpu",
                 "enable_internet",
                 "machine_shape",
                 "last_run_time",
                 "version",
                 "id",
                 "session_id",
                 "push_answer",
                 "stream",
                 "executed_from_push",
                 "progress_from_push"});
    Kernel k;
    read(j, "ref", k.ref, where);
    if (k.ref.find('/') == std::string::npos)
        malformed(where, "\"ref\" must be owner/slug");
    read(j, "title", k.title, where);
    read(j, "statuses", k.statuses, where);
    read(j, "auto_advance", k.auto_advance, where);
    read(j, "failure_message", k.failure_message, where);
    for (const auto& e : array_at(j, "log", where)) {
        expect_keys(e, where + ".log", {"stream_name", "time", "data", "step"});
        LogEvent event;
        read(e, "stream_name", event.stream_name, where);
        read(e, "time", event.time, where);
        read(e, "data", event.data, where);
        read(e, "step", event.step, where);
        k.log.push_back(std::move(event));
    }
    for (const auto& f : array_at(j, "outputs", where)) {
        expect_keys(f, where + ".outputs", {"name", "content", "url"});
        File file;
        read(f, "name", file.name, where);
        read(f, "content", file.content, where);
        read(f, "url", file.url, where);
        k.outputs.push_back(std::move(file));
    }
    // The executed notebook, as a JSON document or as its text.
    if (auto it = j.find("notebook"); it != j.end())
        k.notebook_source = it->dump(1);
    read(j, "notebook_source", k.notebook_source, where);
    read(j, "language", k.language, where);
    read(j, "kernel_type", k.kernel_type, where);
    read(j, "is_private", k.is_private, where);
    read(j, "enable_gpu", k.enable_gpu, where);
    read(j, "enable_tpu", k.enable_tpu, where);
    read(j, "enable_internet", k.enable_internet, where);
    read(j, "machine_shape", k.machine_shape, where);
    read(j, "last_run_time", k.last_run_time, where);
    read(j, "version", k.version, where);
    read(j, "id", k.id, where);
    read(j, "session_id", k.session_id, where);
    if (auto it = j.find("push_answer"); it != j.end())
        k.push_answer = *it;
    if (auto it = j.find("stream"); it != j.end())
        stream = read_stream(*it, where + ".stream");
    read(j, "executed_from_push", k.executed_from_push, where);
    read(j, "progress_from_push", k.progress_from_push, where);
    return k;
}

Dataset read_dataset(const Json& j, const std::string& where) {
    expect_keys(j, where,
                {"ref", "title", "subtitle", "is_private", "version", "last_updated", "status",
                 "files", "extra_archive_entries", "archive_url"});
    Dataset d;
    read(j, "ref", d.ref, where);
    if (d.ref.find('/') == std::string::npos)
        malformed(where, "\"ref\" must be owner/slug");
    read(j, "title", d.title, where);
    read(j, "subtitle", d.subtitle, where);
    read(j, "is_private", d.is_private, where);
    read(j, "version", d.version, where);
    read(j, "last_updated", d.last_updated, where);
    read(j, "status", d.status, where);
    read(j, "archive_url", d.archive_url, where);
    for (const auto& f : array_at(j, "files", where)) {
        expect_keys(f, where + ".files", {"name", "content", "creation_date"});
        DatasetFile file;
        read(f, "name", file.name, where);
        read(f, "content", file.content, where);
        read(f, "creation_date", file.creation_date, where);
        d.files.push_back(std::move(file));
    }
    for (const auto& e : array_at(j, "extra_archive_entries", where)) {
        d.extra_archive_entries.push_back(read_zip_entry(e, where + ".extra_archive_entries"));
    }
    return d;
}

}  // namespace

void Service::load_scenario(const Json& scenario) {
    expect_keys(scenario, "top level", {"credentials", "kernels", "datasets", "quota"});
    if (auto it = scenario.find("credentials"); it != scenario.end()) {
        expect_keys(*it, "credentials", {"username", "key"});
        Credentials c;
        read(*it, "username", c.username, "credentials");
        read(*it, "key", c.key, "credentials");
        set_credentials(c);
    }
    int index = 0;
    for (const auto& k : array_at(scenario, "kernels", "top level")) {
        std::optional<StreamScript> stream;
        Kernel kernel = read_kernel(k, "kernels[" + std::to_string(index++) + "]", stream);
        auto ref = kernel.ref;
        add_kernel(std::move(kernel));
        if (stream)
            set_stream_script(ref, *stream);
    }
    index = 0;
    for (const auto& d : array_at(scenario, "datasets", "top level")) {
        add_dataset(read_dataset(d, "datasets[" + std::to_string(index++) + "]"));
    }
    if (auto it = scenario.find("quota"); it != scenario.end()) {
        if (!it->is_object())
            malformed("quota", "expected an object");
        set_quota(*it);
    }
}

}  // namespace fake_kaggle
