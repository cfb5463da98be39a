#include "support/files.h"

#include "support/errors.h"
#include "support/memory.h"
#include "support/sync.h"
#include "support/text.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace support::files {

namespace {

// Closes a descriptor when it goes out of scope (unless released).
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports close()'s own error (a late write error on some file systems).
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// The current umask, read without changing it (another thread may be creating files).
mode_t current_umask() {
    try {
        std::string status = read_bytes("/proc/self/status");
        std::size_t at = status.find("\nUmask:");
        if (at != std::string::npos)
            return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
    } catch (const std::exception&) {
    }
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// A name for the sibling temporary file that no other writer picks at the same time.
std::string temporary_name(const fs::path& target) {
    return unique_temporary_name(target.filename().string());
}

// The process id in `name` when it is exactly the name unique_temporary_name gives a
// temporary file of one of `stems`: "." stem (cut as it cuts it) ".tmp-" pid "-" n "-" and
// sixteen lower-case hexadecimal digits; nullopt for any other name.
std::optional<pid_t> temporary_owner(std::string_view name, const std::vector<std::string>& stems) {
    constexpr std::string_view MARK = ".tmp-";
    const auto decimal = [](std::string_view text, std::size_t longest) {
        return !text.empty() && text.size() <= longest &&
               text.find_first_not_of("0123456789") == std::string_view::npos &&
               (text.size() == 1 || text.front() != '0');
    };
    for (const std::string& stem : stems) {
        const std::string_view cut = std::string_view(stem).substr(0, 180);
        if (cut.empty() || name.size() <= 1 + cut.size() + MARK.size() || name.front() != '.' ||
            name.substr(1, cut.size()) != cut || name.substr(1 + cut.size(), MARK.size()) != MARK)
            continue;
        const std::string_view rest = name.substr(1 + cut.size() + MARK.size());
        const std::size_t first = rest.find('-');
        const std::size_t second =
            first == std::string_view::npos ? first : rest.find('-', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view id = rest.substr(0, first);
        const std::string_view count = rest.substr(first + 1, second - first - 1);
        const std::string_view random = rest.substr(second + 1);
        if (!decimal(id, 10) || id == "0" || !decimal(count, 20) || random.size() != 16 ||
            random.find_first_not_of("0123456789abcdef") != std::string_view::npos)
            continue;
        long long pid = 0;
        std::from_chars(id.data(), id.data() + id.size(), pid);
        if (pid > std::numeric_limits<pid_t>::max())
            continue;
        return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

// Whether a file was neither written nor changed (its mode, owner, links) after `since`.
bool untouched_since(const struct stat& st, std::chrono::system_clock::time_point since) {
    const auto at = [](const timespec& t) {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
    };
    return at(st.st_mtim) <= since && at(st.st_ctim) <= since;
}

// After a system call failed with EINTR: a pending interrupt ends the operation
// (support::Interrupted) unless a critical clean-up defers it; otherwise the call is
// retried.
void retry_after_eintr() {
    interrupt::raise_if_pending();
}

// Writes everything; returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                retry_after_eintr();
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

namespace {

// Opens for reading, retrying after EINTR unless an interrupt is due.
int open_for_reading(const fs::path& path, int flags) {
    for (;;) {
        // Opening a FIFO blocks until a writer comes: Ctrl-C must still end the wait.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
        if (fd >= 0 || errno != EINTR)
            return fd;
        retry_after_eintr();
    }
}

// Opens the regular file at `path` for reading when it holds exactly `size` bytes, filling
// `st`; -1 for anything else (no such file, another kind of file, another size).
int open_regular_of_size(const fs::path& path, int flags, std::size_t size, struct stat& st) {
    const int fd = open_for_reading(path, flags);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) != size) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything left to read from an open descriptor, read straight into the result; `expected`
// (the file's size when known) sizes it so a large file is not copied as the buffer grows.
std::string read_all(int fd, const fs::path& path, std::size_t expected = 0) {
    // One byte more than expected, so the read that finds the end needs no larger buffer. A
    // size beyond any file read whole (a sparse file, say) is not taken on trust: the buffer
    // grows as the bytes come.
    constexpr std::size_t largest_hint = std::size_t{256} << 20;
    std::string out;
    const std::size_t room = std::max<std::size_t>(std::min(expected, largest_hint) + 1, 65536);
    memory::reserve_large(out, room);
    out.resize(room);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size())
            out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                retry_after_eintr();
                continue;
            }
            throw OsError(errno, path);  // EISDIR for a folder
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

// Whether the open file holds exactly `data`, read back in pieces up to the first difference.
bool fd_holds(int fd, std::string_view data) {
    std::string chunk(std::min<std::size_t>(data.size(), 1u << 20) + 1, '\0');
    for (std::size_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            retry_after_eintr();
            continue;
        }
        if (n < 0)
            return false;
        if (n == 0)
            return at == data.size();
        const auto got = static_cast<std::size_t>(n);
        if (got > data.size() - at || data.compare(at, got, chunk.data(), got) != 0)
            return false;
        at += got;
    }
}

// Fills the empty file `fd` (open for reading and writing) with the bytes of the file at
// `source` inside the kernel, which spares a large write its copy from memory, and checks
// them against `data`. True only when the file then holds exactly `data`; on false the
// file may hold anything and the caller writes `data` itself.
bool copy_same_bytes(int fd, const fs::path& source, std::string_view data) {
    struct stat st;
    const int raw = open_regular_of_size(source, O_NONBLOCK, data.size(), st);
    if (raw < 0)
        return false;
    Fd from(raw);
    loff_t in_at = 0, out_at = 0;
    while (static_cast<std::size_t>(out_at) < data.size()) {
        const ssize_t n = ::copy_file_range(from.get(), &in_at, fd, &out_at,
                                            data.size() - static_cast<std::size_t>(out_at), 0);
        if (n <= 0)
            return false;  // not supported here (another file system, an old kernel), or shrunk
    }
    // The source may have changed since `data` was read from it: what was copied counts only
    // when it is `data`, byte for byte.
    return fd_holds(fd, data);
}

}  // namespace

std::string read_bytes(const fs::path& path) {
    int raw = open_for_reading(path, 0);
    if (raw < 0)
        throw OsError(errno, path);
    Fd fd(raw);
    return read_all(fd.get(), path);
}

NotRegularFile::NotRegularFile(const fs::path& path)
    : ValueError(path.string() + " is not a regular file") {}

namespace {

// Opens a regular file for reading and fills `st`. O_NONBLOCK: opening a FIFO returns at
// once instead of waiting for a writer, and the type is checked on what was opened, so
// nothing can swap it in between. What cannot be opened at all (a socket gives ENXIO) but
// is there as another kind of file is refused as such, never taken for a missing or
// unreadable file. Throws OsError or NotRegularFile.
int open_regular(const fs::path& path, struct stat& st) {
    const int fd = open_for_reading(path, O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw NotRegularFile(path);
        throw OsError(code, path);
    }
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        throw OsError(code, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw NotRegularFile(path);
    }
    return fd;
}

}  // namespace

std::string read_regular(const fs::path& path) {
    struct stat st;
    Fd fd(open_regular(path, st));
    return read_all(fd.get(), path, static_cast<std::size_t>(st.st_size));
}

bool holds_exactly(const fs::path& path, std::string_view data) {
    struct stat st;
    Fd fd(open_regular(path, st));
    return static_cast<std::uintmax_t>(st.st_size) == data.size() && fd_holds(fd.get(), data);
}

std::string read_text(const fs::path& path) {
    std::string bytes = read_regular(path);
    text::require_utf8(bytes);
    return bytes;
}

namespace {

// ---- atomic writes in flight ----------------------------------------------------------------
//
// Each atomic write records in a slot of a fixed table, before it makes each name, what the
// end of the process would have to undo were it to come before the write is over: the
// target, the temporary file beside it, a second name kept of a replaced file, and whether
// the renames have begun. A writer changes its slot only while it holds it as EDITING; the
// end reads a slot only once it has claimed it (CLAIMED), after which the writer neither
// changes it nor takes another step. No lock and no allocation: the end may come on any
// thread at any moment.

constexpr std::size_t WRITE_SLOTS = 16;
constexpr std::size_t MOST_FILES = 2;  // write_atomic_pair's

enum SlotState : int { FREE, EDITING, HELD, CLAIMED };

struct FileInFlight {
    char target[PATH_MAX];      // the path renamed over
    char temp[NAME_MAX + 1];    // the new content's name beside it, once chosen
    char backup[NAME_MAX + 1];  // a second name of the replaced file, once chosen
    bool existed;               // the target was there before the write
};

struct WriteSlot {
    std::atomic<int> state{FREE};
    std::atomic<pid_t> pid{0};  // the writing process: a forked child inherits the table
    std::size_t count = 0;
    bool renaming = false;  // the renames have begun
    FileInFlight files[MOST_FILES];
};

WriteSlot g_slots[WRITE_SLOTS];
// Raised by finish_writes_for_exit, never lowered; g_ender is the thread that raised it.
std::atomic<bool> g_ending{false};
std::atomic<pid_t> g_ender{0};

// Copies `text` with its terminating zero; "" when it does not fit (the system refuses such
// a path to the writer anyway, so there is nothing to undo).
template <std::size_t N>
void record(char (&to)[N], std::string_view text) {
    const std::size_t n = text.size() < N ? text.size() : 0;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// The record of one write in flight, held for the whole write.
class InFlight {
  public:
    // Takes a slot for a change of `count` files. Throws OsError(ECANCELED) naming `shown`,
    // before anything is made, once the process has begun to end on another thread. Past
    // WRITE_SLOTS writes at once, the others go unrecorded.
    InFlight(std::size_t count, const fs::path& shown) : shown_(shown) {
        for (WriteSlot& slot : g_slots) {
            int expected = FREE;
            if (!slot.state.compare_exchange_strong(expected, EDITING))
                continue;
            slot.pid.store(::getpid());
            slot.count = count;
            slot.renaming = false;
            for (FileInFlight& file : slot.files)
                file.target[0] = file.temp[0] = file.backup[0] = '\0';
            slot.state.store(HELD);
            slot_ = &slot;
            break;
        }
        // Looked at once the slot is held: an end that began before this sees the slot and
        // waits for it; one that begins later is seen here (all sequentially consistent).
        if (g_ending.load() && g_ender.load() != ::gettid()) {
            release();
            throw OsError(ECANCELED, shown_);
        }
    }
    ~InFlight() { release(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Before the temporary file `name` of file `index` is made beside `target`.
    void temp(std::size_t index, const fs::path& target, bool existed, std::string_view name) {
        edit([&](WriteSlot& slot) {
            FileInFlight& file = slot.files[index];
            record(file.target, target.native());
            record(file.temp, name);
            file.existed = existed;
        });
    }
    // Before the file that file `index` replaces gets the second name `name`.
    void backup(std::size_t index, std::string_view name) {
        edit([&](WriteSlot& slot) { record(slot.files[index].backup, name); });
    }
    // Before the first rename.
    void renaming() {
        edit([](WriteSlot& slot) { slot.renaming = true; });
    }

  private:
    // Changes the record, unless the end has claimed it: then the write takes no further
    // step (OsError ECANCELED) and the end undoes what it made.
    template <class Change>
    void edit(const Change& change) {
        if (!slot_)
            return;
        int expected = HELD;
        if (!slot_->state.compare_exchange_strong(expected, EDITING))
            throw OsError(ECANCELED, shown_);
        change(*slot_);
        slot_->state.store(HELD);
    }
    // Frees the slot; one the end has claimed stays the end's.
    void release() {
        if (!slot_)
            return;
        int expected = HELD;
        slot_->state.compare_exchange_strong(expected, FREE);
        slot_ = nullptr;
    }

    WriteSlot* slot_ = nullptr;
    const fs::path& shown_;
};

// The path of `name` in the folder of `target`; false when it does not fit.
bool beside(char (&out)[PATH_MAX], const char* target, const char* name) {
    const char* slash = std::strrchr(target, '/');
    const std::size_t folder = slash ? static_cast<std::size_t>(slash - target) + 1 : 0;
    const std::size_t length = std::strlen(name);
    if (folder + length >= PATH_MAX)
        return false;
    std::memcpy(out, target, folder);
    std::memcpy(out + folder, name, length + 1);
    return true;
}

// Undoes a write the end has claimed: its temporary files go (one removed here can no
// longer be renamed into place), and when the renames had begun but the last one has not
// happened, and now never will, the files renamed before it are put back (a file that was
// missing is removed again). Only calls a signal handler may make.
void undo(const WriteSlot& slot) {
    char path[PATH_MAX];
    bool removed[MOST_FILES] = {};
    const std::size_t count = std::min(slot.count, MOST_FILES);
    for (std::size_t i = 0; i < count; ++i) {
        const FileInFlight& file = slot.files[i];
        if (file.target[0] && file.temp[0] && beside(path, file.target, file.temp))
            removed[i] = ::unlink(path) == 0;
    }
    if (slot.renaming && count > 0 && removed[count - 1]) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            const FileInFlight& file = slot.files[i];
            if (removed[i] || !file.target[0])
                continue;  // never renamed, or nothing known of it
            if (file.backup[0] && beside(path, file.target, file.backup))
                (void)::rename(path, file.target);
            else if (!file.existed)
                (void)::unlink(file.target);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const FileInFlight& file = slot.files[i];
        if (file.target[0] && file.backup[0] && beside(path, file.target, file.backup))
            (void)::unlink(path);
    }
}

long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pause_a_millisecond() {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

// A file's new content staged beside it: written in full and synced, with the mode and
// owner the file is to have, ready to be renamed over it. Removed on every way out (an
// interrupt too) until it is placed.
struct Staged {
    fs::path target;  // the file replaced: a symlinked path's own file
    fs::path temp;    // empty until made
    bool existed = false;
    bool placed = false;

    Staged() = default;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        if (!temp.empty() && !placed)
            ::unlink(temp.c_str());
    }
};

// What a staged file is to the write: the new content of a file, or the kept old version of
// one, to put back should the change fail half-way.
enum class Role { content, old_version };

// Stages `data` for `path` (see Staged) as file `index` of the write `flight`: the
// temporary file is created exclusively with the final mode (the requested one, the
// existing file's, or what a new file gets under the umask), given the replaced file's
// owner and group (a new one its folder owner's when made by root), filled (from
// `copy_from` inside the kernel when it holds the same bytes) and synced.
void stage(Staged& out, const fs::path& path, std::string_view data, const fs::path& copy_from,
           const WriteOptions& options, InFlight& flight, std::size_t index, Role role) {
    // A symlinked target keeps its link: the file it points to is the one replaced.
    fs::path target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        target = resolve(path);

    const fs::path folder = target.parent_path();
    if (options.make_parents && !folder.empty()) {
        try {
            make_dirs(folder, *options.make_parents);
        } catch (const OsError& e) {
            throw OsError(e.code(), path);
        }
    }

    const bool replacing = ::stat(target.c_str(), &st) == 0;
    mode_t mode;
    if (options.mode)
        mode = *options.mode & 07777;
    else if (replacing)
        mode = st.st_mode & 07777;
    else
        mode = 0666 & ~current_umask();
    out.target = target;
    out.existed = replacing;

    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        const std::string name = temporary_name(target);
        // Recorded before it exists: an end of the process that comes first removes it.
        if (role == Role::content)
            flight.temp(index, target, replacing, name);
        else
            flight.backup(index, name);
        const fs::path temp = folder / name;
        // The umask can only narrow the mode here, so the file is never more open than
        // asked for; fchmod below then sets it exactly.
        raw = ::open(temp.c_str(),
                     (copy_from.empty() ? O_WRONLY : O_RDWR) | O_CREAT | O_EXCL | O_CLOEXEC,
                     mode);
        if (raw >= 0)
            out.temp = temp;
        else if (errno == EINTR)
            retry_after_eintr();
        else if (errno != EEXIST)
            throw OsError(errno, path);
    }
    if (raw < 0)
        throw OsError(EEXIST, path);

    Fd fd(raw);
    const auto fail = [&](int code) { throw OsError(code, path); };
    // The replacement keeps the old file's owner and group: root rewriting a user's project
    // must not leave them a file they cannot write. Only a process allowed to give files
    // away can do that; for any other the file stays its own, as any new file would. The
    // owner goes first, since changing it clears set-id bits the mode below puts back.
    if (replacing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
        (void)::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid);  // a group of ours
    // A new file is the folder owner's, for the same reason.
    struct stat folder_st;
    if (!replacing && ::geteuid() == 0 &&
        ::stat(folder.empty() ? "." : folder.c_str(), &folder_st) == 0)
        give_folder_owner(fd.get(), folder_st);
    if (::fchmod(fd.get(), mode) != 0)
        fail(errno);
    if (copy_from.empty() || !copy_same_bytes(fd.get(), copy_from, data)) {
        if (!copy_from.empty() && ::ftruncate(fd.get(), 0) != 0)
            fail(errno);
        if (int code = write_all(fd.get(), data))
            fail(code);
    }
    if (::fsync(fd.get()) != 0)
        fail(errno);
    if (fd.close() != 0)
        fail(errno);
}

// Gives the file that `staged` replaces (file `index` of the write) a second name beside
// it in `old`, so that it can be put back: a hard link, which costs neither space nor a
// copy, or where the file system has none a staged copy of its bytes with its mode and
// owner. Nothing when the file was missing.
void keep_old_version(Staged& old, const Staged& staged, InFlight& flight, std::size_t index) {
    if (!staged.existed)
        return;
    const fs::path folder = staged.target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(staged.target);
        flight.backup(index, name);
        const fs::path second = folder / name;
        if (::link(staged.target.c_str(), second.c_str()) == 0) {
            old.target = staged.target;
            old.temp = second;
            old.existed = true;
            return;
        }
        if (errno != EEXIST)
            break;
    }
    stage(old, staged.target, read_regular(staged.target), staged.target, {}, flight, index,
          Role::old_version);
}

// Makes a rename in `folder` durable; a failure here no longer affects the content.
void sync_names_in(const fs::path& folder) {
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view data, const WriteOptions& options) {
    write_atomic_copied(path, data, {}, options);
}

void write_atomic_copied(const fs::path& path, std::string_view data, const fs::path& copy_from,
                         const WriteOptions& options, bool sync_folder) {
    InFlight flight(1, path);
    Staged staged;
    stage(staged, path, data, copy_from, options, flight, 0, Role::content);
    flight.renaming();
    if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0)
        throw OsError(errno, path);
    staged.placed = true;
    if (sync_folder)
        sync_names_in(staged.target.parent_path());
}

void write_atomic_pair(const Replacement& first, const Replacement& second) {
    InFlight flight(2, first.path);
    Staged staged[2];
    stage(staged[0], first.path, first.data, {}, first.options, flight, 0, Role::content);
    stage(staged[1], second.path, second.data, {}, second.options, flight, 1, Role::content);
    // Until the second file is in place, the first one's old version stays at hand.
    Staged old;
    keep_old_version(old, staged[0], flight, 0);
    flight.renaming();
    if (::rename(staged[0].temp.c_str(), staged[0].target.c_str()) != 0)
        throw OsError(errno, first.path);
    staged[0].placed = true;
    if (::rename(staged[1].temp.c_str(), staged[1].target.c_str()) != 0) {
        const int code = errno;
        // The old version goes back in one rename; should even that fail, it is kept.
        old.placed = true;
        if (staged[0].existed)
            (void)::rename(old.temp.c_str(), staged[0].target.c_str());
        else
            (void)::unlink(staged[0].target.c_str());
        throw OsError(code, second.path);
    }
    staged[1].placed = true;
    const fs::path folder = staged[0].target.parent_path();
    sync_names_in(folder);
    if (staged[1].target.parent_path() != folder)
        sync_names_in(staged[1].target.parent_path());
}

bool link_atomic(const fs::path& path, const fs::path& source, std::string_view data,
                 bool sync_folder) {
    const fs::path folder = path.parent_path();
    InFlight flight(1, path);
    Staged temporary;
    for (int attempt = 0; attempt < 100 && temporary.temp.empty(); ++attempt) {
        const std::string name = temporary_name(path);
        flight.temp(0, path, true, name);
        const fs::path temp = folder / name;
        // Without AT_SYMLINK_FOLLOW: a link at `source` is linked itself, and refused below.
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), 0) == 0)
            temporary.temp = temp;
        else if (errno != EEXIST)
            return false;  // another file system, no links here, no such file, ...
    }
    if (temporary.temp.empty())
        return false;
    struct stat st;
    const int raw =
        open_regular_of_size(temporary.temp, O_NOFOLLOW | O_NONBLOCK, data.size(), st);
    if (raw < 0)
        return false;
    Fd fd(raw);
    // The file that is replaced passes its owner and mode on, as a rewrite would keep them.
    struct stat old;
    if (::lstat(path.c_str(), &old) == 0 &&
        (!S_ISREG(old.st_mode) || old.st_uid != st.st_uid || old.st_gid != st.st_gid ||
         (old.st_mode & 07777) != (st.st_mode & 07777)))
        return false;
    // Another holder of the file may have changed it since `data` was read from it.
    if (!fd_holds(fd.get(), data))
        return false;
    if (::fsync(fd.get()) != 0)
        throw OsError(errno, path);
    flight.renaming();
    if (::rename(temporary.temp.c_str(), path.c_str()) != 0)
        throw OsError(errno, path);
    temporary.placed = true;
    if (sync_folder)
        sync_names_in(folder);
    return true;
}

void finish_writes_for_exit(std::chrono::milliseconds grace) {
    g_ender.store(::gettid());
    g_ending.store(true);
    const pid_t self = ::getpid();
    const auto in_flight = [self](const WriteSlot& slot) {
        const int state = slot.state.load();
        return state != FREE && state != CLAIMED && slot.pid.load() == self;
    };
    const auto any_in_flight = [&] {
        for (const WriteSlot& slot : g_slots)
            if (in_flight(slot))
                return true;
        return false;
    };
    const long long grace_ends = monotonic_ms() + grace.count();
    while (any_in_flight() && monotonic_ms() < grace_ends)
        pause_a_millisecond();
    // What is still going is undone; a writer caught recording a step gets a moment more.
    const long long claims_end = monotonic_ms() + 100;
    for (WriteSlot& slot : g_slots) {
        while (in_flight(slot)) {
            int expected = HELD;
            if (slot.state.compare_exchange_strong(expected, CLAIMED)) {
                undo(slot);
                break;
            }
            if (monotonic_ms() >= claims_end)
                break;
            pause_a_millisecond();
        }
    }
}

void make_dirs(const fs::path& path, mode_t mode) {
    if (path.empty())
        return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return;
        throw OsError(EEXIST, path);
    }
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path)
        make_dirs(parent, mode);
    if (::mkdir(path.c_str(), mode) != 0) {
        int code = errno;
        if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return;
        throw OsError(code, path);
    }
    if (::geteuid() == 0) {
        // Root's new folder in a user's folder is the user's, as its files will be; changed
        // through what was opened, never through a link put in its place meanwhile.
        const fs::path above = parent.empty() ? fs::path(".") : parent;
        const int dir = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return;
        const int made = ::openat(dir, path.filename().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made >= 0) {
            give_folder_owner(made, dir);
            ::close(made);
        }
        ::close(dir);
    }
}

fs::path expand_user(std::string_view path) {
    if (path.empty() || path[0] != '~')
        return fs::path(std::string(path));
    std::size_t slash = path.find('/');
    std::string_view name = path.substr(1, slash == std::string_view::npos ? slash : slash - 1);
    std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);

    std::string home;
    std::optional<std::string> env = name.empty() ? getenv_opt("HOME") : std::nullopt;
    if (env) {
        home = *env;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        int rc = name.empty()
                     ? ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)
                     : ::getpwnam_r(std::string(name).c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc != 0 || !found)
            return fs::path(std::string(path));  // unknown user: unchanged
        home = found->pw_dir;
    }
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    std::string out = home + std::string(rest);
    return fs::path(out.empty() ? "/" : out);
}

fs::path resolve(const fs::path& path) {
    // Components still to walk, front first; symlink targets are pushed in front.
    std::deque<std::string> pending;
    const auto push_front = [&](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p.relative_path())
            parts.push_back(part.string());
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    push_front(path);
    if (!path.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec)
            throw OsError(ec.value(), path);
        push_front(cwd);
    }

    fs::path resolved = "/";
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        fs::path candidate = resolved / part;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            // Missing (or unreadable) parts are kept as written.
            resolved = candidate;
            continue;
        }
        if (++links > 40)
            throw OsError(ELOOP, path);
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n;
        for (;;) {
            n = ::readlink(candidate.c_str(), buf.data(), buf.size());
            if (n < 0)
                throw OsError(errno, path);
            if (static_cast<std::size_t>(n) < buf.size())
                break;
            buf.resize(buf.size() * 2);
        }
        fs::path link(std::string(buf.data(), static_cast<std::size_t>(n)));
        if (link.is_absolute())
            resolved = "/";
        push_front(link);
    }
    return resolved;
}

std::string unique_temporary_name(std::string_view stem) {
    static std::atomic<std::uint64_t> counter{0};
    // Drawn once: the process id alone may come back after a crash left a file behind.
    static const std::uint64_t salt = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    const std::uint64_t n = counter.fetch_add(1);
    char random[17];
    std::snprintf(random, sizeof random, "%016llx",
                  static_cast<unsigned long long>(salt ^ (n * 0x9E3779B97F4A7C15ULL)));
    return "." + std::string(stem.substr(0, 180)) + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(n) + "-" + random;
}

void remove_stale_temporaries(const fs::path& folder, const std::vector<std::string>& names,
                              std::chrono::system_clock::time_point now) {
    if (names.empty())
        return;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    const pid_t self = ::getpid();
    const auto an_hour_before = now - std::chrono::hours(1);
    while (const dirent* entry = ::readdir(listing)) {
        const std::optional<pid_t> owner = temporary_owner(entry->d_name, names);
        if (!owner || *owner == self)
            continue;
        // Only a regular file, looked at where it stands: a link of that name is neither
        // followed nor removed.
        struct stat st;
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || !untouched_since(st, an_hour_before))
            continue;
        // A process that may not be signalled (EPERM) is alive all the same.
        if (::kill(*owner, 0) == 0 || errno != ESRCH)
            continue;
        (void)::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

void give_folder_owner(int fd, const struct stat& folder) {
    if (::geteuid() != 0 || (folder.st_uid == 0 && folder.st_gid == 0))
        return;
    (void)::fchown(fd, folder.st_uid, folder.st_gid);
}

void give_folder_owner(int fd, int dir_fd) {
    if (::geteuid() != 0)
        return;
    struct stat folder;
    if (::fstat(dir_fd, &folder) == 0)
        give_folder_owner(fd, folder);
}

int create_temporary(int dir_fd, std::string_view stem, mode_t mode, std::string& name,
                     const fs::path& shown) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = unique_temporary_name(stem);
        int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
        if (fd >= 0) {
            give_folder_owner(fd, dir_fd);
            return fd;
        }
        if (errno == EINTR)
            retry_after_eintr();
        else if (errno != EEXIST)
            throw OsError(errno, shown);
    }
    throw OsError(EEXIST, shown);
}

int open_unnamed(int dir_fd, const fs::path& shown) {
#ifdef O_TMPFILE
    for (;;) {
        int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno == EINTR) {
            retry_after_eintr();
            continue;
        }
        // Not offered by this kernel or file system: a named file, unnamed at once.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw OsError(errno, shown);
        break;
    }
#endif
    std::string name;
    int fd = create_temporary(dir_fd, "tarrow", 0600, name, shown);
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        int code = errno;
        ::close(fd);
        throw OsError(code, shown);
    }
    return fd;
}

std::string path_key(std::string_view path) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

fs::path move_aside(const fs::path& path, std::string_view suffix) {
    const std::string base = path.string() + std::string(suffix);
    for (int n = 1; n < 10000; ++n) {
        const fs::path candidate =
            n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            throw OsError(errno, path);
        // No such rename on this file system: a second name, which cannot replace anything
        // either, then the first name dropped.
        if (::link(path.c_str(), candidate.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0)
                throw OsError(errno, path);
            return candidate;
        }
        if (errno != EEXIST)
            throw OsError(errno, path);
    }
    throw OsError(EEXIST, path);
}

std::vector<fs::path> regular_files_below(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_regular_file(kind))  // a link is followed; a broken one is no file
            found.push_back(it->path());
    }
    if (ec)
        throw OsError(ec.value(), root);
    return found;
}

bool is_regular_below(const fs::path& root, const fs::path& relative) {
    struct stat st {};
    const fs::path whole = root / relative;
    if (whole.native().size() < PATH_MAX)
        return ::stat(whole.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> parts;
    for (const auto& part : relative)
        parts.push_back(part.string());
    for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0 || parts.empty()) {
        if (dir >= 0)
            ::close(dir);
        return false;
    }
    const bool regular = ::fstatat(dir, parts.back().c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    ::close(dir);
    return regular;
}

namespace {

struct OwnValues {
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> values;
};

OwnValues& own_values() {
    static OwnValues instance;
    return instance;
}

}  // namespace

void set_env(const char* name, const std::string& value) {
    auto& own = own_values();
    std::lock_guard guard(own.lock);
    own.values[name] = value;
}

void forget_set_env(const char* name) {
    auto& own = own_values();
    std::lock_guard guard(own.lock);
    if (name)
        own.values.erase(name);
    else
        own.values.clear();
}

std::optional<std::string> getenv_opt(const char* name) {
    {
        auto& own = own_values();
        std::lock_guard guard(own.lock);
        if (auto it = own.values.find(std::string_view(name)); it != own.values.end())
            return it->second;
    }
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace support::files
