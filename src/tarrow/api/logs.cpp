// Run logs: the live stream with its resume count, the one-shot log, the progress poll.
#include "tarrow/api/api.h"

#include "tarrow/state/identity.h"

#include "kaggle/client.h"

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

#include <cmath>
#include <cstdlib>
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

// Whether the text's first character after blanks is "[" (looked at where it stands: the
// log may be large).
bool starts_array(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const support::text::Char c = support::text::char_at(text, pos);
        if (!c.valid || !support::text::is_space(c.code_point))
            return c.valid && c.code_point == '[';
        pos += c.bytes.size();
    }
    return false;
}

// Reads a log answer's JSON array of events (strict JSON, as valid UTF-8 already) without
// building it: with `on_text` unset it only checks that the text is such an array, every
// element an object, and notes whether one of them has "data"; with it, it hands on each
// element's data (the last one, when a key repeats) as the element ends. Only the current
// element's data is ever held. A general parser would build every string of every event;
// this one copies nothing but the data texts.
class EventScanner {
  public:
    EventScanner(std::string_view text, const std::function<void(std::string_view)>* on_text)
        : s_(text), on_text_(on_text) {}

    bool any_data = false;

    // The text is exactly one event (an object), its data handed on when asked.
    bool run_element() { return element() && p_ == s_.size(); }

    bool run() {
        blanks();
        if (!take('['))
            return false;
        blanks();
        if (!take(']')) {
            for (;;) {
                if (!element())
                    return false;
                blanks();
                if (take(']'))
                    break;
                if (!take(','))
                    return false;
                blanks();
            }
        }
        blanks();
        return p_ == s_.size();
    }

  private:
    bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
    bool take(char c) {
        if (!at(c))
            return false;
        ++p_;
        return true;
    }
    void blanks() {
        while (p_ < s_.size() &&
               (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t'))
            ++p_;
    }

    // One event: an object whose "data" member is noted and, when asked, handed on.
    bool element() {
        if (!take('{'))
            return false;
        bool has_data = false;
        bool data_is_text = false;
        std::size_t data_begin = 0, data_end = 0;
        blanks();
        if (!take('}')) {
            for (;;) {
                if (!string(&key_))
                    return false;
                blanks();
                if (!take(':'))
                    return false;
                blanks();
                const bool is_data = key_ == LOG_TEXT_KEY;
                if (is_data && at('"')) {
                    if (!string(emitting() ? &text_ : nullptr))
                        return false;
                    data_is_text = true;
                    has_data = true;
                } else {
                    const std::size_t begin = p_;
                    if (!value(3))
                        return false;
                    if (is_data) {
                        has_data = true;
                        data_is_text = false;
                        data_begin = begin;
                        data_end = p_;
                    }
                }
                blanks();
                if (take('}'))
                    break;
                if (!take(','))
                    return false;
                blanks();
            }
        }
        any_data = any_data || has_data;
        if (emitting() && has_data) {
            if (data_is_text)
                (*on_text_)(text_);
            else
                append_data(Json::parse(s_.substr(data_begin, data_end - data_begin)),
                            *on_text_);
        }
        return true;
    }

    bool emitting() const { return on_text_ != nullptr; }

    // Any value at nesting level `depth` (the top-level array is level 1).
    bool value(int depth) {
        if (p_ >= s_.size())
            return false;
        const char c = s_[p_];
        if (c == '"')
            return string(nullptr);
        if (c == '{' || c == '[')
            return container(depth);
        if (c == 't')
            return word("true");
        if (c == 'f')
            return word("false");
        if (c == 'n')
            return word("null");
        return number();
    }

    bool container(int depth) {
        if (depth > support::json::MAX_DEPTH)
            return false;
        const bool object = s_[p_] == '{';
        const char close = object ? '}' : ']';
        ++p_;
        blanks();
        if (take(close))
            return true;
        for (;;) {
            if (object) {
                if (!string(nullptr))
                    return false;
                blanks();
                if (!take(':'))
                    return false;
                blanks();
            }
            if (!value(depth + 1))
                return false;
            blanks();
            if (take(close))
                return true;
            if (!take(','))
                return false;
            blanks();
        }
    }

    bool word(std::string_view w) {
        if (s_.substr(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    bool digits() {
        const std::size_t from = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9')
            ++p_;
        return p_ > from;
    }

    bool number() {
        const std::size_t begin = p_;
        take('-');
        if (take('0')) {
        } else if (p_ < s_.size() && s_[p_] >= '1' && s_[p_] <= '9') {
            digits();
        } else {
            return false;
        }
        bool exponent = false;
        if (take('.') && !digits())
            return false;
        if (at('e') || at('E')) {
            ++p_;
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
            exponent = true;
        }
        // A number too large for a double is an error to a JSON parser too.
        if (exponent || p_ - begin > 300) {
            const std::string copy(s_.substr(begin, p_ - begin));
            return std::isfinite(std::strtod(copy.c_str(), nullptr));
        }
        return true;
    }

    // A string at p_ (which holds '"'), decoded into `out` when given.
    bool string(std::string* out) {
        if (!take('"'))
            return false;
        if (out)
            out->clear();
        for (;;) {
            const std::size_t run = p_;
            while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' &&
                   static_cast<unsigned char>(s_[p_]) >= 0x20)
                ++p_;
            if (out)
                out->append(s_.substr(run, p_ - run));
            if (p_ >= s_.size() || static_cast<unsigned char>(s_[p_]) < 0x20)
                return false;
            if (s_[p_++] == '"')
                return true;
            if (p_ >= s_.size())
                return false;
            const char e = s_[p_++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': break;
                default: return false;
            }
            if (plain) {
                if (out)
                    out->push_back(plain);
                continue;
            }
            auto unit = support::text::hex4(s_, p_);
            if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
                return false;
            p_ += 4;
            unsigned cp = *unit;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (!take('\\') || !take('u'))
                    return false;
                const auto low = support::text::hex4(s_, p_);
                if (!low || *low < 0xDC00 || *low > 0xDFFF)
                    return false;
                p_ += 4;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (out)
                support::text::append_utf8(*out, static_cast<char32_t>(cp));
        }
    }

    std::string_view s_;
    std::size_t p_ = 0;
    const std::function<void(std::string_view)>* on_text_;
    std::string key_;
    std::string text_;
};

}  // namespace

namespace detail {

LogTextReader::LogTextReader(std::function<void(std::string_view)> on_text)
    : on_text_(std::move(on_text)) {}

void LogTextReader::feed(std::string_view piece) {
    if (mode_ == Mode::Raw) {
        if (!piece.empty())
            on_text_(piece);
        return;
    }
    // Until an event with data has been handed on, everything read is kept.
    if (!committed_)
        held_ += piece;
    if (mode_ == Mode::Start) {
        const std::size_t first = piece.find_first_not_of(" \n\r\t");
        if (first == std::string_view::npos)
            return;
        if (piece[first] != '[') {
            give_up();
            return;
        }
        mode_ = Mode::Events;
        piece.remove_prefix(first);
    }
    bool valid = true;
    const std::size_t stop = array_.feed(piece, [&](std::string_view element) {
        if (valid)
            valid = event(element);
    });
    if (!valid || stop != std::string_view::npos)
        broken();
}

// One whole event: checked, its data handed on; false when it is no event.
bool LogTextReader::event(std::string_view element) {
    if (!support::text::is_valid_utf8(element))
        return false;
    if (!committed_) {
        EventScanner check(element, nullptr);
        if (!check.run_element())
            return false;
        if (!check.any_data) {
            ++events_;
            return true;
        }
        // The first event with data: what was kept to be shown as it came is not needed now.
        committed_ = true;
        held_.clear();
        held_.shrink_to_fit();
    }
    EventScanner scanner(element, &on_text_);
    if (!scanner.run_element())
        return false;
    ++events_;
    return true;
}

// The log is not a list of events after all: shown as it came when nothing was handed on
// yet, else an error.
void LogTextReader::broken() {
    if (committed_)
        throw support::Error("the run's log stops being a list of log events after event " +
                             std::to_string(events_));
    give_up();
}

void LogTextReader::give_up() {
    mode_ = Mode::Raw;
    const std::string text = std::move(held_);
    held_.clear();
    if (!text.empty())
        on_text_(text);
}

void LogTextReader::finish() {
    if (mode_ == Mode::Raw)
        return;
    if (mode_ == Mode::Start || !array_.closed() || !committed_) {
        if (committed_)
            broken();
        give_up();
    }
}

void for_each_log_text(std::string_view blob,
                       const std::function<void(std::string_view)>& on_text) {
    // A log that is not an array of events, each an object, one at least with "data", is
    // shown as it came. The first pass proves that before anything is handed on.
    EventScanner check(blob, nullptr);
    if (!starts_array(blob) || !support::text::is_valid_utf8(blob) || !check.run() ||
        !check.any_data) {
        if (!blob.empty())
            on_text(blob);
        return;
    }
    EventScanner(blob, &on_text).run();
}

std::string readable_log(std::string_view blob) {
    std::string out;
    for_each_log_text(blob, [&out](std::string_view text) { out += text; });
    return out;
}

}  // namespace detail

int stream_logs(const std::string& kernel_ref,
                const std::function<void(const std::string&)>& on_line, int seen_count,
                const std::function<bool()>& should_stop, int* reached, bool* run_over) {
    check_kernel_ref(kernel_ref);
    if (run_over)
        *run_over = false;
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
        const kaggle::StreamEnd end = client.stream_kernel_log(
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
        // A queued run is answered as a finished one is, but with no event at all: only a
        // whole log that holds something tells that the run is over.
        if (run_over)
            *run_over = end == kaggle::StreamEnd::WholeLog && number > 0;
    });
    return count;
}

void read_logs(const std::string& kernel_ref,
               const std::function<void(std::string_view)>& on_text) {
    check_kernel_ref(kernel_ref);
    // Each attempt reads the answer afresh; what a refused attempt handed on was nothing
    // (a refusal is an answer without a log).
    detail::with_api([&](kaggle::Client& client) {
        detail::LogTextReader reader(on_text);
        client.read_kernel_log(kernel_ref, [&reader](std::string_view piece) { reader.feed(piece); });
        reader.finish();
    });
}

std::string fetch_logs(const std::string& kernel_ref) {
    std::string text;
    read_logs(kernel_ref, [&text](std::string_view piece) { text += piece; });
    return text;
}

std::optional<Json> try_poll_progress(const std::string& kernel_ref, const fs::path& temp_dir) {
    try {
        check_kernel_ref(kernel_ref);
        detail::with_api(
            [&](kaggle::Client& client) { client.download_kernel_output(kernel_ref, temp_dir); });
        const fs::path progress = temp_dir / identity::PROGRESS_FILE;
        std::error_code ec;
        if (!fs::exists(progress, ec))
            return std::nullopt;
        const Json record = support::json::read_strict(progress, progress.string());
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
