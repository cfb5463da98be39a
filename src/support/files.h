// Files: whole-file reads that tell missing, unreadable and not-UTF-8 apart; atomic
// whole-file writes (a sibling temporary file created exclusively with its final mode,
// written, flushed, renamed over the target; a symlinked target has the file it points
// to replaced and the link kept; an existing target keeps its owner and group where the
// process may set them; on failure the temporary file is removed and the target is
// untouched); `~` expansion and path resolution.
#pragma once

#include <sys/types.h>

#include "support/errors.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace support::files {

namespace fs = std::filesystem;

// Reads a whole file as bytes; throws support::OsError (is_missing() for a missing file).
std::string read_bytes(const fs::path& path);

// Reads a whole file as UTF-8 text; throws support::OsError or support::Utf8Error.
std::string read_text(const fs::path& path);

// Reads a whole regular file as bytes without ever waiting for a writer: a FIFO, device or
// socket (after links) is refused before anything is read, so the call cannot block and
// may run where an interrupt is held back. Throws support::OsError (is_missing() for a
// missing file) or NotRegularFile.
std::string read_regular(const fs::path& path);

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

// Creates the folder and its missing parents; an existing folder is fine.
void make_dirs(const fs::path& path, mode_t mode = 0755);

// Expands a leading "~" or "~user" (HOME, then the password database).
fs::path expand_user(std::string_view path);

// An absolute path with its existing part resolved through symlinks and "." / ".."
// folded; the missing rest is appended as written. A symlink loop throws OsError (ELOOP).
fs::path resolve(const fs::path& path);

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
