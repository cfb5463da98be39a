// Files: whole-file reads that tell missing, unreadable and not-UTF-8 apart; atomic
// whole-file writes (a sibling temporary file created exclusively with its final mode,
// written, flushed, renamed over the target; a symlinked target has the file it points
// to replaced and the link kept; an existing target keeps its owner and group where the
// process may set them; on failure the temporary file is removed and the target is
// untouched; a new file made by root gets the owner of its folder), alone or two as one
// change; `~` expansion and path resolution.
//
// The end of the process (support::detached::end_process, which may come while another
// thread writes) lets the atomic writes in flight finish for a moment and undoes those still
// going then, so no temporary file outlives the process that made it, and no write starts
// once the end has begun (finish_writes_for_exit). What the writes record for that lies in
// a fixed table that the end reads without a lock or an allocation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "support/errors.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::files {

namespace fs = std::filesystem;

// Reads a whole file as bytes; throws support::OsError (is_missing() for a missing file).
std::string read_bytes(const fs::path& path);

// Reads a whole regular file as UTF-8 text, refusing anything else unread as read_regular
// does; throws support::OsError, NotRegularFile or support::Utf8Error.
std::string read_text(const fs::path& path);

// Reads a whole regular file as bytes without ever waiting for a writer: a FIFO, device or
// socket (after links) is refused before anything is read, so the call cannot block and
// may run where an interrupt is held back. Throws support::OsError (is_missing() for a
// missing file) or NotRegularFile.
std::string read_regular(const fs::path& path);

// Whether the regular file at the path holds exactly `data`, compared as it is read, up to
// the first difference (a file of another size is not read at all). Throws as read_regular.
bool holds_exactly(const fs::path& path, std::string_view data);

// The path names something that is not a regular file where only a regular file will do.
class NotRegularFile : public ValueError {
  public:
    explicit NotRegularFile(const fs::path& path);
};

struct WriteOptions {
    // The mode the file must have. Without it an existing target keeps its mode and a new
    // file gets 0666 less the umask.
    std::optional<mode_t> mode;
    // Creates missing parent folders with this mode (0700 or 0755), when set.
    std::optional<mode_t> make_parents;
};

// Replaces the file's content atomically; throws support::OsError. Run as root on someone
// else's file (a bind mount, sudo), the replacement still belongs to them.
void write_atomic(const fs::path& path, std::string_view data, const WriteOptions& options = {});

// One file of a change of several: where, what, and how it is written (as write_atomic).
struct Replacement {
    fs::path path;
    std::string_view data;
    WriteOptions options = {};
};

// Replaces two files as one change, each as write_atomic replaces one. Both new contents
// are written and synced beside their files before either is renamed into place, so a
// full disk changes neither; `first` is renamed first, its old file kept under a second
// name meanwhile, and when `second` cannot be put in place `first` is put back as it was
// (removed again when it was missing). Throws support::OsError naming the file that failed.
void write_atomic_pair(const Replacement& first, const Replacement& second);

// As write_atomic, for data that the file `copy_from` most likely holds already (the file
// the data was read from, or a copy of it): its bytes are copied inside the kernel, which
// spares a large file the copy from memory, and checked against the data, which is written
// as usual when they differ or cannot be copied. Without `sync_folder` the new name is left
// to a sync of the folder by the caller's next write there.
void write_atomic_copied(const fs::path& path, std::string_view data, const fs::path& copy_from,
                         const WriteOptions& options = {}, bool sync_folder = true);

// Gives the file at `source` the name `path` as well (a hard link), replacing what is there
// atomically, provided it holds exactly `data`: a large file that must be at both names costs
// neither a copy nor a sync of bytes already on the disk. The file is synced (at once when it
// is clean) before the rename, and the folder after it unless `sync_folder` is false. False,
// with nothing changed, when the two names cannot share the file (another file system, a
// source that is a link or no regular file), when `source` does not hold `data`, or when
// `path` names something other than a regular file of `source`'s owner, group and mode;
// the caller then writes the data. Throws support::OsError when the rename or a sync fails.
bool link_atomic(const fs::path& path, const fs::path& source, std::string_view data,
                 bool sync_folder = true);

// Creates the folder and its missing parents; an existing folder is fine. Run as root, each
// new folder gets the owner and group of the folder it is made in (give_folder_owner).
void make_dirs(const fs::path& path, mode_t mode = 0755);

// Run as root, gives the file or folder open as `fd`, just made in the folder open as
// `dir_fd`, that folder's owner and group: root working in a user's folder (sudo, a
// container) leaves them files they own, not root's. Does nothing for any other user or
// in a folder of root's own; a failure leaves the file as made. Every file this module
// creates (write_atomic, create_temporary) and every folder of make_dirs gets it.
void give_folder_owner(int fd, int dir_fd);
void give_folder_owner(int fd, const struct stat& folder);

// Expands a leading "~" or "~user" (HOME, then the password database).
fs::path expand_user(std::string_view path);

// An absolute path with its existing part resolved through symlinks and "." / ".."
// folded; the missing rest is appended as written. A symlink loop throws OsError (ELOOP).
fs::path resolve(const fs::path& path);

// A name for a temporary file made from `stem` (shortened to stay within the file system's
// limit): "." + stem + ".tmp-<pid>-<n>-<random>". Every call in this process gives another
// name, and the process id and a random part set it apart from other processes' names; its
// creator still creates it exclusively (O_EXCL) and moves on to the next name when taken.
std::string unique_temporary_name(std::string_view stem);

// Removes from `folder` itself (not below it) the temporary files that a process killed
// before its rename or its clean-up left behind, and only those that can only be such a
// file and can no longer be written: named exactly as unique_temporary_name names a
// temporary file of one of `names` (the files the caller's program replaces atomically in
// that folder), a regular file (links are neither followed nor removed), neither written
// nor changed for an hour before `now` (no write takes that long; a writer in another PID
// namespace or on another host is still young), and of a process id that names no live
// process here. Anything else stays, whatever its name. Best effort: a folder that cannot
// be read, or a file that cannot be removed, is passed over in silence.
void remove_stale_temporaries(
    const fs::path& folder, const std::vector<std::string>& names,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Ends the atomic writes of this process as it ends; support::detached::end_process calls
// it. From the call on, a write that starts on another thread throws support::OsError
// (ECANCELED) with nothing made (the calling thread's own writes go on as usual); the writes
// in flight get up to `grace` to finish; any still going then is undone: its temporary
// files removed, and a change of two files of which one was renamed put back as it was.
// Uses no lock and no allocation, only calls a signal handler may make.
void finish_writes_for_exit(std::chrono::milliseconds grace);

// Creates a new empty file (read-write, `mode` less the umask) in the open folder `dir_fd`
// under a unique_temporary_name of `stem`, exclusively and never through a link, taking the
// next name while one exists; sets `name` and returns the descriptor. OsError naming `shown`.
int create_temporary(int dir_fd, std::string_view stem, mode_t mode, std::string& name,
                     const fs::path& shown);

// A new file open for reading and writing in the open folder `dir_fd` that has no name there
// (O_TMPFILE, or where the file system lacks it a create_temporary removed at once): nothing
// else can open, replace or delete it, and it is gone when closed. OsError naming `shown`.
int open_unnamed(int dir_fd, const fs::path& shown);

// A name that stands for a path in a file name: 16 hex digits of its 64-bit FNV-1a digest,
// the same in every build and every process. Not a secret, so no cryptographic hash; two
// paths sharing a key is possible, so a key names something only shared, never owned.
std::string path_key(std::string_view path);

// Renames `path` to the first free name of `path` + `suffix`, then `path` + `suffix` + "-2",
// "-3", ...: an existing file under such a name is never replaced. Returns the new path;
// OsError when the rename fails.
fs::path move_aside(const fs::path& path, std::string_view suffix);

// Every regular file below `root`, at any depth and hidden ones too, as `root` joined with its
// path below it, in the order the walk meets them. A link to a file counts (its target's
// kind decides); links to folders are not entered; a folder that may not be read is passed
// over without a word, as is a `root` that is not a folder. Other failures: OsError.
std::vector<fs::path> regular_files_below(const fs::path& root);

// Whether `relative` names a regular file below the folder `root` (links followed, as stat
// follows them), however long the whole path: past the system's limit on a path, the folders
// on the way are opened one at a time. False for anything else and on any failure.
bool is_regular_below(const fs::path& root, const fs::path& relative);

// The value of an environment variable, or nullopt when unset. A value the program set for
// itself with set_env wins over the process environment.
std::optional<std::string> getenv_opt(const char* name);

// Gives a variable a value for the rest of the process, as getenv_opt reads it. The process
// environment itself is never changed: setenv while another thread reads the environment (a
// credentials check, libcurl looking up its proxy) is a data race, so the program's own
// values live beside it, behind one lock. Children and libraries that read the environment
// directly do not see them.
void set_env(const char* name, const std::string& value);

// Forgets the value set_env gave `name`, or every value with nullptr (tests use this to
// start from the process environment).
void forget_set_env(const char* name = nullptr);

}  // namespace support::files
