#include "lineedit/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace lineedit {

namespace {

constexpr mode_t HISTORY_MODE = 0600;
constexpr mode_t FOLDER_MODE = 0700;
// A prefix matching at most this many distinct lines is answered from the sorted index;
// one matching more is looked for from the newest lines down, where it soon turns up.
constexpr std::size_t INDEX_SCAN = 256;

// What a file that is no plain file is, for the message that refuses it.
std::string what_it_is(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

[[noreturn]] void refuse(const std::filesystem::path& path, mode_t mode) {
    throw support::OsError(EINVAL, path, "Not a regular file but " + what_it_is(mode));
}

// Opens the file for appending, creating it with the history's mode. A link in the
// file's place is refused rather than followed, so the history can neither write into nor
// narrow the mode of a file somewhere else; so is anything but a plain file, looked at
// before it is opened (opening a device may do something) and again after (opening a
// FIFO does not wait for a reader). Throws support::OsError.
int open_for_append(const std::filesystem::path& path, int access = O_WRONLY) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        refuse(path, st.st_mode);
    int fd;
    do {
        fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    HISTORY_MODE);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw support::OsError(errno, path);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(path, st.st_mode);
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

// An entry as one line of the file: the line breaks the file is split at become blanks.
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
    if (path.has_parent_path())
        support::files::make_dirs(path.parent_path(), FOLDER_MODE);
    int fd = open_for_append(path, O_RDWR);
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
    std::string_view text = content;
    std::string valid = support::text::replace_invalid(text);
    text = valid;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);  // a file written with CR LF
        if (!line.empty())
            history.entries_.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    if (history.entries_.size() > MAX_ENTRIES + MAX_ENTRIES / 10)
        history.trim();
    history.rebuild_index();
    return history;
}

bool History::trim() {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(MAX_ENTRIES));
    if (!path_)
        return false;
    std::string content;
    for (const std::string& entry : entries_)
        content += entry + "\n";
    support::files::WriteOptions options;
    options.mode = HISTORY_MODE;
    try {
        // Only a plain file is replaced (a link put there meanwhile is not followed).
        struct stat st {};
        if (::lstat(path_->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        support::files::write_atomic(*path_, content, options);
        return true;
    } catch (const support::OsError&) {
        return false;  // the file stays long; the history in memory is trimmed all the same
    }
}

void History::rebuild_index() {
    sorted_.clear();
    newest_.assign(entries_.size(), false);
    longest_ = 0;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = entries_.size(); i-- > 0;) {
        longest_ = std::max(longest_, entries_[i].size());
        if (seen.insert(entries_[i]).second) {
            newest_[i] = true;
            sorted_.push_back(static_cast<std::uint32_t>(i));
        }
    }
    std::sort(sorted_.begin(), sorted_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return entries_[a] < entries_[b]; });
}

void History::index_new_entry() {
    std::size_t index = entries_.size() - 1;
    const std::string& entry = entries_[index];
    longest_ = std::max(longest_, entry.size());
    auto at = std::lower_bound(
        sorted_.begin(), sorted_.end(), entry,
        [this](std::uint32_t i, const std::string& text) { return entries_[i] < text; });
    newest_.push_back(true);
    if (at != sorted_.end() && entries_[*at] == entry) {
        newest_[*at] = false;
        *at = static_cast<std::uint32_t>(index);
    } else {
        sorted_.insert(at, static_cast<std::uint32_t>(index));
    }
}

std::pair<std::size_t, std::size_t> History::prefix_run(std::string_view prefix) const {
    auto first =
        std::lower_bound(sorted_.begin(), sorted_.end(), prefix,
                         [this](std::uint32_t i, std::string_view p) { return entries_[i] < p; });
    auto last = std::partition_point(first, sorted_.end(), [&](std::uint32_t i) {
        return std::string_view(entries_[i]).substr(0, prefix.size()) == prefix;
    });
    return {static_cast<std::size_t>(first - sorted_.begin()),
            static_cast<std::size_t>(last - sorted_.begin())};
}

bool History::add(std::string_view line) {
    std::string entry = one_line(line);
    if (entry.empty() || (!entries_.empty() && entries_.back() == entry))
        return true;
    entries_.push_back(entry);
    if (path_ && entries_.size() > MAX_ENTRIES + MAX_ENTRIES / 10) {
        bool rewritten = trim();
        rebuild_index();
        if (rewritten)
            return true;  // the new file holds the entry
    } else {
        index_new_entry();
    }
    if (!path_)
        return true;
    int fd;
    try {
        fd = open_for_append(*path_);
    } catch (const support::OsError&) {
        return false;
    }
    entry.push_back('\n');
    bool ok = write_all(fd, entry);
    return ::close(fd) == 0 && ok;
}

std::string History::suggest(std::string_view prefix) const {
    if (prefix.empty() || prefix.size() >= longest_)
        return {};
    auto [first, last] = prefix_run(prefix);
    if (last - first <= INDEX_SCAN) {
        std::optional<std::size_t> best;
        for (std::size_t k = first; k < last; ++k) {
            std::size_t i = sorted_[k];
            if (entries_[i].size() > prefix.size() && (!best || i > *best))
                best = i;
        }
        return best ? entries_[*best].substr(prefix.size()) : std::string();
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->size() > prefix.size() && support::text::starts_with(*it, prefix))
            return it->substr(prefix.size());
    }
    return {};
}

std::optional<std::size_t> History::search_backward(std::size_t before, std::string_view prefix,
                                                    std::string_view current) const {
    // Only the newest occurrence of a line counts, so a walk never shows a line twice.
    before = std::min(before, entries_.size());
    auto [first, last] = prefix_run(prefix);
    std::optional<std::size_t> found;
    if (last - first <= INDEX_SCAN) {
        for (std::size_t k = first; k < last; ++k) {
            std::size_t i = sorted_[k];
            if (i < before && entries_[i] != current && (!found || i > *found))
                found = i;
        }
        return found;
    }
    for (std::size_t i = before; i-- > 0;) {
        if (newest_[i] && support::text::starts_with(entries_[i], prefix) && entries_[i] != current)
            return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> History::search_forward(std::size_t after, std::string_view prefix,
                                                   std::string_view current) const {
    auto [first, last] = prefix_run(prefix);
    std::optional<std::size_t> found;
    if (last - first <= INDEX_SCAN) {
        for (std::size_t k = first; k < last; ++k) {
            std::size_t i = sorted_[k];
            if (i > after && entries_[i] != current && (!found || i < *found))
                found = i;
        }
        return found;
    }
    for (std::size_t i = after + 1; i < entries_.size(); ++i) {
        if (newest_[i] && support::text::starts_with(entries_[i], prefix) && entries_[i] != current)
            return i;
    }
    return std::nullopt;
}

}  // namespace lineedit
