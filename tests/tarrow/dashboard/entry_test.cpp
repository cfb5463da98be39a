// The dashboard's entry in-process: its two refusals (nothing started, nothing painted),
// the `x` step between two showings, and the report of an error that stopped it. What
// needs a real terminal is in tests/e2e/dashboard_e2e_test.cpp.
#include <gtest/gtest.h>

#include "tarrow/dashboard/dashboard.h"
#include "tarrow/testing/fake_client.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace tarrow::dashboard {
namespace {

using testing_support::ScopedEnv;

class EntryTest : public ::testing::Test {
  protected:
    ~EntryTest() override { ui::testing::reset(); }
    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
};

TEST_F(EntryTest, RefusesWithoutTheStyledRenderer) {
    auto cap = ui::testing::reinit({.styled = false});
    EXPECT_EQ(run({}), EXIT_FAILED);
    EXPECT_EQ(cap->out, "\xe2\x84\xb9  Build tarrow with  cmake -DTARROW_STYLED=ON  to have it.\n");
    EXPECT_EQ(cap->err,
              "\xe2\x9c\x97  The dashboard needs the styled terminal renderer, which this build "
              "leaves out.\n");
    EXPECT_EQ(kaggle.sign_ins(), 0);
}

TEST_F(EntryTest, RefusesWithoutATerminal) {
    // The test's standard streams are no terminal; TARROW_NO_REPL and a dumb TERM refuse
    // the same way.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"TARROW_NO_REPL", ""}, {"TARROW_NO_REPL", "1"}, {"TERM", "dumb"}}) {
        ScopedEnv env(name, value);
        auto cap = ui::testing::reinit({.styled = true});
        EXPECT_EQ(run({}), EXIT_NO_TERMINAL);
        EXPECT_EQ(cap->out, "");
        EXPECT_EQ(cap->err,
                  "✗  The dashboard needs a terminal — it paints a full screen.\n"
                  "It wants a terminal on stdin and stdout, TERM other than 'dumb', and "
                  "TARROW_NO_REPL unset.\n"
                  "Without one:  tarrow notebooks, tarrow status, tarrow logs\n");
    }
    EXPECT_EQ(kaggle.sign_ins(), 0);
    EXPECT_TRUE(kaggle.client->calls().empty());
}

class ExecuteStepTest : public EntryTest {
  protected:
    ExecuteStepTest() {
        cap = ui::testing::reinit({.styled = true, .compact = true});
        testing_support::write_file(project.path() / "kernel-metadata.json",
                                    R"({"id": "me/proj"})");
        state = std::make_shared<DashboardState>(project.path(), project_ref(project.path()));
        wake = state->new_wakeup();
    }
    testing_support::TempDir project;
    std::shared_ptr<ui::testing::Capture> cap;
    std::shared_ptr<DashboardState> state;
    std::shared_ptr<support::Event> wake;
};

TEST_F(ExecuteStepTest, RunsForTheProjectAndComesBackAfterEnter) {
    struct Case {
        int code;
        bool enter;
        std::string note;
    };
    for (const Case& c :
         {Case{0, true, ""}, Case{1, true, "exit 1\n"}, Case{130, false, "exit 130\n"}}) {
        auto s = std::make_shared<DashboardState>(project.path(), std::nullopt);
        auto w = s->new_wakeup();
        cap->out.clear();
        cap->err.clear();
        int runs = 0;
        detail::run_execute(
            *s, [&] { return ++runs, c.code; }, [&] { return c.enter; });
        EXPECT_EQ(runs, 1);
        EXPECT_NE(cap->out.find("tarrow execute"), std::string::npos) << cap->out;
        EXPECT_NE(cap->out.find("in " + project.path().string()), std::string::npos) << cap->out;
        EXPECT_TRUE(cap->err.starts_with(c.note)) << cap->err;
        EXPECT_NE(cap->out.find("\nPress Enter to return to the dashboard… "), std::string::npos);
        // Enter: the view opens again with every poller asked at once; end of input or
        // Ctrl-C at the prompt: the dashboard ends.
        EXPECT_EQ(s->stopping(), !c.enter);
        EXPECT_TRUE(w->is_set());
    }
}

// `x` on the attached notebook starts a new run whose log begins at its first line: the
// pane starts afresh and the streamer from the top, instead of keeping the old run's lines
// and skipping as many of the new one.
TEST_F(ExecuteStepTest, ANewRunOfTheAttachedNotebookStartsAFreshLog) {
    state->append_log("old run, line 1", 0);
    state->append_log("old run, line 2", 0);
    detail::run_execute(
        *state, [] { return 0; }, [] { return true; });
    const Snapshot s = state->snapshot();
    EXPECT_TRUE(s.logs.empty());
    EXPECT_EQ(s.generation, 1);
    EXPECT_EQ(s.ref, "me/proj");

    // Attached elsewhere: that log is left alone.
    state->attach("me/other");
    state->append_log("other's line", 2);
    detail::run_execute(
        *state, [] { return 0; }, [] { return true; });
    EXPECT_EQ(state->snapshot().logs, std::deque<std::string>{"other's line"});
    EXPECT_EQ(state->snapshot().generation, 2);
}

TEST_F(EntryTest, AStopIsReportedInOneLineOrInFull) {
    auto cap = ui::testing::reinit({.styled = true});
    detail::report_stop(support::ValueError("bad frame\nsecond line"));
    EXPECT_EQ(cap->err,
              "✗  The dashboard stopped: ValueError: bad frame\n"
              "Set TARROW_TRACEBACK=1 for the full traceback.\n");
    ScopedEnv traceback("TARROW_TRACEBACK", "1");
    cap->err.clear();
    detail::report_stop(support::ValueError("bad frame\nsecond line"));
    EXPECT_EQ(cap->err, "✗  The dashboard stopped: ValueError: bad frame\nsecond line\n");
}

}  // namespace
}  // namespace tarrow::dashboard
