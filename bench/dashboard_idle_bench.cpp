// Idle cost of the live dashboard: the CPU time `tarrow ui` spends over SECONDS of showing a
// project while the fake Kaggle service answers, with nothing typed.
//
//   dashboard_idle_bench [SECONDS] [TARROW]     (defaults: 10, the tarrow built with it)
//
// The fake service runs in this process on 127.0.0.1 with two notebooks, one of them a run in
// progress whose log the dashboard follows: 300 lines of about 4 kB each (CJK text, a tab,
// progress bars redrawn with carriage returns, colour codes), so that the log pane is full
// of lines far wider than the screen. tarrow runs on a pseudo-terminal of 120x40 in a
// throw-away home; this program keeps reading the terminal so that painting never blocks.
// The figure is the CPU time (user and system, every thread) the dashboard used between one
// second after it started (its first frame and first answers are start-up) and SECONDS
// later, read from /proc, as a share of one core. Prints one line; exit status 1 when the
// dashboard could not be measured.
#include "fake_kaggle/fake_kaggle.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* KEY = "0123456789abcdef0123456789abcdef";

// CPU seconds (user + system) of a process so far, or a negative number.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

constexpr int LOG_LINES = 300;
constexpr std::size_t LINE_BYTES = 4000;

// One log line of about LINE_BYTES bytes, of the kinds that cost a renderer most.
std::string long_line(int i) {
    std::string line = "\x1b[32mstep " + std::to_string(i) + "\x1b[0m\t";
    switch (i % 3) {
        case 0:
            while (line.size() < LINE_BYTES)
                line += "学习率 0.001 损失 0.287 ";  // wide characters
            break;
        case 1:
            for (int p = 0; line.size() < LINE_BYTES; p = (p + 1) % 100)
                line += "\r" + std::to_string(p) + "%|" +
                        std::string(static_cast<std::size_t>(p / 4), '#') + "|";
            break;
        default:
            while (line.size() < LINE_BYTES)
                line += "tensor([0.1234, 0.5678, 0.9012]) ";
    }
    return line + "\n";
}

// Reads and drops whatever the terminal shows for `seconds`.
void drain(int fd, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    char buf[16384];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::read(fd, buf, sizeof buf) <= 0)
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string tarrow = argc > 2 ? argv[2] : TARROW_BINARY;

    fake_kaggle::Service service;
    service.set_credentials({"tester", KEY});
    support::json::Json scenario = support::json::Json::parse(R"({
        "kernels": [
            {"ref": "tester/training", "statuses": ["RUNNING"], "auto_advance": false},
            {"ref": "tester/finished", "statuses": ["COMPLETE"]}],
        "quota": {"gpuQuota": {"timeUsed": "3600s", "totalTimeAllowed": "108000s"}}})");
    support::json::Json& log = scenario["kernels"][0]["log"];
    log = support::json::Json::array();
    for (int i = 0; i < LOG_LINES; ++i)
        log.push_back({{"data", long_line(i)}});
    service.load_scenario(scenario);

    char home_template[] = "/tmp/tarrow-bench-XXXXXX";
    const char* made = ::mkdtemp(home_template);
    if (!made) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path home(made);
    const fs::path project = home / "project";
    fs::create_directories(project);
    std::ofstream(project / "kernel-metadata.json") << R"({"id": "tester/training"})";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KAGGLE_CONFIG_DIR", (home / "kaggle").c_str(), 1);
    ::setenv("TARROW_CONFIG_DIR", (home / "config").c_str(), 1);
    ::setenv("TARROW_DATA_DIR", (home / "data").c_str(), 1);
    ::setenv("TARROW_KAGGLE_ENDPOINT", service.base_url().c_str(), 1);
    ::setenv("KAGGLE_USERNAME", "tester", 1);
    ::setenv("KAGGLE_KEY", KEY, 1);
    ::setenv("TERM", "xterm-256color", 1);
    ::unsetenv("TARROW_NO_REPL");

    int master = -1, slave = -1;
    winsize size{40, 120, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        std::perror("openpty");
        return 1;
    }
    std::vector<std::string> words{tarrow, "ui", "--dir", project.string()};
    std::vector<char*> args;
    for (auto& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_adddup2(&actions, slave, fd);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(slave);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", tarrow.c_str());
        return 1;
    }

    drain(master, 1.0);
    const double before = cpu_seconds(pid);
    const auto start = Clock::now();
    drain(master, seconds);
    const double after = cpu_seconds(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    [[maybe_unused]] ssize_t typed = ::write(master, "q", 1);
    drain(master, 1.0);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    fs::remove_all(home);
    if (before < 0 || after < 0) {
        std::fprintf(stderr, "the dashboard ended before it could be measured\n");
        return 1;
    }
    const double cpu = after - before;
    std::printf("dashboard idle CPU  %.2f s over %.1f s  (%.2f%% of one core)\n", cpu, wall,
                100.0 * cpu / wall);
    return 0;
}
