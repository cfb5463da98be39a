// libcurl is opened on the first call that needs it, never by the loader at start: a process
// that has not touched the network has no libcurl mapped, and the first call forwards to the
// real function.
#include "kaggle/internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace {

bool libcurl_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcurl") != std::string::npos)
            return true;
    return false;
}

TEST(CurlLoader, OpensLibcurlOnFirstUseOnly) {
    ASSERT_FALSE(libcurl_mapped());
    // An HTTP date in a Retry-After header is read by libcurl (curl_getdate).
    const auto now = std::chrono::system_clock::from_time_t(1445412470);  // 07:27:50 GMT
    EXPECT_EQ(kaggle::detail::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT", now),
              std::chrono::seconds(10));
    EXPECT_TRUE(libcurl_mapped());
}

}  // namespace
