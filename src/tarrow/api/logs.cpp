// Run logs: the live stream with its resume count, the one-shot log, the progress poll.
#include "tarrow/api/api.h"

#include "tarrow/state/identity.h"

#include "kaggle/client.h"

#include "support/files.h"
#include "support/text.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::api {

namespace {

// The readable text of one event's "data": text as it is; true, a non-zero number and a
// non-empty list or object in their JSON form; nothing for false, zero, empty and null.
void append_data(const Json& data, const std::function<void(std::string_view)>& on_text) {
    if (data.is_string()) {
        on_text(data.get_ref<const std::string&>());
    } else if (data.is_boolean()) {
        if (data.get<bool>())
            on_text("true");
    } else if (data.is_number()) {
        if (data.get<double>() != 0)
            on_text(support::json::dump_line(data));
    } else if ((data.is_array() || data.is_object()) && !data.empty()) {
        on_text(support::json::dump_line(data));
    }
}

// Reads a log answer's JSON array of events without building it: with `on_text` unset it
// only checks that every element is an object and that one of them has "data"; with it,
// it hands on each element's data (the last one, when a key repeats) as the element ends.
// Only a "data" value is ever built, one at a time.
class EventReader : public nlohmann::json_sax<Json> {
  public:
    explicit EventReader(const std::function<void(std::string_view)>* on_text)
        : on_text_(on_text) {}

    bool any_data = false;

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool b) override { return value(Json(b)); }
    bool number_integer(number_integer_t n) override { return value(Json(n)); }
    bool number_unsigned(number_unsigned_t n) override { return value(Json(n)); }
    bool number_float(number_float_t n, const string_t&) override { return value(Json(n)); }
    bool string(string_t& s) override { return value(Json(std::move(s))); }
    bool binary(binary_t&) override { return false; }
    bool key(string_t& k) override {
        if (depth_ == 2) {
            in_data_ = k == LOG_TEXT_KEY;
            any_data = any_data || in_data_;
        } else if (building()) {
            keys_.push_back(std::move(k));
        }
        return true;
    }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Whether the value being read lies inside an element's "data".
    bool building() const { return on_text_ && in_data_ && depth_ >= 2; }

    bool value(Json v) {
        if (depth_ <= 1)
            return depth_ == 1 ? false : true;  // an element that is not an object
        if (!building())
            return true;
        if (depth_ == 2) {
            data_ = std::move(v);
            has_data_ = true;
            return true;
        }
        place(std::move(v));
        return true;
    }

    void place(Json v) {
        Json& parent = *stack_.back();
        if (parent.is_object()) {
            parent[keys_.back()] = std::move(v);
            keys_.pop_back();
        } else {
            parent.push_back(std::move(v));
        }
    }

    bool open(Json container) {
        ++depth_;
        if (depth_ > support::json::MAX_DEPTH)
            return false;
        if (depth_ == 1)
            return container.is_array();
        if (depth_ == 2) {
            if (!container.is_object())
                return false;
            in_data_ = false;
            has_data_ = false;
            return true;
        }
        if (!building())
            return true;
        if (depth_ == 3) {
            data_ = std::move(container);
            has_data_ = true;
            stack_.push_back(&data_);
        } else {
            Json& parent = *stack_.back();
            Json* child;
            if (parent.is_object()) {
                child = &(parent[keys_.back()] = std::move(container));
                keys_.pop_back();
            } else {
                parent.push_back(std::move(container));
                child = &parent.back();
            }
            stack_.push_back(child);
        }
        return true;
    }

    bool close() {
        if (depth_ >= 3 && building())
            stack_.pop_back();
        if (depth_ == 2) {
            if (on_text_ && has_data_)
                append_data(data_, *on_text_);
            data_ = Json();
            has_data_ = false;
            in_data_ = false;
        }
        --depth_;
        return true;
    }

    const std::function<void(std::string_view)>* on_text_;
    int depth_ = 0;
    bool in_data_ = false;  // the current element's key is "data"
    bool has_data_ = false;
    Json data_;
    std::vector<Json*> stack_;
    std::vector<std::string> keys_;
};

bool read_events(std::string_view blob, EventReader& reader) {
    try {
        return Json::sax_parse(blob.begin(), blob.end(), &reader);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

namespace detail {

void for_each_log_text(std::string_view blob,
                       const std::function<void(std::string_view)>& on_text) {
    // A log that is not an array of events, each an object, one at least with "data", is
    // shown as it came. The first pass proves that before anything is handed on.
    EventReader check(nullptr);
    if (!support::text::starts_with(support::text::lstrip(blob), "[") ||
        !support::text::is_valid_utf8(blob) || !read_events(blob, check) || !check.any_data) {
        if (!blob.empty())
            on_text(blob);
        return;
    }
    EventReader reader(&on_text);
    read_events(blob, reader);
}

std::string readable_log(std::string_view blob) {
    std::string out;
    for_each_log_text(blob, [&out](std::string_view text) { out += text; });
    return out;
}

}  // namespace detail

int stream_logs(const std::string& kernel_ref,
                const std::function<void(const std::string&)>& on_line, int seen_count,
                const std::function<bool()>& should_stop, int* reached) {
    detail::check_kernel_ref(kernel_ref);
    // The running count belongs to the call, not to one pass: after a refusal the second
    // pass skips whatever the first one already handed on.
    int count = seen_count;
    if (reached)
        *reached = count;
    const kaggle::StopCondition stop = should_stop ? kaggle::StopCondition(should_stop)
                                                   : kaggle::StopCondition([] { return false; });
    detail::with_api([&](kaggle::Client& client) {
        const int skip = count;
        int number = 0;
        client.stream_kernel_log(
            kernel_ref,
            [&](const kaggle::LogEvent& event) {
                const int index = number++;
                if (index < skip)
                    return;  // replayed: delivered by an earlier call or pass
                count = index + 1;
                if (reached)
                    *reached = count;
                if (event.data)
                    on_line(*event.data);
            },
            stop);
    });
    return count;
}

void read_logs(const std::string& kernel_ref,
               const std::function<void(std::string_view)>& on_text) {
    detail::check_kernel_ref(kernel_ref);
    std::string blob;
    detail::with_api([&](kaggle::Client& client) { blob = client.kernel_log(kernel_ref); });
    detail::for_each_log_text(blob, on_text);
}

std::string fetch_logs(const std::string& kernel_ref) {
    std::string text;
    read_logs(kernel_ref, [&text](std::string_view piece) { text += piece; });
    return text;
}

std::optional<Json> try_poll_progress(const std::string& kernel_ref, const fs::path& temp_dir) {
    try {
        detail::check_kernel_ref(kernel_ref);
        detail::with_api(
            [&](kaggle::Client& client) { client.download_kernel_output(kernel_ref, temp_dir); });
        const fs::path progress = temp_dir / identity::PROGRESS_FILE;
        std::error_code ec;
        if (!fs::exists(progress, ec))
            return std::nullopt;
        const Json record = support::json::parse_file(progress);
        if (!record.is_object())
            return std::nullopt;
        if (const Json* cells = support::json::member(record, "cells"))
            return *cells;
        return Json::array();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarrow::api
