// Peak memory of reading a large run log through the Kaggle client, from the fake service.
//
//   bench_log_memory [MEGABYTES]     (default 77)
//
// The fake service runs in a child process with a finished run whose log holds about MEGABYTES
// of text in lines of 100 bytes. Each case runs in a fresh child of its own and reports how far
// its peak resident size rose over what it was before the call, in megabytes and as a multiple
// of the log's text: the whole log through the output listing (kernel_log), and the whole-log
// answer of a finished run's live stream, delivered event by event.
#include "kaggle/client.h"

#include "fake_kaggle/fake_kaggle.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

constexpr const char* KERNEL = "tester/big";
constexpr std::size_t LINE = 100;

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs the fake service in a child until `hold` is closed; the port is written to `ready`.
pid_t start_service(std::size_t megabytes, int ready, int hold, int hold_writer) {
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::close(hold_writer);
    fake_kaggle::Service service;
    fake_kaggle::Kernel kernel;
    kernel.ref = KERNEL;
    kernel.statuses = {"COMPLETE"};
    std::string line(LINE - 1, 'x');
    line += '\n';
    std::size_t lines = megabytes * 1000 * 1000 / LINE;
    kernel.log.reserve(lines);
    for (std::size_t i = 0; i < lines; ++i)
        kernel.log.push_back({"stdout", static_cast<double>(i) / 100, line, 0});
    service.add_kernel(std::move(kernel));
    int port = service.port();
    write_all(ready, &port, sizeof port);
    char byte;
    while (::read(hold, &byte, 1) > 0) {
    }
    service.stop();
    std::_Exit(0);
}

struct Measure {
    long baseline_kib = 0;
    long peak_kib = 0;
    std::size_t log_bytes = 0;
};

// Runs one case in a child process and reports its measure.
Measure measure(const std::function<std::size_t(kaggle::Client&)>& read_log, int port) {
    int out[2];
    if (::pipe(out) != 0)
        std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        fake_kaggle::Credentials who;
        kaggle::Options options;
        options.endpoint = "http://127.0.0.1:" + std::to_string(port);
        auto client = kaggle::make_http_client({who.username, who.key}, options);
        Measure m;
        m.baseline_kib = peak_kib();
        try {
            m.log_bytes = read_log(*client);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
            std::_Exit(1);
        }
        m.peak_kib = peak_kib();
        write_all(out[1], &m, sizeof m);
        std::_Exit(0);
    }
    ::close(out[1]);
    Measure m;
    bool ok = read_all(out[0], &m, sizeof m);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ok)
        std::exit(1);
    return m;
}

// The rise against the log's text (the JSON array of its events, as the service sends it).
void report(const char* name, const Measure& m, std::size_t log_text_bytes) {
    double log_mb = static_cast<double>(log_text_bytes) / 1e6;
    double rise_mb = static_cast<double>(m.peak_kib - m.baseline_kib) * 1024 / 1e6;
    std::printf("%-34s log %7.1f MB   peak rise %7.1f MB   %.2f x the log\n", name, log_mb, rise_mb,
                log_mb > 0 ? rise_mb / log_mb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 77;
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
        return 1;
    pid_t service = start_service(megabytes, ready[1], hold[0], hold[1]);
    ::close(hold[0]);
    int port = 0;
    if (!read_all(ready[0], &port, sizeof port))
        return 1;

    Measure listing =
        measure([](kaggle::Client& client) { return client.kernel_log(KERNEL).size(); }, port);
    report("kernel_log (output listing)", listing, listing.log_bytes);
    report("stream_kernel_log (finished run)",
           measure(
               [](kaggle::Client& client) {
                   std::size_t bytes = 0;
                   client.stream_kernel_log(KERNEL,
                                            [&](const kaggle::LogEvent& event) {
                                                bytes += event.data ? event.data->size() : 0;
                                            },
                                            {});
                   return bytes;
               },
               port),
           listing.log_bytes);

    ::close(hold[1]);
    int status = 0;
    ::waitpid(service, &status, 0);
    return 0;
}
