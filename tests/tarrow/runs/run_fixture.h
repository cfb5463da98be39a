// Shared set-up of the run tests: an isolated tree, the in-memory Kaggle client signed in
// as "tester", captured output, a shrunken clock (every pause of a run is a thousandth of
// its real length) and a project folder with a small notebook.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarrow/testing/fake_client.h"
#include "support/sync.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/session.h"
#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace run_fixture {

namespace fs = std::filesystem;

inline const std::string NOTEBOOK =
    "{\r\n    \"cells\": [\r\n        {\"cell_type\": \"code\", \"source\": \"print('h\u00e9')\", "
    "\"metadata\": {}, \"outputs\": [], \"execution_count\": null}\r\n    ],\r\n"
    "    \"metadata\": {}, \"nbformat\": 4, \"nbformat_minor\": 5\r\n}";

inline kaggle::SessionStatus state(std::string status, std::string failure = {}) {
    return kaggle::SessionStatus{std::move(status), std::move(failure), {}};
}

class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tarrow::session::save("tester", 7);
        tarrow::cli_runs::detail::set_time_scale(0.001);
        capture = tarrow::ui::testing::reinit({});
        project = sandbox.root() / "project";
        fs::create_directories(project);
        testing_support::write_file(project / "kernel-metadata.json",
                                    R"({"id": "tester/demo", "title": "Demo run", )"
                                    R"("code_file": "demo.ipynb", "language": "python", )"
                                    R"("kernel_type": "notebook", "enable_gpu": false})");
        testing_support::write_file(project / "demo.ipynb", NOTEBOOK);
    }
    void TearDown() override {
        tarrow::cli_runs::detail::set_time_scale(1.0);
        tarrow::ui::testing::reset();
        support::interrupt::clear();
    }

    // The run's log as the stream replays it, one event per text.
    void log(const std::vector<std::string>& lines) {
        kaggle.client->events.clear();
        for (const auto& l : lines)
            kaggle.client->events.push_back({l, "stdout", 0});
    }

    // Makes every status poll wait (a few seconds at most) until the client has seen `n`
    // calls of `op`, so a test does not depend on how fast the streamer thread starts.
    void polls_wait_for(const std::string& op, int n) {
        // A plain pointer: the hook lives inside the client, a shared one would keep it alive.
        fake_client::FakeClient* client = kaggle.client.get();
        client->before["kernel_status"] = [client, op, n] {
            for (int i = 0; i < 5000 && client->count(op) < n; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }

    // Holds every status poll until the output shows `text` (a failure after 30 s), so that
    // the run cannot end before a line that another thread prints.
    void polls_wait_for_output(const std::string& text) {
        std::shared_ptr<tarrow::ui::testing::Capture> shown = capture;
        kaggle.client->before["kernel_status"] = [shown, text] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                {
                    std::lock_guard guard(shown->mutex);
                    if (shown->out.find(text) != std::string::npos)
                        return;
                }
                if (std::chrono::steady_clock::now() > until) {
                    ADD_FAILURE() << "the output never showed: " << text;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
    }

    std::string out() {
        std::lock_guard guard(capture->mutex);
        return capture->out;
    }
    std::string err() {
        std::lock_guard guard(capture->mutex);
        return capture->err;
    }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
    std::shared_ptr<tarrow::ui::testing::Capture> capture;
    fs::path project;
};

// How many times `needle` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace run_fixture
