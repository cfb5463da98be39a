// Writing what the service names into a destination folder: name confinement, writes that
// never follow a symbolic link below the destination, and zip extraction.
#include "kaggle/internal.h"

#include "support/files.h"
#include "support/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <set>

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
            if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                throw support::OsError(errno, shown);
            fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

std::string write_confined(const fs::path& root, const fs::path& relative,
                           const std::function<void(int fd)>& write) {
    std::vector<std::string> parts = parts_of(relative);
    if (parts.empty())
        return "no file name";
    std::string leaf = parts.back();
    parts.pop_back();
    std::string reason;
    Fd dir = open_folders(open_root(root), root, parts, reason);
    if (!reason.empty())
        return reason;

    struct stat st {};
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return "'" + (root / relative).string() + "' is a folder";
    } else if (errno == ENAMETOOLONG) {
        return NAME_TOO_LONG;
    }

    // A name no file of the transfer and no other process holds, created exclusively.
    std::string temp;
    Fd file(
        support::files::create_temporary(dir.get(), "tarrow-part", 0666, temp, root / relative));
    try {
        write(file.get());
        if (::close(file.release()) != 0)
            throw support::OsError(errno, root / relative);
        if (::renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0)
            throw support::OsError(errno, root / relative);
    } catch (...) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw;
    }
    return {};
}

namespace {

struct ZipArchive {
    zip_t* archive = nullptr;
    ~ZipArchive() {
        if (archive)
            zip_discard(archive);
    }
};

struct ZipMember {
    zip_file_t* file = nullptr;
    ~ZipMember() {
        if (file)
            zip_fclose(file);
    }
};

}  // namespace

namespace {

[[noreturn]] void cannot_open(const std::string& shown, int error) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw support::Error("Cannot open " + shown + ": " + text);
}

ExtractResult extract_open(ZipArchive& zip, const std::string& shown, const fs::path& dest,
                           std::uint64_t max_bytes, std::uint64_t max_entries);

}  // namespace

ExtractResult extract_zip(const fs::path& archive, const fs::path& dest, std::uint64_t max_bytes,
                          std::uint64_t max_entries) {
    const std::string shown = "the archive " + archive.string();
    ZipArchive zip;
    int error = 0;
    zip.archive = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!zip.archive)
        cannot_open(shown, error);
    return extract_open(zip, shown, dest, max_bytes, max_entries);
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
    ZipArchive zip;
    int error = 0;
    zip.archive = zip_fdopen(own, 0, &error);
    if (!zip.archive) {
        ::close(own);
        cannot_open(shown, error);
    }
    return extract_open(zip, shown, dest, max_bytes, max_entries);
}

namespace {

ExtractResult extract_open(ZipArchive& zip, const std::string& shown, const fs::path& dest,
                           std::uint64_t max_bytes, std::uint64_t max_entries) {
    ExtractResult result;
    std::uint64_t total = 0;
    std::set<fs::path> seen;
    zip_int64_t count = zip_get_num_entries(zip.archive, 0);
    // Members cost a file each whatever their size: a flood of empty ones is refused whole.
    if (count > 0 && static_cast<std::uint64_t>(count) > max_entries)
        throw support::Error("Refusing " + shown + ": it holds more than " +
                             std::to_string(max_entries) + " members");
    for (zip_int64_t i = 0; i < count; ++i) {
        support::interrupt::raise_if_pending();
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name)
            throw support::Error("Cannot read " + shown + ": " + zip_strerror(zip.archive));
        std::string name = st.name;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip.archive, static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes);
        bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (opsys == ZIP_OPSYS_UNIX) {
            mode_t mode = static_cast<mode_t>(attributes >> 16);
            if (S_ISLNK(mode)) {
                result.refused.push_back({name, "link entry"});
                continue;
            }
            if ((mode & S_IFMT) != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) {
                result.refused.push_back({name, "not a regular file"});
                continue;
            }
            if (S_ISDIR(mode))
                is_folder = true;
        }
        ConfinedName confined = confine_name(name);
        if (!confined.reason.empty()) {
            result.refused.push_back({name, confined.reason});
            continue;
        }
        if (is_folder) {
            std::string reason;
            open_folders(open_root(dest), dest, parts_of(confined.relative), reason);
            if (!reason.empty())
                result.refused.push_back({name, reason});
            continue;
        }
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            result.refused.push_back({name, "encrypted entry"});
            continue;
        }
        if ((st.valid & ZIP_STAT_SIZE) && st.size > max_bytes - std::min(total, max_bytes))
            throw support::Error("Refusing " + shown + ": it expands beyond the limit of " +
                                 std::to_string(max_bytes) + " bytes");
        std::string reason = write_confined(dest, confined.relative, [&](int fd) {
            ZipMember member;
            member.file = zip_fopen_index(zip.archive, static_cast<zip_uint64_t>(i), 0);
            if (!member.file)
                throw support::Error("Cannot read '" + name +
                                     "' from the archive: " + zip_strerror(zip.archive));
            char buffer[1 << 16];
            for (;;) {
                support::interrupt::raise_if_pending();
                zip_int64_t n = zip_fread(member.file, buffer, sizeof buffer);
                if (n < 0)
                    throw support::Error("Cannot read '" + name +
                                         "' from the archive: " + zip_file_strerror(member.file));
                if (n == 0)
                    break;
                total += static_cast<std::uint64_t>(n);
                if (total > max_bytes)
                    throw support::Error("Refusing " + shown + ": it expands beyond the limit of " +
                                         std::to_string(max_bytes) + " bytes");
                write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)),
                          dest / confined.relative);
            }
        });
        if (!reason.empty()) {
            result.refused.push_back({name, reason});
            continue;
        }
        fs::path written = dest / confined.relative;
        if (seen.insert(written).second)
            result.written.push_back(written);
    }
    return result;
}

}  // namespace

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
