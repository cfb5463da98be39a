#include "lineedit/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace lineedit {

namespace {

constexpr mode_t HISTORY_MODE = 0600;

// Opens the file for appending, creating it with the history's mode.
int open_for_append(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, HISTORY_MODE);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string one_line(std::string_view line) {
    std::string out(line);
    for (char& c : out) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return out;
}

}  // namespace

History History::open(const std::filesystem::path& path) {
    int fd = open_for_append(path);
    if (fd < 0)
        throw support::OsError(errno, path);
    // A file system without permission modes refuses this; the history still works.
    [[maybe_unused]] int ignored = ::fchmod(fd, HISTORY_MODE);
    ::close(fd);

    History history;
    history.path_ = path;
    std::string content = support::files::read_bytes(path);
    for (std::string& line : support::text::split_lines(support::text::replace_invalid(content))) {
        if (!line.empty())
            history.entries_.push_back(std::move(line));
    }
    return history;
}

bool History::add(std::string_view line) {
    std::string entry = one_line(line);
    if (entry.empty() || (!entries_.empty() && entries_.back() == entry))
        return true;
    entries_.push_back(entry);
    if (!path_)
        return true;
    int fd = open_for_append(*path_);
    if (fd < 0)
        return false;
    entry.push_back('\n');
    bool ok = write_all(fd, entry);
    return ::close(fd) == 0 && ok;
}

std::string History::suggest(std::string_view prefix) const {
    if (prefix.empty())
        return {};
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->size() > prefix.size() && support::text::starts_with(*it, prefix))
            return it->substr(prefix.size());
    }
    return {};
}

std::optional<std::size_t> History::search_backward(std::size_t before, std::string_view prefix,
                                                    std::string_view current) const {
    // Only the newest occurrence of a line counts, so a walk never shows a line twice.
    std::unordered_set<std::string_view> newer;
    for (std::size_t i = entries_.size(); i-- > 0;) {
        const std::string& entry = entries_[i];
        if (i < before && entry != current && !newer.count(entry) &&
            support::text::starts_with(entry, prefix))
            return i;
        newer.insert(entry);
    }
    return std::nullopt;
}

std::optional<std::size_t> History::search_forward(std::size_t after, std::string_view prefix,
                                                   std::string_view current) const {
    std::unordered_set<std::string_view> newer;
    std::optional<std::size_t> found;
    for (std::size_t i = entries_.size(); i-- > after + 1;) {
        const std::string& entry = entries_[i];
        if (entry != current && !newer.count(entry) && support::text::starts_with(entry, prefix))
            found = i;
        newer.insert(entry);
    }
    return found;
}

}  // namespace lineedit
