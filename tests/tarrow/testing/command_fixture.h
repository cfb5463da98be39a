// The isolated world a command's test runs in: a fresh home, configuration, data and Kaggle
// folder tree with the environment pointing at it (testing_support::Sandbox), the in-memory
// Kaggle service handed out by every sign-in (fake_client::FakeKaggle), and the project
// folder the tests work in. Both are torn down with the test: the environment, the client
// factory and the sign-in cache are as they were.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/json.h"
#include "tarrow/testing/fake_client.h"
#include "testing/sandbox.h"

namespace command_fixture {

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
