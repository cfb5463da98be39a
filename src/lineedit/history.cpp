#include "lineedit/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "support/errors.h"
#include "support/files.h"
#include "support/notices.h"
#include "support/sync.h"
#include "support/text.h"

namespace lineedit {

namespace {

constexpr mode_t HISTORY_MODE = 0600;
constexpr mode_t FOLDER_MODE = 0700;
// A prefix matching at most this many distinct lines is answered from the sorted index;
// one matching more is looked for from the newest lines down, where it soon turns up.
constexpr std::size_t INDEX_SCAN = 256;
// The file is trimmed once it holds this many entries.
constexpr std::size_t TRIM_MARK = History::MAX_ENTRIES + History::MAX_ENTRIES / 10;
// How long a shell waits for another to let go of the file before it goes on without it.
// Each holds the lock for one append or one trim, a moment; a shell that holds it longer
// hangs, and the shell that waits must soon be usable all the same. At the start the wait
// says what it waits for once it lasts; an append waits inside the line editor, where
// nothing can be shown, so it gives up sooner.
constexpr std::chrono::milliseconds OPEN_PATIENCE{2000};
constexpr std::chrono::milliseconds OPEN_SAY_AFTER{250};
constexpr std::chrono::milliseconds APPEND_PATIENCE{1000};
// How often a name that leads to another file once the lock is had is opened again
// (another shell trimmed it meanwhile) before the write is given up.
constexpr int REOPEN_ATTEMPTS = 100;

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

// Opens the file for appending and reading, creating it with the history's mode. A link in
// the file's place is refused rather than followed, so the history can neither write into nor
// narrow the mode of a file somewhere else; so is anything but a plain file, looked at
// before it is opened (opening a device may do something) and again after (opening a
// FIFO does not wait for a reader). Throws support::OsError.
int open_for_append(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        refuse(path, st.st_mode);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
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

// How long a wait for the lock may last, and whether it says what it waits for.
struct LockPatience {
    std::chrono::milliseconds bound;
    std::optional<std::chrono::milliseconds> say_after;  // none: the wait is silent
};

// Takes the file's exclusive lock (flock), waiting while another shell holds it; the wait
// ends early on Ctrl-C and gives up after the patience's bound, and says once, when it has
// lasted, what it waits for (support::notices::waiting). Throws support::OsError.
void lock_exclusive(int fd, const std::filesystem::path& path, const LockPatience& patience) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point give_up = start + patience.bound;
    bool said = false;
    std::chrono::microseconds pause{50};
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            throw support::OsError(errno, path);
        const Clock::time_point now = Clock::now();
        if (now >= give_up)
            throw support::OsError(EWOULDBLOCK, path, "Held by another shell");
        if (!said && patience.say_after && now - start >= *patience.say_after) {
            said = true;
            const double left = std::chrono::duration<double>(give_up - now).count();
            support::notices::waiting("Waiting for the history file " + path.string() +
                                      ": another shell holds its lock; waiting up to " +
                                      std::to_string(std::llround(std::ceil(left))) +
                                      " s more (Ctrl-C stops).");
        }
        if (!support::interrupt::sleep_for(pause))
            throw support::OsError(EWOULDBLOCK, path, "Held by another shell");
        pause = std::min(pause * 2, std::chrono::microseconds{5000});
    }
}

// The file opened for appending (open_for_append) and locked. A trim replaces the file by
// renaming a new one over it while it holds the lock, so a shell that opened the old file
// just before finds, once it has the lock, that the name leads to another file now; it
// then opens the name again, and never writes a line into a file no name leads to.
// Throws support::OsError.
int open_locked(const std::filesystem::path& path, const LockPatience& patience) {
    for (int attempt = 0; attempt < REOPEN_ATTEMPTS; ++attempt) {
        const int fd = open_for_append(path);
        try {
            lock_exclusive(fd, path, patience);
        } catch (...) {
            ::close(fd);
            throw;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    throw support::OsError(EAGAIN, path, "Replaced again and again while being opened");
}

// Closes a descriptor on every way out of a scope (which also lets go of its lock).
class Closer {
  public:
    explicit Closer(int fd) : fd_(fd) {}
    ~Closer() { ::close(fd_); }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

  private:
    int fd_;
};

// The entries of the file's content: one per line, empty lines left out, invalid UTF-8
// replaced, a carriage return before the line break dropped.
std::vector<std::string> parse_entries(std::string_view content) {
    std::vector<std::string> entries;
    const std::string valid = support::text::replace_invalid(content);
    std::string_view text = valid;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);  // a file written with CR LF
        if (!line.empty())
            entries.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return entries;
}

// The line breaks in the bytes [from, to) of an open file.
std::size_t count_lines(int fd, const std::filesystem::path& path, off_t from, off_t to) {
    std::size_t lines = 0;
    char buffer[65536];
    while (from < to) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(sizeof buffer)));
        ssize_t n = ::pread(fd, buffer, want, from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw support::OsError(errno, path);
        if (n == 0)
            break;
        lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        from += n;
    }
    return lines;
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
    const int fd = open_locked(path, {OPEN_PATIENCE, OPEN_SAY_AFTER});
    Closer closer(fd);
    // A file system without permission modes refuses this; the history still works.
    [[maybe_unused]] int ignored = ::fchmod(fd, HISTORY_MODE);
    History history;
    history.path_ = path;
    history.entries_ = parse_entries(read_from_start(fd, path));
    if (history.entries_.size() > TRIM_MARK) {
        history.entries_.erase(history.entries_.begin(),
                               history.entries_.end() - static_cast<std::ptrdiff_t>(MAX_ENTRIES));
        history.trim_file(fd);
    } else {
        history.mark_file(fd, history.entries_.size());
    }
    history.rebuild_index();
    return history;
}

void History::mark_file(int fd, std::size_t lines) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        file_.reset();
        return;
    }
    file_ = FileMark{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), lines};
}

std::size_t History::lines_in_file(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw support::OsError(errno, *path_);
    // Only what other shells appended since this one last looked is read; a file replaced
    // meanwhile (another shell trimmed it) is counted whole.
    if (file_ && file_->dev == static_cast<std::uint64_t>(st.st_dev) &&
        file_->ino == static_cast<std::uint64_t>(st.st_ino) && file_->size <= st.st_size)
        return file_->lines + count_lines(fd, *path_, static_cast<off_t>(file_->size), st.st_size);
    return count_lines(fd, *path_, 0, st.st_size);
}

bool History::trim_file(int fd) {
    // The file is read again under the lock, so the lines other shells appended since this
    // one read it are trimmed with the rest and never lost.
    std::vector<std::string> kept;
    try {
        kept = parse_entries(read_from_start(fd, *path_));
    } catch (const support::OsError&) {
        file_.reset();
        return false;
    }
    if (kept.size() > MAX_ENTRIES)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(MAX_ENTRIES));
    std::string content;
    for (const std::string& entry : kept)
        content += entry + "\n";
    support::files::WriteOptions options;
    options.mode = HISTORY_MODE;
    try {
        // Renamed over the file while the lock on it is held: no shell appends meanwhile.
        support::files::write_atomic(*path_, content, options);
    } catch (const support::OsError&) {
        file_.reset();
        return false;  // the file stays long; the history in memory is trimmed all the same
    }
    struct stat st {};
    if (::lstat(path_->c_str(), &st) == 0 && S_ISREG(st.st_mode))
        file_ = FileMark{static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::int64_t>(st.st_size), kept.size()};
    else
        file_.reset();
    return true;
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
    if (path_ && entries_.size() > TRIM_MARK) {
        entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(MAX_ENTRIES));
        rebuild_index();
    } else {
        index_new_entry();
    }
    if (!path_)
        return true;
    try {
        const int fd = open_locked(*path_, {APPEND_PATIENCE, std::nullopt});
        Closer closer(fd);
        const std::size_t before = lines_in_file(fd);
        entry.push_back('\n');
        if (!write_all(fd, entry)) {
            file_.reset();
            return false;
        }
        if (before + 1 > TRIM_MARK)
            return trim_file(fd);
        mark_file(fd, before + 1);
        return true;
    } catch (const support::OsError&) {
        file_.reset();
        return false;
    }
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
