// Test isolation shared by every test binary.
//
// Linking tarrow_testing registers a global environment that points HOME,
// KAGGLE_CONFIG_DIR, TARROW_CONFIG_DIR, TARROW_DATA_DIR and the XDG folders at a fresh
// temporary tree and clears the variables that would reach a real account or change
// output (KAGGLE_USERNAME, KAGGLE_KEY, TARROW_KAGGLE_ENDPOINT, TARROW_COMPACT, NO_COLOR,
// FORCE_COLOR, TARROW_TRACEBACK, COLUMNS). A test that needs its own clean tree uses a
// Sandbox; ScopedEnv sets or unsets one variable for a scope.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

namespace fs = std::filesystem;

// A temporary folder removed with everything below it when the object dies.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rest) const { return path_ / rest; }

  private:
    fs::path path_;
};

// Sets (or with nullopt unsets) an environment variable, restoring the old value.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Changes the working directory for a scope, restoring it afterwards.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    fs::path old_;
};

// A fresh home/config/data/kaggle tree with the environment pointing at it for the
// lifetime of the object (restored afterwards).
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    const fs::path& root() const { return dir_.path(); }
    fs::path home() const { return dir_ / "home"; }
    fs::path config_dir() const { return dir_ / "config"; }
    fs::path data_dir() const { return dir_ / "data"; }
    fs::path kaggle_dir() const { return dir_ / "kaggle"; }

  private:
    TempDir dir_;
    std::optional<ScopedEnv> env_[6];
};

// Sets the process umask for a scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

// Limits the size of the files the process writes for a scope (RLIMIT_FSIZE, with SIGXFSZ
// ignored meanwhile): a write past `bytes` fails with EFBIG as on a full disk, for root too.
class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(std::size_t bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  private:
    struct rlimit old_limit_;
    void (*old_handler_)(int);
};

// The permission bits of a file (links followed); a failed stat fails the test.
mode_t mode_of(const fs::path& path);

// Makes file permission bits count for the calling thread while alive, for root too: root's
// right to read and search every folder (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) is dropped
// from this thread's effective capabilities and given back afterwards. A folder of mode 000
// is then unreadable to the thread, as it is to any other user. Threads started meanwhile
// inherit the reduced set. Does nothing for a user without those rights.
class ScopedPermissionChecks {
  public:
    ScopedPermissionChecks();
    ~ScopedPermissionChecks();
    ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
    ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;

  private:
    bool dropped_ = false;
};

// Runs body(i) for i in [0, count) in `count` child processes started together (they wait
// at one gate, opened once all exist) and returns how many of them failed: a body that throws
// or a child that does not end with status 0. Call it while the test runs no other thread: a
// child has only the thread that forked it.
int in_processes(int count, const std::function<void(int)>& body);

// The id of a process that has ended and been reaped: no live process has it (until the
// system hands it out again, which it does only after it has gone through the others).
pid_t gone_pid();

// Small file helpers for fixtures.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Puts a FIFO, or with `fifo` false an empty folder, where a file is expected (its parent
// folders made as needed).
void make_non_regular(const fs::path& path, bool fifo);
// The message of the support::files::NotRegularFile that `operation` throws, or "not refused"
// when it throws nothing.
std::string refusal_of(const std::function<void()>& operation);

}  // namespace testing_support
