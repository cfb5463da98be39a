// The logs command in-process against the in-memory client: lines and --tail, JSON line
// objects (invalid UTF-8 included), the --output copy and its note on every ending, the
// option checks, and --follow across clean ends, broken attaches, a client without a
// live stream and the give-up.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarrow/testing/command_runner.h"
#include "tarrow/testing/fake_client.h"
#include "support/json.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/testing/command_fixture.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// The JSON header record up to its "follow" value. Each test appends "false}}" or "true}}"
// depending on whether it follows.
const std::string HEADER_RECORD =
    R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "logs", "data": {"ref": "tester/exp", "stream": "ndjson", "follow": )";

// Builds a stdout event with the given text and 0 as its third field.
kaggle::LogEvent event(std::string text) {
    return kaggle::LogEvent{std::move(text), "stdout", 0};
}

class LogsCommand : public command_fixture::CommandTest {
  protected:
    // The time scale is shrunk so the follow loop's waits are short. The destructor puts back 1.0
    // so later tests run at normal speed.
    LogsCommand() { tarrow::cli_runs::detail::set_time_scale(0.0001); }
    ~LogsCommand() override { tarrow::cli_runs::detail::set_time_scale(1.0); }
};

// log_blob is either plain text or a JSON array of {"data"} events. The events are joined before
// splitting into lines, so a line or a CR LF can be split across two events. --tail counts blank
// lines too: the last 2 of "a", "", "b" are "" and "b". A tail longer than the log gives the whole
// log.
TEST_F(LogsCommand, PrintsTheWholeLogOrItsTail) {
    struct Case {
        std::string log;
        std::vector<std::string> extra;
        std::string out;
    };
    const std::vector<Case> cases{
        {"a\n\nb\n", {}, "a\n\nb\n"},
        {"a\n\nb\n", {"--tail", "2"}, "\nb\n"},
        {"a\n\nb\n", {"--tail", "5"}, "a\n\nb\n"},
        {"a\r\nb\r\n", {}, "a\nb\n"},
        {"\n\n", {}, "\n\n"},
        {R"([{"data": "one\n"}, {"data": "two\n"}])", {"--tail", "1"}, "two\n"},
        // Lines that run across events, a CR LF cut between two of them.
        {R"([{"data": "par"}, {"data": "tial\nx\r"}, {"data": "\ny"}])", {}, "partial\nx\ny\n"},
        {R"([{"data": "par"}, {"data": "tial\nx\r"}, {"data": "\ny"}])", {"--tail", "2"},
         "x\ny\n"},
        {R"([{"data": "a\r"}, {"data": "b"}])", {}, "a\nb\n"},
    };
    for (const auto& c : cases) {
        client().log_blob = c.log;
        std::vector<std::string> argv{"logs", "tester/exp"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 0);
        EXPECT_EQ(ran.out, c.out) << c.log;
        EXPECT_EQ(ran.err, "");
    }
}

// An empty log still exits 0 and still creates the copy, empty, with the note naming it.
TEST_F(LogsCommand, AnEmptyLogIsANoteNotAFailure) {
    const auto ran = run({"logs", "tester/exp", "--output", (sandbox.root() / "x.log").string()});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "No logs available yet for tester/exp.\nLog written to  " +
                           (sandbox.root() / "x.log").string() + "\n");
    EXPECT_EQ(read_file(sandbox.root() / "x.log"), "");
}

// In JSON mode stdout holds the header record and one line object per line, valid JSON
// even when the log is not valid UTF-8; the copy holds the plain lines.
TEST_F(LogsCommand, JsonModeWritesLineObjects) {
    // Holds a two-byte é, quotes, a blank line, two bytes that are not valid UTF-8, and a tab.
    client().log_blob = "caf\xc3\xa9 \"q\"\n\nbad \xff\xfe byte\n\ttab/slash\n";
    testing_support::ScopedCwd cwd(sandbox.root());
    const auto ran = run({"--json", "logs", "tester/exp", "--output", "./copy.log"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    // Each invalid byte becomes U+FFFD in the JSON output, while the copy keeps the raw bytes.
    EXPECT_EQ(ran.out, HEADER_RECORD + "false}}\n" +
                           R"({"line": "caf\u00e9 \"q\""})"
                           "\n"
                           R"({"line": ""})"
                           "\n"
                           R"({"line": "bad \ufffd\ufffd byte"})"
                           "\n"
                           R"({"line": "\ttab/slash"})"
                           "\n");
    // Every stdout line, the header included, must pass the strict parser.
    for (const auto& line : support::text::split_lines(ran.out))
        EXPECT_NO_THROW(support::json::parse_strict(line)) << line;
    EXPECT_EQ(read_file(sandbox.root() / "copy.log"),
              "caf\xc3\xa9 \"q\"\n\nbad \xff\xfe byte\n\ttab/slash\n");
    // The note shows "./copy.log" as "copy.log".
    EXPECT_EQ(ran.err, "Log written to  copy.log\n");
}

// The two checks of the options come before anything else: no request, no file.
TEST_F(LogsCommand, RefusesTailWithFollowAndTailBelowOne) {
    const fs::path copy = sandbox.root() / "copy.log";
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    const std::string combined =
        "--tail cannot be combined with --follow: the end of a live log has not happened yet.";
    const std::vector<Case> cases{
        {{"--follow", "--tail", "3"}, combined},
        {{"--follow", "--tail", "0"}, combined},
        {{"--tail", "0"}, "--tail must be a positive number of lines."},
        {{"--tail", "-2"}, "--tail must be a positive number of lines."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"logs", "tester/exp", "--output", copy.string()};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 2);
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    }
    // No client call and no copy file: the options are refused before anything is fetched or
    // opened.
    EXPECT_TRUE(client().calls().empty());
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(LogsCommand, FailuresAreReportedAndTheCopyStillNamed) {
    const fs::path copy = sandbox.root() / "copy.log";
    // With a server error, the header record is still written first, the error follows, and the
    // copy note comes last. The copy is left empty.
    client().fail_next("list_kernel_output", kaggle::ApiError(500, "Internal Server Error"));
    const auto failed = run({"--json", "logs", "tester/exp", "--output", copy.string()});
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.out, HEADER_RECORD + "false}}\n");
    EXPECT_NE(failed.err.find("✗  Could not fetch logs for tester/exp: "), std::string::npos);
    EXPECT_TRUE(failed.err.ends_with("Log written to  " + copy.string() + "\n")) << failed.err;
    EXPECT_EQ(read_file(copy), "");

    // An unwritable copy path fails with exit 1 before the header record: stdout is empty.
    const auto unwritable =
        run({"--json", "logs", "tester/exp", "--output", (sandbox.root() / "no/x.log").string()});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_EQ(unwritable.err, "✗  Cannot write to " + (sandbox.root() / "no/x.log").string() +
                                  ": No such file or directory\n");
}

// A stream that breaks after delivering some events is resumed from where it broke: no
// line twice on stdout or in the copy.
TEST_F(LogsCommand, FollowResumesAfterABrokenAttachWithoutRepeats) {
    // "done" has no newline, and the output gives it one. The injected failure breaks the first
    // attach after some events. The following attaches must not print any of those lines a second
    // time.
    client().events = {event("Epoch 1/3\n"), event("Epoch 2/3\n"), event("two\nlines\n"),
                       event("done")};
    client().fail_next("stream_event1", kaggle::ApiError(502, "Bad Gateway"));
    client().statuses = {{"RUNNING", "", {}}, {"COMPLETE", "", {}}};
    const fs::path copy = sandbox.root() / "copy.log";
    const auto ran = run({"logs", "tester/exp", "--follow", "--output", copy.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "Epoch 1/3\nEpoch 2/3\ntwo\nlines\ndone\n");
    EXPECT_EQ(read_file(copy), ran.out);
    // broken attach, clean attach (running), clean attach (complete)
    EXPECT_EQ(client().count("stream_kernel_log"), 3);
    EXPECT_EQ(client().count("kernel_status"), 2);
    EXPECT_EQ(ran.err, "Log written to  " + copy.string() + "\n");

    // In JSON mode an event of several lines is one line object.
    kaggle.client = std::make_shared<fake_client::FakeClient>();
    tarrow::api::reset_api_cache();
    client().events = {event("two\nlines\n")};
    client().statuses = {{"COMPLETE", "", {}}};
    const auto json = run({"--json", "logs", "tester/exp", "-f"});
    // An event of two lines becomes one object, with its inner newline escaped and its final
    // newline dropped.
    EXPECT_EQ(json.out, HEADER_RECORD + "true}}\n" + R"({"line": "two\nlines"})" + "\n");
}

TEST_F(LogsCommand, FollowGivesUpAfterFiveBrokenAttachesInARow) {
    // After five failed attaches in a row the command gives up without asking for the status. It
    // still exits 0 and reports the loss on stderr.
    client().fail_next("stream_kernel_log", kaggle::ApiError(503, "Service Unavailable"), 5);
    const auto ran = run({"logs", "tester/exp", "--follow"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(client().count("stream_kernel_log"), 5);
    EXPECT_EQ(client().count("kernel_status"), 0);
    EXPECT_NE(ran.err.find("Log stream lost after 5 retries: "), std::string::npos) << ran.err;

    // A clean end between failures starts the count again.
    kaggle.client = std::make_shared<fake_client::FakeClient>();
    tarrow::api::reset_api_cache();
    client().statuses = {{"RUNNING", "", {}}, {"COMPLETE", "", {}}};
    client().fail_next("stream_kernel_log", kaggle::ApiError(503, "Service Unavailable"), 4);
    // std::exchange returns the old value, so the hook queues its four failures only before the
    // first status call.
    bool once = false;
    client().before["kernel_status"] = [&] {
        if (!std::exchange(once, true))
            client().fail_next("stream_kernel_log", kaggle::ApiError(503, "again"), 4);
    };
    const auto reset = run({"logs", "tester/exp", "--follow"});
    EXPECT_EQ(reset.code, 0);
    EXPECT_EQ(reset.err.find("Log stream lost"), std::string::npos) << reset.err;
    // 4 failed + 1 clean attach, then 4 failed + 1 clean again: 10 attaches. The clean end resets
    // the count, so five failures in a row never happen.
    EXPECT_EQ(client().count("stream_kernel_log"), 10);
}

// Ctrl-C during a follow stops watching; the copy is closed and named on the way out.
TEST_F(LogsCommand, CtrlCStillClosesAndNamesTheCopy) {
    client().events = {event("Epoch 1/3\n")};
    client().statuses = {{"RUNNING", "", {}}};
    // The interrupt is raised at the first status call, after one event has been printed.
    client().before["kernel_status"] = [] { support::interrupt::trigger(); };
    const fs::path copy = sandbox.root() / "copy.log";
    const auto ran = run({"logs", "tester/exp", "--follow", "--output", copy.string()});
    // The flag is cleared so it cannot stop later tests.
    support::interrupt::clear();
    // The interrupted follow exits 130, after closing the copy and naming it.
    EXPECT_EQ(ran.code, 130);
    EXPECT_EQ(ran.out, "Epoch 1/3\n");
    EXPECT_EQ(read_file(copy), "Epoch 1/3\n");
    EXPECT_EQ(ran.err, "Log written to  " + copy.string() + "\n");
}

TEST_F(LogsCommand, FollowFallsBackToOneFetchWithoutALiveStream) {
    // Unavailable on the stream makes the command fall back to a single fetch of the whole log,
    // with a two-line notice on stderr and exit 0.
    client().fail_next("stream_kernel_log", kaggle::Unavailable("no live log"));
    client().log_blob = "whole\nlog\n";
    const auto ran = run({"logs", "tester/exp", "--follow"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "whole\nlog\n");
    EXPECT_EQ(ran.err,
              "Live log streaming is not supported by this kaggle SDK version.\n"
              "Falling back to a one-shot fetch — upgrade with: pip install --upgrade kaggle\n");
}

}  // namespace
