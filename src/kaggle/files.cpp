// Writing what the service names into a destination folder: name confinement, writes that
// never follow a symbolic link below the destination, and zip extraction.
#include "kaggle/internal.h"

#include "support/detached.h"
#include "support/files.h"
#include "support/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace kaggle::detail {

namespace {

// Closes a descriptor on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Why a name the file system cannot hold is refused: one name alone, never the whole transfer.
constexpr const char* NAME_TOO_LONG = "name too long for the file system";

// Opens (creating when missing) each folder of `parts` below the open folder `dir`, never
// following a link. Returns the innermost folder, or an empty Fd with `reason` set.
Fd open_folders(Fd dir, const fs::path& root, const std::vector<std::string>& parts,
                std::string& reason) {
    fs::path shown = root;
    for (const std::string& part : parts) {
        shown /= part;
        int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            const bool made = ::mkdirat(dir.get(), part.c_str(), 0777) == 0;
            if (!made && errno != EEXIST)
                throw support::OsError(errno, shown);
            fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (made && fd >= 0)
                support::files::give_folder_owner(fd, dir.get());
        }
        if (fd < 0 && errno == ENAMETOOLONG) {
            reason = NAME_TOO_LONG;
            return Fd();
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                // Linux reports a link opened with O_DIRECTORY | O_NOFOLLOW as ENOTDIR.
                struct stat st {};
                bool link = ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(st.st_mode);
                reason =
                    "'" + shown.string() + (link ? "' is a symbolic link" : "' is not a folder");
                return Fd();
            }
            throw support::OsError(errno, shown);
        }
        dir = Fd(fd);
    }
    return dir;
}

Fd open_root(const fs::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw support::OsError(errno, root);
    return Fd(fd);
}

std::vector<std::string> parts_of(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative)
        parts.push_back(part.string());
    return parts;
}

}  // namespace

ConfinedName confine_name(std::string_view name) {
    ConfinedName result;
    if (name.empty()) {
        result.reason = "empty name";
        return result;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            result.reason = "control character in the name";
            return result;
        }
    }
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1])) {
        result.reason = "UNC path";
        return result;
    }
    if (is_sep(name[0])) {
        result.reason = "absolute path";
        return result;
    }
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        result.reason = "drive prefix";
        return result;
    }
    fs::path relative;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = pos;
        while (end < name.size() && !is_sep(name[end]))
            ++end;
        std::string_view part = name.substr(pos, end - pos);
        if (part == "..") {
            result.reason = "'..' in the path";
            return result;
        }
        if (!part.empty() && part != ".")
            relative /= std::string(part);
        pos = end + 1;
    }
    if (relative.empty()) {
        result.reason = "no file name";
        return result;
    }
    result.relative = relative;
    return result;
}

namespace {

// Files Kaggle's own client never uploads as dataset content.
constexpr std::string_view METADATA_FILES[] = {"dataset-metadata.json", "datapackage.json",
                                               "kernel-metadata.json", "model-metadata.json",
                                               "model-instance-metadata.json"};

// Whether `path` (resolved) lies below the resolved folder `root`.
bool lies_below(const fs::path& root, const fs::path& path) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

}  // namespace

}  // namespace kaggle::detail

namespace kaggle {

UploadSelection upload_selection(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw support::OsError(ec.value(), folder);
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            throw support::OsError(ec.value(), folder);
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end());
    const fs::path root = fs::canonical(folder, ec);
    if (ec)
        throw support::OsError(ec.value(), folder);

    // Everything left out is named, so an upload never drops a file without a word.
    UploadSelection selection;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (std::find(std::begin(detail::METADATA_FILES), std::end(detail::METADATA_FILES), name) !=
            std::end(detail::METADATA_FILES)) {
            selection.refused.push_back({name, "a Kaggle metadata file"});
            continue;
        }
        std::error_code kind_ec;
        if (entry.is_symlink(kind_ec)) {
            const fs::path target = fs::canonical(entry.path(), kind_ec);
            if (kind_ec) {
                selection.refused.push_back({name, "a broken symbolic link"});
                continue;
            }
            if (!detail::lies_below(root, target)) {
                selection.refused.push_back({name, "a symbolic link out of the folder"});
                continue;
            }
            const fs::file_status status = fs::symlink_status(target, kind_ec);
            if (fs::is_regular_file(status))
                selection.files.push_back({target, name});
            else if (fs::is_directory(status))
                selection.refused.push_back({name + "/", "a link to a folder"});
            else
                selection.refused.push_back({name, "a link to something that is not a file"});
            continue;
        }
        const fs::file_status status = entry.symlink_status(kind_ec);
        if (fs::is_regular_file(status))
            selection.files.push_back({entry.path(), name});
        else if (fs::is_directory(status))
            selection.refused.push_back({name + "/", "a folder"});
        else
            selection.refused.push_back({name, "not a regular file"});
    }
    return selection;
}

}  // namespace kaggle

namespace kaggle::detail {

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                support::interrupt::raise_if_pending();
                continue;
            }
            throw support::OsError(errno, path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

FileWriter::FileWriter(int fd, fs::path path, bool write_back)
    : fd_(fd), path_(std::move(path)), write_back_(write_back) {}

void FileWriter::write(std::string_view piece) {
    const auto block = static_cast<std::size_t>(TRANSFER_BUFFER_BYTES);
    if (block_.empty() && piece.size() >= block) {
        put(piece);
        return;
    }
    // The block grows with what it gathers: a small file never pays for a whole block.
    while (!piece.empty()) {
        std::size_t take = std::min(piece.size(), block - block_.size());
        block_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (block_.size() == block) {
            put(block_);
            block_.clear();
        }
    }
}

void FileWriter::finish() {
    put(block_);
    block_.clear();
}

void FileWriter::put(std::string_view data) {
    write_all(fd_, data, path_);
    written_ += data.size();
    if (!write_back_ || written_ - started_ < WRITE_BACK_BYTES)
        return;
    // The write-back of the new range is queued, and the range before it waited for: the disk
    // works while the next blocks arrive, and at most two ranges are ever dirty. A file
    // system that cannot do this leaves it all to the sync at the end.
    if (waited_ < started_)
        ::sync_file_range(
            fd_, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    waited_ = started_;
    started_ = written_;
}

namespace {

// Waits until what was written to fd is on the disk.
void sync_data(int fd, const fs::path& path) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR)
            throw support::OsError(errno, path);
        support::interrupt::raise_if_pending();
    }
}

}  // namespace

// An open folder below the batch's root, and the path that led to it.
struct ConfinedBatch::Folder {
    Fd fd;
    std::vector<std::string> parts;
};

// A written file waiting for its batch's commit: its folder, its temporary and its name.
struct ConfinedBatch::Waiting {
    std::shared_ptr<Folder> folder;
    Fd file;
    std::string temp;
    std::string leaf;
    fs::path shown;
    bool replaces = false;  // a file of that name was there when the write began
};

ConfinedBatch::ConfinedBatch(fs::path root) : root_(std::move(root)) {}

ConfinedBatch::~ConfinedBatch() {
    for (const Waiting& waiting : waiting_)
        ::unlinkat(waiting.folder->fd.get(), waiting.temp.c_str(), 0);
}

std::size_t ConfinedBatch::waiting() const {
    return waiting_.size();
}

std::string ConfinedBatch::write(const fs::path& relative, const FileFiller& write) {
    std::vector<std::string> parts = parts_of(relative);
    if (parts.empty())
        return "no file name";
    std::string leaf = parts.back();
    parts.pop_back();
    // A file of this batch not yet in place stands where a folder on the way would be made:
    // the folder would take its name, and the file could then never be put in place.
    for (const Waiting& waiting : waiting_) {
        const auto& up = waiting.folder->parts;
        if (up.size() < parts.size() && std::equal(up.begin(), up.end(), parts.begin()) &&
            parts[up.size()] == waiting.leaf)
            return "'" + waiting.shown.string() + "' is not a folder";
    }
    if (!folder_ || folder_->parts != parts) {
        std::string reason;
        Fd dir = open_folders(open_root(root_), root_, parts, reason);
        if (!reason.empty())
            return reason;
        folder_ = std::make_shared<Folder>(Folder{std::move(dir), std::move(parts)});
    }
    const int dir = folder_->fd.get();

    struct stat st {};
    bool replaces = false;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return "'" + (root_ / relative).string() + "' is a folder";
        replaces = true;
    } else if (errno == ENAMETOOLONG) {
        return NAME_TOO_LONG;
    }

    // A name no file of the transfer and no other process holds, created exclusively.
    Waiting waiting{folder_, Fd(), {}, std::move(leaf), root_ / relative, replaces};
    waiting.file = Fd(
        support::files::create_temporary(dir, "tarrow-part", 0666, waiting.temp, waiting.shown));
    try {
        write(waiting.file.get(), waiting.replaces);
    } catch (...) {
        ::unlinkat(dir, waiting.temp.c_str(), 0);
        throw;
    }
    waiting_.push_back(std::move(waiting));
    return {};
}

void ConfinedBatch::commit() {
    std::vector<Waiting> batch = std::move(waiting_);
    waiting_.clear();
    std::size_t placed = 0;
    try {
        // A file that replaces another is on the disk before its name is: a system crash leaves
        // the old file or the whole new one. Synced one after another, the files of a batch
        // share the file system's commits. A new file costs nothing that was there, and is not
        // waited for.
        for (const Waiting& waiting : batch)
            if (waiting.replaces)
                sync_data(waiting.file.get(), waiting.shown);
        for (; placed < batch.size(); ++placed) {
            Waiting& waiting = batch[placed];
            if (::close(waiting.file.release()) != 0)
                throw support::OsError(errno, waiting.shown);
            const int dir = waiting.folder->fd.get();
            if (::renameat(dir, waiting.temp.c_str(), dir, waiting.leaf.c_str()) != 0)
                throw support::OsError(errno, waiting.shown);
        }
    } catch (...) {
        for (std::size_t i = placed; i < batch.size(); ++i)
            ::unlinkat(batch[i].folder->fd.get(), batch[i].temp.c_str(), 0);
        throw;
    }
}

std::string write_confined(const fs::path& root, const fs::path& relative,
                           const std::function<void(int fd)>& write) {
    return write_confined(root, relative, [&write](int fd, bool) { write(fd); });
}

std::string write_confined(const fs::path& root, const fs::path& relative,
                           const FileFiller& write) {
    ConfinedBatch batch(root);
    std::string reason = batch.write(relative, write);
    if (reason.empty())
        batch.commit();
    return reason;
}

namespace {

// An open archive, discarded on scope exit; each extraction thread owns one.
class ZipArchive {
  public:
    ZipArchive() = default;
    explicit ZipArchive(zip_t* archive) : archive_(archive) {}
    ~ZipArchive() {
        if (archive_)
            zip_discard(archive_);
    }
    ZipArchive(ZipArchive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
    ZipArchive& operator=(ZipArchive&&) = delete;
    zip_t* get() const { return archive_; }

  private:
    zip_t* archive_ = nullptr;
};

struct ZipMember {
    zip_file_t* file = nullptr;
    ~ZipMember() {
        if (file)
            zip_fclose(file);
    }
};

[[noreturn]] void cannot_open(const std::string& shown, int error) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw support::Error("Cannot open " + shown + ": " + text);
}

// Another reader of the same archive for one more extraction thread; an empty one when none
// can be opened (the extraction then runs on fewer threads).
using Reopen = std::function<ZipArchive()>;

// The most threads one extraction runs. Each inflates whole members of its own; past a few,
// the threads mostly wait for the disk.
constexpr unsigned MAX_EXTRACT_THREADS = 4;

// A member to write (a file, or a folder whose creation had to wait), as the first pass found
// it, and what became of it.
struct Planned {
    zip_uint64_t index = 0;
    std::string name;
    fs::path relative;
    bool folder = false;
    std::string reason;  // why it was refused
    bool written = false;
};

// What the extraction threads share. `members` is complete before any thread starts; a thread
// takes the next member through `next` and alone sets that member's outcome; the error and
// the count of running threads are under `mutex`. `later` is written after them, in turn.
struct Extraction {
    fs::path dest;
    std::string shown;
    std::uint64_t max_bytes = 0;
    std::vector<Planned> members;
    std::vector<Planned> later;
    std::vector<ZipArchive> readers;  // one per thread
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;
    std::exception_ptr error;  // the first failure
};

// Ends a member's write when another thread has failed: the partial member is removed and the
// failure reported is that thread's.
struct Abandoned {};

std::string over_limit(const std::string& shown, std::uint64_t max_bytes) {
    return "Refusing " + shown + ": it expands beyond the limit of " + std::to_string(max_bytes) +
           " bytes";
}

// Writes the members of `list` that `next` hands out until none is left or a thread failed.
void extract_members(Extraction& job, std::vector<Planned>& list, std::atomic<std::size_t>& next,
                     zip_t* archive) {
    std::vector<char> buffer(static_cast<std::size_t>(TRANSFER_BUFFER_BYTES));
    for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= list.size() || job.failed)
            return;
        Planned& member = list[i];
        if (member.folder) {
            open_folders(open_root(job.dest), job.dest, parts_of(member.relative), member.reason);
            continue;
        }
        const fs::path target = job.dest / member.relative;
        member.reason = write_confined(job.dest, member.relative, [&](int fd, bool replaces) {
            ZipMember file;
            file.file = zip_fopen_index(archive, member.index, 0);
            if (!file.file)
                throw support::Error("Cannot read '" + member.name +
                                     "' from the archive: " + zip_strerror(archive));
            FileWriter writer(fd, target, replaces);
            for (;;) {
                support::interrupt::raise_if_pending();
                if (job.failed)
                    throw Abandoned{};
                zip_int64_t n = zip_fread(file.file, buffer.data(), buffer.size());
                if (n < 0)
                    throw support::Error("Cannot read '" + member.name +
                                         "' from the archive: " + zip_file_strerror(file.file));
                if (n == 0)
                    break;
                const auto bytes = static_cast<std::uint64_t>(n);
                if (job.total.fetch_add(bytes) + bytes > job.max_bytes)
                    throw support::Error(over_limit(job.shown, job.max_bytes));
                writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            }
            writer.finish();
        });
        member.written = member.reason.empty();
    }
}

// One extraction thread's work, the calling thread's included: members until none is left or
// one has failed; then the thread is counted out, whatever happened.
void run_extraction(const std::shared_ptr<Extraction>& job, std::size_t reader) {
    try {
        extract_members(*job, job->members, job->next, job->readers[reader].get());
    } catch (const Abandoned&) {
    } catch (...) {
        std::lock_guard lock(job->mutex);
        if (!job->error)
            job->error = std::current_exception();
        job->failed = true;
    }
    std::lock_guard lock(job->mutex);
    --job->running;
    job->finished.notify_all();
}

// Writes the planned members on up to MAX_EXTRACT_THREADS threads (this one among them) and
// waits for every thread to end: no member is being written once it returns. The first
// failure of any thread stops the others and is thrown here.
void write_members(const std::shared_ptr<Extraction>& job, const Reopen& reopen) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        std::min<std::size_t>({MAX_EXTRACT_THREADS, cores, job->members.size()});
    while (job->readers.size() < threads) {
        ZipArchive more = reopen();
        if (!more.get())
            break;
        job->readers.push_back(std::move(more));
    }
    job->running = job->readers.size();
    for (std::size_t reader = 1; reader < job->readers.size(); ++reader) {
        try {
            support::detached::start("", [job, reader] { run_extraction(job, reader); });
        } catch (...) {
            // No thread to be had: the others take its members.
            std::lock_guard lock(job->mutex);
            --job->running;
        }
    }
    run_extraction(job, 0);
    // The other threads look at the interrupt bridge between reads and stop soon after it
    // fires; their temporary files must be gone before the caller goes on.
    std::exception_ptr error;
    {
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&] { return job->running == 0; });
        // Taken out of the shared state: another thread may hold the last reference to the
        // job, and must not release the exception while this one throws and reads it.
        error = std::exchange(job->error, nullptr);
    }
    if (error)
        std::rethrow_exception(error);
    std::atomic<std::size_t> next{0};
    extract_members(*job, job->later, next, job->readers[0].get());
}

// Whether `relative` meets a path in `files` or `folders`: it is a planned file or a folder a
// planned file needs (as a file itself), or it lies below a planned file. Two such members
// written side by side would end as the faster one decides; written in turn, as the archive
// orders them.
bool meets(const fs::path& relative, bool folder, const std::set<fs::path>& files,
           const std::set<fs::path>& folders) {
    if (files.count(relative) || (!folder && folders.count(relative)))
        return true;
    for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path())
        if (files.count(up))
            return true;
    return false;
}

// One outcome in archive order: a member refused by the first pass (reason set) or a planned
// member (its place in Extraction::members, or in Extraction::later).
struct Outcome {
    std::string name;
    std::string reason;
    std::size_t member = 0;
    bool later = false;
};

// Checks every member on this thread (names, kinds, encryption, the declared sizes, the count),
// creates the folders, then writes the files on several threads. Members after one whose
// declared size would pass max_bytes are not looked at; those before it are written and the
// error is thrown after them.
ExtractResult extract_open(ZipArchive zip, const Reopen& reopen, const std::string& shown,
                           const fs::path& dest, std::uint64_t max_bytes,
                           std::uint64_t max_entries) {
    auto job = std::make_shared<Extraction>();
    job->dest = dest;
    job->shown = shown;
    job->max_bytes = max_bytes;
    zip_t* archive = zip.get();
    job->readers.push_back(std::move(zip));

    std::vector<Outcome> outcomes;
    std::set<fs::path> files;    // the planned files
    std::set<fs::path> folders;  // the folders they need
    // Planned from the first member that meets an earlier one on: written in turn, after the
    // rest, so each such pair ends as the archive orders it.
    auto plan = [&](zip_uint64_t index, const std::string& name, const fs::path& relative,
                    bool folder) {
        const bool later = meets(relative, folder, files, folders);
        std::vector<Planned>& list = later ? job->later : job->members;
        outcomes.push_back({name, "", list.size(), later});
        list.push_back({index, name, relative, folder, "", false});
        (folder ? folders : files).insert(relative);
        for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path())
            folders.insert(up);
    };
    std::uint64_t declared = 0;
    bool over = false;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    // Members cost a file each whatever their size: a flood of empty ones is refused whole.
    if (count > 0 && static_cast<std::uint64_t>(count) > max_entries)
        throw support::Error("Refusing " + shown + ": it holds more than " +
                             std::to_string(max_entries) + " members");
    for (zip_int64_t i = 0; i < count; ++i) {
        support::interrupt::raise_if_pending();
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name)
            throw support::Error("Cannot read " + shown + ": " + zip_strerror(archive));
        std::string name = st.name;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes);
        bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (opsys == ZIP_OPSYS_UNIX) {
            mode_t mode = static_cast<mode_t>(attributes >> 16);
            if (S_ISLNK(mode)) {
                outcomes.push_back({name, "link entry"});
                continue;
            }
            if ((mode & S_IFMT) != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) {
                outcomes.push_back({name, "not a regular file"});
                continue;
            }
            if (S_ISDIR(mode))
                is_folder = true;
        }
        ConfinedName confined = confine_name(name);
        if (!confined.reason.empty()) {
            outcomes.push_back({name, confined.reason});
            continue;
        }
        if (is_folder) {
            if (meets(confined.relative, true, files, folders)) {
                plan(static_cast<zip_uint64_t>(i), name, confined.relative, true);
                continue;
            }
            std::string reason;
            open_folders(open_root(dest), dest, parts_of(confined.relative), reason);
            if (!reason.empty())
                outcomes.push_back({name, reason});
            continue;
        }
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            outcomes.push_back({name, "encrypted entry"});
            continue;
        }
        if (st.valid & ZIP_STAT_SIZE) {
            if (st.size > max_bytes - std::min(declared, max_bytes)) {
                over = true;
                break;
            }
            declared += st.size;
        }
        plan(static_cast<zip_uint64_t>(i), name, confined.relative, false);
    }

    write_members(job, reopen);
    if (over)
        throw support::Error(over_limit(shown, max_bytes));

    ExtractResult result;
    std::set<fs::path> seen;
    for (const Outcome& outcome : outcomes) {
        if (!outcome.reason.empty()) {
            result.refused.push_back({outcome.name, outcome.reason});
            continue;
        }
        const Planned& member = (outcome.later ? job->later : job->members)[outcome.member];
        if (!member.reason.empty())
            result.refused.push_back({member.name, member.reason});
        else if (member.written && seen.insert(dest / member.relative).second)
            result.written.push_back(dest / member.relative);
    }
    return result;
}

}  // namespace

ExtractResult extract_zip(const fs::path& archive, const fs::path& dest, std::uint64_t max_bytes,
                          std::uint64_t max_entries) {
    const std::string shown = "the archive " + archive.string();
    int error = 0;
    ZipArchive zip(zip_open(archive.c_str(), ZIP_RDONLY, &error));
    if (!zip.get())
        cannot_open(shown, error);
    Reopen reopen = [&archive] {
        int ignored = 0;
        return ZipArchive(zip_open(archive.c_str(), ZIP_RDONLY, &ignored));
    };
    return extract_open(std::move(zip), reopen, shown, dest, max_bytes, max_entries);
}

ExtractResult extract_zip(int fd, const std::string& shown, const fs::path& dest,
                          std::uint64_t max_bytes, std::uint64_t max_entries) {
    // The archive gets its own descriptor: libzip closes the one it was given.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        throw support::OsError(errno, dest);
    if (::lseek(own, 0, SEEK_SET) != 0) {
        int code = errno;
        ::close(own);
        throw support::OsError(code, dest);
    }
    int error = 0;
    ZipArchive zip(zip_fdopen(own, 0, &error));
    if (!zip.get()) {
        ::close(own);
        cannot_open(shown, error);
    }
    // Each further reader needs an open file of its own (a duplicate descriptor would share
    // the read position): the same file opened again through /proc, checked to be the same.
    Reopen reopen = [fd] {
        struct stat first {};
        struct stat again {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        int other = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
        if (other < 0)
            return ZipArchive();
        if (::fstat(fd, &first) != 0 || ::fstat(other, &again) != 0 ||
            first.st_dev != again.st_dev || first.st_ino != again.st_ino) {
            ::close(other);
            return ZipArchive();
        }
        int ignored = 0;
        zip_t* archive = zip_fdopen(other, 0, &ignored);
        if (!archive)
            ::close(other);
        return ZipArchive(archive);
    };
    return extract_open(std::move(zip), reopen, shown, dest, max_bytes, max_entries);
}
}  // namespace kaggle::detail

namespace kaggle {

fs::path log_file_name(const std::string& slug, const std::vector<fs::path>& output_names) {
    std::set<fs::path> taken(output_names.begin(), output_names.end());
    fs::path name = slug + ".log";
    for (int n = 1; taken.count(name); ++n)
        name = slug + (n == 1 ? ".run" : ".run-" + std::to_string(n)) + ".log";
    return name;
}

}  // namespace kaggle
