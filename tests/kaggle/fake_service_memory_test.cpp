// ctest-labels: threads
// What the fake Kaggle service holds while it answers for a long run's log: the answer's own
// text and little beside it, and nothing once the answer has gone. The benchmarks ask it for a
// 100 MB log again and again; what one answer holds beyond its text, every answer holds.
//
// This file counts every byte handed out by operator new in the process (its own test binary,
// so no other test pays for the count).
#include "fake_kaggle/fake_kaggle.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocated(void* p) {
    const std::size_t now = live_bytes += malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void* counted_new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    note_allocated(p);
    return p;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr)
        return;
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_new(size);
}
void* operator new[](std::size_t size) {
    return counted_new(size);
}
// The nothrow forms too (std::stable_sort's buffer comes from one): every delete below frees
// with free(), so every new must come from malloc().
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    counted_delete(p);
}
void operator delete(void* p) noexcept {
    counted_delete(p);
}
void operator delete[](void* p) noexcept {
    counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_delete(p);
}

namespace {

using fake_kaggle::Json;

// Sends one request over a plain socket and reads the answer into `into` (reserved by the
// caller, so reading it costs the count nothing), with the connection closed after it.
void exchange(int port, const std::string& request, std::string& into) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a service that never answers meets this bound; a slow build on a busy machine
    // takes its time to send a long log.
    timeval limit{600, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        into.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

TEST(FakeServiceMemory, ALongLogIsAnsweredHoldingLittleBesideItsText) {
    fake_kaggle::Service service;
    fake_kaggle::Kernel kernel;
    kernel.ref = "tester/long";
    kernel.statuses = {"COMPLETE"};
    std::size_t log_bytes = 0;
    const std::string line(90, 'x');
    for (int i = 0; log_bytes < 8'000'000; ++i) {
        kernel.log.push_back({"stdout", i * 0.001, std::to_string(i) + " " + line + "\n", 0});
        log_bytes += kernel.log.back().data.size();
    }
    service.add_kernel(std::move(kernel));
    const auto credentials = service.credentials();
    const auto authorization =
        httplib::make_basic_authentication_header(credentials.username, credentials.key);
    const std::string body = R"({"userName": "tester", "kernelSlug": "long"})";
    const std::string headers = "Host: 127.0.0.1\r\n" + authorization.first + ": " +
                                authorization.second + "\r\nConnection: close\r\n";

    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"one-shot log answer",
         "POST /v1/kernels.KernelsApiService/ListKernelSessionOutput HTTP/1.1\r\n" + headers +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body},
        {"live stream of an ended run",
         "GET /v1/kernels/logs/stream/tester/long HTTP/1.1\r\n" + headers + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer;
        answer.reserve(3 * log_bytes);
        const std::size_t before = live_bytes.load();
        peak_bytes = before;
        exchange(service.port(), c.request, answer);
        const std::size_t held = peak_bytes.load() - before;
        // The connection closes as the service sends its last byte; its thread lets the
        // answer go just after, so the count is read once it has (or after a generous bound).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (live_bytes.load() >= before + (std::size_t{1} << 20) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t after = live_bytes.load();

        const auto head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
        const std::size_t sent = answer.size() - head_end - 4;
        EXPECT_GT(sent, log_bytes);
        // The text it sends, and a little for the rest of the answer (the old way built the
        // log as a document, then as text, then as text again: about six times the log).
        EXPECT_LT(held, sent + sent / 2) << "held " << held << " bytes to send " << sent;
        // Once the answer has gone, the service holds what it held before, give or take the
        // record of the request.
        EXPECT_LT(after, before + (std::size_t{1} << 20)) << after - before;

        // And the answer is the whole log, in order.
        Json parsed = Json::parse(answer.substr(head_end + 4));
        const Json log = parsed.is_array() ? parsed : Json::parse(parsed["log"].get<std::string>());
        ASSERT_TRUE(log.is_array());
        ASSERT_GT(log.size(), 1u);
        EXPECT_EQ(log[0]["data"], "0 " + line + "\n");
        EXPECT_EQ(log[1]["time"], 0.001);
        EXPECT_EQ(log.back()["stream_name"], "stdout");
    }
}

}  // namespace
