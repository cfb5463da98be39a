// The isolated world a command's test runs in: a fresh home, configuration, data and Kaggle
// folder tree with the environment pointing at it (testing_support::Sandbox), the in-memory
// Kaggle service handed out by every sign-in (fake_client::FakeKaggle), and the project
// folder the tests work in. Both are torn down with the test: the environment, the client
// factory and the sign-in cache are as they were. HeldStore holds one of the program's
// stores as another process would.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "support/json.h"
#include "tarrow/state/identity.h"
#include "tarrow/testing/fake_client.h"
#include "testing/sandbox.h"

namespace command_fixture {

// A store's lock held as another process holds it: a flock taken through an open file of
// the lock file's own, for as long as the object lives. `store` is the file the lock guards
// ("config.json", "datasets.json", "local_uploads.json").
class HeldStore {
  public:
    explicit HeldStore(std::string_view store) : file_(tarrow::identity::lock_file(store)) {
        std::filesystem::create_directories(file_.parent_path());
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0) << file_;
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << file_;
    }
    ~HeldStore() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;

  private:
    std::filesystem::path file_;
    int fd_ = -1;
};

class CommandTest : public ::testing::Test {
  protected:
    fake_client::FakeClient& client() { return *kaggle.client; }
    // A project folder inside the sandbox; a test makes it when it needs one.
    std::filesystem::path project() const { return sandbox.root() / "proj"; }
    std::filesystem::path metadata_file() const { return project() / "kernel-metadata.json"; }
    support::json::Json metadata() const {
        return support::json::Json::parse(testing_support::read_file(metadata_file()));
    }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
};

}  // namespace command_fixture
