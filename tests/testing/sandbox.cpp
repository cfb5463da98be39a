/*
 * Sets up the isolation every test in the binary runs under, plus scoped helpers that change
 * process state and put it back. A global gtest environment unsets a fixed list of variables and
 * installs a Sandbox, which creates home, config, data and kaggle folders under its dir_ and
 * points HOME, the XDG variables and the program's own folder variables at them. The Scoped
 * classes take the old value in their constructor and restore it in their destructor: environment
 * variables, working folder, umask, file size limit and capability bits. The remaining functions
 * write and read files, make non-regular files, and fork processes for tests that need several at
 * once.
 */
#include "testing/sandbox.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place with a unique suffix, so it needs a writable,
    // NUL-terminated buffer rather than the string's own data.
    std::string templ = (fs::temp_directory_path() / "tarrow-test-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave folders without owner permissions; adding them back first lets remove_all
    // descend and delete. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// A value the program set for itself would hide the one a test sets here: both ends of the
// scope start from the process environment.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    support::files::forget_set_env(name_.c_str());
    // old_ stays empty when the variable was unset, so the destructor unsets it rather than
    // setting an empty value.
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // Called again on the way out, so the restored value is not hidden by one the program set
    // during the scope.
    support::files::forget_set_env(name_.c_str());
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// The old folder is read before changing; if changing throws, construction fails and there is
// nothing to restore.
ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    fs::current_path(old_);
}

Sandbox::Sandbox() {
    support::files::forget_set_env();
    for (const char* sub : {"home", "config", "data", "kaggle"})
        fs::create_directories(dir_ / sub);
    // Each variable points inside the sandbox, the XDG ones under the sandbox home, so nothing a
    // test runs reads or writes the real user folders.
    env_[0].emplace("HOME", home().string());
    env_[1].emplace("TARROW_CONFIG_DIR", config_dir().string());
    env_[2].emplace("TARROW_DATA_DIR", data_dir().string());
    env_[3].emplace("KAGGLE_CONFIG_DIR", kaggle_dir().string());
    env_[4].emplace("XDG_CONFIG_HOME", (home() / ".config").string());
    env_[5].emplace("XDG_DATA_HOME", (home() / ".local/share").string());
}

Sandbox::~Sandbox() {
    support::files::forget_set_env();
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    // trunc replaces any earlier content and binary keeps the bytes unchanged; the stream state is
    // checked after writing, so a failed open and a failed write both throw.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    // rdbuf copies the whole file in one step; opened in binary so the bytes come back as stored.
    ss << in.rdbuf();
    return ss.str();
}

void make_non_regular(const fs::path& path, bool fifo) {
    fs::create_directories(path.parent_path());
    // A directory by default, or a named pipe readable and writable only by the owner, placed
    // where a regular file would be.
    if (!fifo)
        fs::create_directory(path);
    else if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the FIFO " + path.string());
}

// Returns the message of NotRegularFile; any other exception reaches the caller, and an operation
// that completes gives "not refused".
std::string refusal_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const support::files::NotRegularFile& e) {
        return e.what();
    }
    return "not refused";
}

namespace {

// Isolates the whole test binary before any test runs.
class IsolatedEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Unset before the sandbox is made, so no test sees these settings from the shell that
        // started it.
        for (const char* name :
             {"KAGGLE_USERNAME", "KAGGLE_KEY", "TARROW_KAGGLE_ENDPOINT", "TARROW_COMPACT",
              "NO_COLOR", "FORCE_COLOR", "TARROW_TRACEBACK", "COLUMNS", "TARROW_NO_REPL"})
            ::unsetenv(name);
        sandbox_ = std::make_unique<Sandbox>();
    }
    void TearDown() override { sandbox_.reset(); }

  private:
    std::unique_ptr<Sandbox> sandbox_;
};

// Registered during static initialization; gtest owns the environment and calls SetUp before the
// first test and TearDown after the last.
const auto* const registered [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

}  // namespace
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    ::umask(old_);
}

// SIGXFSZ is ignored for the scope, so a write past the limit fails with EFBIG instead of killing
// the process; only the soft limit changes.
ScopedFileSizeLimit::ScopedFileSizeLimit(std::size_t bytes)
    : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular file
    // of mode 0100644 gives 0644.
    return st.st_mode & 07777;
}

namespace {

// Sets or clears the two capabilities in this thread's effective set; false when not possible.
bool set_dac_capabilities(bool on) {
    // Version 3 of the capability structures uses two 32-bit words; capability n lives in word n /
    // 32 at bit n % 32, so number 33 would be word 1, bit 1.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        const unsigned bit = 1u << (cap % 32);
        // A capability outside the permitted set cannot be raised again, so the function returns
        // before capset and changes nothing.
        if (!(data[cap / 32].permitted & bit))
            return false;
        if (on)
            data[cap / 32].effective |= bit;
        else
            data[cap / 32].effective &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// dropped_ records whether the capabilities were actually cleared, so the destructor raises them
// only then; a process without them already faces permission checks.
ScopedPermissionChecks::ScopedPermissionChecks() : dropped_(set_dac_capabilities(false)) {}

ScopedPermissionChecks::~ScopedPermissionChecks() {
    if (dropped_)
        set_dac_capabilities(true);
}

// Forks a child that exits at once and reaps it, so the returned pid names a process that has
// ended; waitpid is retried on EINTR until the child is reaped.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

// Runs body(i) for i from 0 to count - 1, each in its own forked child, all released together;
// returns how many did not run or did not exit with status 0.
int in_processes(int count, const std::function<void(int)>& body) {
    int gate[2];
    if (::pipe(gate) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Blocks until the parent closes the write end; read then returns 0 and every child
            // goes on at about the same moment.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            int status = 0;
            try {
                body(i);
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    // Closing the write end lets every child past the gate at once.
    ::close(gate[0]);
    ::close(gate[1]);
    // Children never forked count as failures: with count 4 and fork failing on the third, failed
    // starts at 2.
    int failed = count - static_cast<int>(children.size());
    for (pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A nonzero exit and an ending by signal each count as one failure.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    return failed;
}

}  // namespace testing_support
