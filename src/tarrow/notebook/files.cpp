// Byte-exact notebook files, the saved undo record, and putting the user's bytes back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "support/errors.h"
#include "support/files.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"

namespace tarrow::notebook {

namespace files = support::files;
namespace json = support::json;
using support::OsError;

namespace {

// Writes all of `data` at offset 0 of an open file, cuts the file to that length and
// syncs it; returns 0 or the errno of the failed step.
int overwrite_fd(int fd, std::string_view data) {
    off_t at = 0;
    while (static_cast<std::size_t>(at) < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + at, data.size() - static_cast<std::size_t>(at), at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        at += n;
    }
    if (::ftruncate(fd, at) != 0 || ::fsync(fd) != 0)
        return errno;
    return 0;
}

// A file with several hard links cannot be swapped by a rename without cutting it off from
// its other names, so its content is rewritten in place. The undo record (saved before the
// injection and kept until the restore has succeeded) holds the original meanwhile; a
// failed write puts the old bytes back as far as it still can.
void write_in_place(const fs::path& target, std::string_view text) {
    std::string before = files::read_bytes(target);
    int fd;
    do {
        fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw OsError(errno, target);
    if (int code = overwrite_fd(fd, text)) {
        overwrite_fd(fd, before);
        ::close(fd);
        throw OsError(code, target);
    }
    if (::close(fd) != 0)
        throw OsError(errno, target);
}

// A stable file name for a path (the same FNV-1a digest the undo records were always named by).
using files::path_key;

// The file's bytes, or nullopt when nothing is at the path. Any other read failure (a
// FIFO or device in its place included, which is never opened for a blocking read) is
// reported through `unreadable`.
std::optional<std::string> current_bytes(const fs::path& path, bool& unreadable) {
    unreadable = false;
    try {
        return files::read_regular(path);
    } catch (const OsError& e) {
        if (!e.is_missing())
            unreadable = true;
        return std::nullopt;
    } catch (const files::NotRegularFile&) {
        unreadable = true;
        return std::nullopt;
    }
}

// A time as the record keeps it: [seconds, nanoseconds].
Json time_json(const timespec& t) {
    return Json::array({static_cast<long long>(t.tv_sec), static_cast<long long>(t.tv_nsec)});
}

std::optional<timespec> time_of(const Json* value) {
    if (!value || !value->is_array() || value->size() != 2 || !(*value)[0].is_number_integer() ||
        !(*value)[1].is_number_integer())
        return std::nullopt;
    timespec t{};
    t.tv_sec = static_cast<time_t>((*value)[0].get<long long>());
    t.tv_nsec = static_cast<long>((*value)[1].get<long long>());
    if (t.tv_nsec < 0 || t.tv_nsec >= 1000000000L)
        return std::nullopt;
    return t;
}

// Puts the original's times back on a file that holds its bytes again; a file system
// that will not take them leaves the time of the write, which is no reason to fail.
void put_times_back(const fs::path& path, const std::optional<FileTimes>& times) {
    if (!times)
        return;
    const timespec both[2] = {times->accessed, times->modified};
    (void)::utimensat(AT_FDCWD, path.c_str(), both, 0);
}

// The first free name beside the notebook for its original (or a plain file that already
// holds exactly these bytes), so a kept original never overwrites an earlier one. A link
// under such a name is never taken: writing through it would put the file elsewhere.
fs::path free_kept_path(const fs::path& real, const std::string& original) {
    const std::string base = real.string() + std::string(detail::KEPT_ORIGINAL_SUFFIX);
    for (int n = 1;; ++n) {
        fs::path candidate = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(candidate, ec).type();
        if (type == fs::file_type::not_found)
            return candidate;
        if (type == fs::file_type::none)
            throw OsError(ec.value(), candidate);
        if (type != fs::file_type::regular)
            continue;
        bool unreadable = false;
        std::optional<std::string> held = current_bytes(candidate, unreadable);
        if (held && *held == original)
            return candidate;
    }
}

// The undo record saved for the notebook, or nullopt. Two forms are read: the current one
// (the original bytes in a file of their own, named by the record, with a digest of the
// injected bytes) and the earlier one that held both texts inline, which a run killed by an
// earlier build may have left. An unusable record (it is only ever replaced whole, so this
// means someone else's file) is reported and left alone.
std::optional<UndoRecord> load_undo(const fs::path& record_path) {
    json::FileRead read;
    try {
        read = json::read_file(record_path);
    } catch (const files::NotRegularFile&) {
        read.state = json::FileRead::State::Unusable;
        read.problem = "it is not a regular file";
    }
    if (read.missing())
        return std::nullopt;
    std::string problem = read.ok() ? std::string("it is not an undo record") : read.problem;
    if (read.ok()) {
        const json::Json* original = json::member(read.value, "original");
        const json::Json* injected = json::member(read.value, "injected");
        if (original && injected && original->is_string() && injected->is_string())
            return UndoRecord{original->get<std::string>(),
                              api::sha256_hex(injected->get_ref<const std::string&>()),
                              std::nullopt, ""};
        const std::string file = json::string_or(read.value, "original_file");
        const std::string digest = json::string_or(read.value, "injected_sha256");
        // The record names a file beside itself, never a path elsewhere.
        if (!file.empty() && file.find('/') == std::string::npos && file != "." && file != ".." &&
            digest.size() == 64) {
            try {
                UndoRecord undo{files::read_regular(record_path.parent_path() / file), digest,
                                std::nullopt, ""};
                const auto accessed = time_of(json::member(read.value, "atime"));
                const auto modified = time_of(json::member(read.value, "mtime"));
                if (accessed && modified)
                    undo.times = FileTimes{*accessed, *modified};
                return undo;
            } catch (const std::exception& e) {
                problem = std::string("its original cannot be read: ") + e.what();
            }
        }
    }
    ui::warn("Ignoring the notebook undo record " + record_path.string() + ": " + problem + ".");
    return std::nullopt;
}

// Drops the record before the original it names, so a record never names a missing file.
void drop_undo(const fs::path& record_path) {
    std::error_code ignored;
    fs::remove(record_path, ignored);
    fs::remove(fs::path(record_path).replace_extension(".orig"), ignored);
}

// What the notebook holds when the restore comes.
enum class Found { nothing, original, pushed_copy, other };

// Compares the file with the original and the pushed copy as it reads it, without a copy
// of a large notebook in memory; when this run no longer holds the pushed copy (a record
// left by an earlier run), by its digest. A file that cannot be read counts as another
// (the user's), never as nothing.
Found what_file_holds(const fs::path& path, const UndoRecord& undo) {
    try {
        if (files::holds_exactly(path, undo.original))
            return Found::original;
        const bool pushed = undo.injected.empty()
                                ? api::sha256_hex(files::read_regular(path)) == undo.injected_sha256
                                : files::holds_exactly(path, undo.injected);
        return pushed ? Found::pushed_copy : Found::other;
    } catch (const OsError& e) {
        return e.is_missing() ? Found::nothing : Found::other;
    } catch (const files::NotRegularFile&) {
        return Found::other;
    }
}

// Why settle() is called: right after a push, or for a record an earlier run left.
enum class Occasion { after_push, after_crash };

// Brings the notebook back to the user's bytes without ever overwriting a change of
// theirs, says what happened when there is something to say, and drops the saved record.
RestoreOutcome settle(const fs::path& notebook_path, const UndoRecord& undo, Occasion occasion) {
    // The user's own bytes are going back: finish even when Ctrl-C comes meanwhile.
    support::interrupt::Defer defer;
    const fs::path real = files::resolve(notebook_path);
    const fs::path record = detail::undo_record_path(real);
    const Found found = what_file_holds(real, undo);

    RestoreOutcome outcome;
    fs::path kept;
    if (found == Found::original) {
        outcome = RestoreOutcome::unchanged;
    } else if (found == Found::other) {
        kept = free_kept_path(real, undo.original);
        detail::write_exact(kept, undo.original);
        outcome = RestoreOutcome::kept_users_file;
    } else {
        // The saved original, when it is still there, holds these very bytes: they are
        // copied from it inside the kernel (and checked) rather than written from memory.
        detail::write_exact(real, undo.original, detail::undo_original_path(real));
        put_times_back(real, undo.times);
        outcome = RestoreOutcome::restored;
    }
    // Done before anything is said: a record left behind by a line that could not be printed
    // would have the next run settle this notebook again, and keep the user's file a second
    // time.
    drop_undo(record);
    if (outcome == RestoreOutcome::kept_users_file) {
        if (occasion == Occasion::after_push)
            ui::warn(notebook_path.string() +
                     " was changed while the push ran, so your version is kept; the notebook as "
                     "it was before the push is saved as " +
                     kept.string() + ".");
        else
            ui::warn(notebook_path.string() +
                     " was changed after an interrupted run left the tracker cell in it, so your "
                     "version is kept; the notebook as it was before that run is saved as " +
                     kept.string() + ".");
    } else if (outcome == RestoreOutcome::restored && occasion == Occasion::after_crash) {
        ui::info("Put " + notebook_path.string() +
                 " back as it was before an interrupted run injected the tracker cell.");
    }
    return outcome;
}

}  // namespace

namespace detail {

std::string read_exact(const fs::path& path) {
    std::string text = files::read_regular(path);
    support::text::require_utf8(text);
    return text;
}

void write_exact(const fs::path& path, std::string_view text, const fs::path& copy_from,
                 nlink_t own_links) {
    // The real file is the one written: the temporary file goes beside it, and a symlink
    // on the way keeps pointing at it.
    const fs::path target = files::resolve(path);
    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode) && st.st_nlink > 1 + own_links) {
        write_in_place(target, text);
        return;
    }
    // The saved original is most often the user's own file under a second name: it goes
    // back as it is, with its owner, mode and bytes, which costs no write.
    if (!copy_from.empty() && files::link_atomic(target, copy_from, text))
        return;
    if (!exists) {
        files::write_atomic_copied(target, text, copy_from,
                                   {.mode = 0600, .make_parents = std::nullopt});
        return;
    }
    files::write_atomic_copied(target, text, copy_from);
}

fs::path undo_record_path(const fs::path& real_notebook_path) {
    return identity::config_dir() / "tracker-undo" /
           (path_key(real_notebook_path.string()) + ".json");
}

fs::path undo_original_path(const fs::path& real_notebook_path) {
    return undo_record_path(real_notebook_path).replace_extension(".orig");
}

// Saves the original bytes as they are, then the small record that names them (in the
// owner-only folder, atomically): a record on disk always names a complete original.
bool save_undo(const fs::path& real_notebook_path, const UndoRecord& undo) {
    // The notebook still holds the original bytes. A notebook with no other name is given a
    // second one here: its file is the saved original (checked to hold those bytes), and
    // the injection puts a new file in its place. Otherwise (another file system, links of
    // the user's) they are copied from it inside the kernel, and checked. The record's own
    // write below syncs the folder for the original's name.
    const fs::path original = undo_original_path(real_notebook_path);
    files::make_dirs(original.parent_path(), 0700);
    std::error_code ignored;
    fs::remove(original, ignored);  // a stale one of ours: a link would not replace it
    struct stat st;
    const bool linked = ::stat(real_notebook_path.c_str(), &st) == 0 && st.st_nlink == 1 &&
                        files::link_atomic(original, real_notebook_path, undo.original, false);
    if (!linked)
        files::write_atomic_copied(original, undo.original, real_notebook_path,
                                   {.mode = 0600, .make_parents = 0700}, false);
    json::Json record = json::Json::object();
    record["notebook"] = real_notebook_path.string();
    record["original_file"] = original.filename().string();
    record["injected_sha256"] = undo.injected_sha256;
    if (undo.times) {
        record["atime"] = time_json(undo.times->accessed);
        record["mtime"] = time_json(undo.times->modified);
    }
    try {
        files::write_atomic(undo_record_path(real_notebook_path), json::dump_file(record),
                            {.mode = 0600, .make_parents = 0700});
    } catch (...) {
        fs::remove(original, ignored);
        throw;
    }
    return linked;
}

void drop_saved_undo(const fs::path& real_notebook_path) {
    drop_undo(undo_record_path(real_notebook_path));
}

}  // namespace detail

RestoreOutcome restore_notebook(const fs::path& notebook_path, const UndoRecord& undo) {
    return settle(notebook_path, undo, Occasion::after_push);
}

bool recover_interrupted(const fs::path& notebook_path) {
    const fs::path real = files::resolve(notebook_path);
    const fs::path record = detail::undo_record_path(real);
    // A run killed while it saved this notebook's original or record may have left a copy of
    // it being written.
    files::remove_stale_temporaries(
        record.parent_path(),
        {record.filename().string(), detail::undo_original_path(real).filename().string()});
    std::optional<UndoRecord> undo = load_undo(record);
    if (!undo)
        return false;
    settle(notebook_path, *undo, Occasion::after_crash);
    return true;
}

}  // namespace tarrow::notebook
