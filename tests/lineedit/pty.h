// Reading what a program writes on a pseudo-terminal, for the driver's tests.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace lineedit_testing {

using namespace std::chrono_literals;

// Reads what the program behind a pseudo-terminal master writes.
class MasterReader {
  public:
    explicit MasterReader(int fd) : fd_(fd) {}

    // Reads until `needle` appears after `from` (default: after what was already found);
    // false on timeout or end of output.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t at = output_.find(needle, mark_);
            if (at != std::string::npos) {
                mark_ = at + needle.size();
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::string& output() const { return output_; }

  private:
    int fd_;
    std::string output_;
    std::size_t mark_ = 0;
};

}  // namespace lineedit_testing
