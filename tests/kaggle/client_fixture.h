// Shared fixture of the Kaggle client's wire tests: an isolated home, the fake Kaggle service on
// 127.0.0.1 and a real client pointed at it with short timeouts.
#pragma once

#include "kaggle/client.h"

#include "fake_kaggle/fake_kaggle.h"
#include "testing/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace client_testing {

namespace fs = std::filesystem;
using kaggle::Json;
using namespace std::chrono_literals;

// A scripted failure answering `status`: a JSON error body with the message, or `raw` as is.
inline fake_kaggle::Failure failure(int status, std::string message,
                                    std::optional<std::string> raw = std::nullopt) {
    fake_kaggle::Failure f;
    f.status = status;
    f.message = std::move(message);
    f.raw_body = std::move(raw);
    return f;
}

// Encodes to standard Base64 with "=" padding, enough to rebuild the Basic Authorization header
// the client is expected to send; for example "ab" skips the loop, takes the two-byte branch with
// n = 0x616200 and yields "YWI=".
inline std::string base64(const std::string& text) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Only whole three-byte groups pass this test; a leftover of one or two bytes is handled after
    // the loop, and an empty text gives an empty result.
    for (; i + 2 < text.size(); i += 3) {
        // Each byte is cast to unsigned char first so that bytes above 0x7F are not sign-extended
        // into the upper bits of n.
        unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                     (static_cast<unsigned char>(text[i + 1]) << 8) |
                     static_cast<unsigned char>(text[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One leftover byte fills only two six-bit digits, so two "=" pad the group to four
    // characters; two leftover bytes fill three digits and take one "=".
    if (i + 1 == text.size()) {
        unsigned n = static_cast<unsigned char>(text[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                     (static_cast<unsigned char>(text[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Each test gets its own sandbox, service and client; the sandbox is declared first, so it is
// built before the service and torn down after it.
class ClientTest : public ::testing::Test {
  protected:
    ClientTest() { client = make_client(); }

    // Signs in as the service's own test user.
    std::shared_ptr<kaggle::Client> make_client(kaggle::Options options = {}) {
        return make_client(service.credentials(), options);
    }

    std::shared_ptr<kaggle::Client> make_client(const fake_kaggle::Credentials& credentials,
                                                kaggle::Options options = {}) {
        // Only options the caller left empty or at their defaults are filled in, except
        // connect_timeout, which is set to 5 s every time.
        if (options.endpoint.empty())
            options.endpoint = service.base_url();
        options.connect_timeout = 5s;
        if (options.user_agent.empty())
            options.user_agent = "client-test/1.0";
        // The test is against a default-built Options, so a caller who passes exactly the default
        // timeout still gets 20 s.
        if (options.rpc_timeout == kaggle::Options{}.rpc_timeout)
            options.rpc_timeout = 20s;
        if (options.low_speed_time == kaggle::Options{}.low_speed_time)
            options.low_speed_time = 20s;
        return kaggle::make_http_client({credentials.username, credentials.key}, options);
    }

    // The Authorization header the signed-in test user sends.
    std::string basic() const {
        auto c = service.credentials();
        return "Basic " + base64(c.username + ":" + c.key);
    }

    // The one recorded request of a call (fails the test when there is not exactly one).
    fake_kaggle::RecordedRequest only(fake_kaggle::Call call) const {
        auto requests = service.requests(call);
        EXPECT_EQ(requests.size(), 1u) << fake_kaggle::call_name(call);
        // With no request it returns an empty one so the test goes on to report its other
        // expectations; with several it returns the first.
        return requests.empty() ? fake_kaggle::RecordedRequest{} : requests.front();
    }

    // By default each status call moves the run one step through QUEUED, RUNNING, COMPLETE.
    fake_kaggle::Kernel kernel(const std::string& ref, std::vector<std::string> statuses = {
                                                           "QUEUED", "RUNNING", "COMPLETE"}) {
        fake_kaggle::Kernel k;
        k.ref = ref;
        k.title = "Notebook " + ref;
        k.statuses = std::move(statuses);
        return k;
    }

    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
    std::shared_ptr<kaggle::Client> client;
};

}  // namespace client_testing
