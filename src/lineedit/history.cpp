#include "lineedit/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "support/errors.h"
#include "support/text.h"

namespace lineedit {

namespace {

constexpr mode_t HISTORY_MODE = 0600;

// Opens the file for appending, creating it with the history's mode. A link in the
// file's place is refused rather than followed, so the history can neither write into nor
// narrow the mode of a file somewhere else; so is anything but a plain file (opening a
// FIFO does not wait for a reader).
int open_for_append(const std::filesystem::path& path, int access = O_WRONLY) {
    int fd;
    do {
        fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    HISTORY_MODE);
    } while (fd < 0 && errno == EINTR);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The whole content of an open file, from its start.
std::string read_from_start(int fd, const std::filesystem::path& path) {
    std::string content;
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw support::OsError(errno, path);
        if (n == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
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
    int fd = open_for_append(path, O_RDWR);
    if (fd < 0)
        throw support::OsError(errno, path);
    // A file system without permission modes refuses this; the history still works.
    [[maybe_unused]] int ignored = ::fchmod(fd, HISTORY_MODE);
    std::string content;
    try {
        content = read_from_start(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);

    History history;
    history.path_ = path;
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
