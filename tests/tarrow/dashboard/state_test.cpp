// The dashboard's shared state, its key map and its quota line: what each operation and
// key changes, what a snapshot keeps apart, and the quota text for each shape of answer.
#include <gtest/gtest.h>

#include "kaggle/client.h"
#include "tarrow/dashboard/dashboard.h"

namespace tarrow::dashboard {
namespace {

std::vector<api::KernelSummary> rows(std::initializer_list<const char*> refs) {
    std::vector<api::KernelSummary> out;
    for (const char* r : refs)
        out.push_back(api::KernelSummary{r, "", {}, {}, {}});
    return out;
}

TEST(DashboardStateTest, StartsEmptyAndAttachedToTheGivenRef) {
    DashboardState state(fs::path("/p/proj"), "me/nb");
    const Snapshot s = state.snapshot();
    EXPECT_EQ(s.project, fs::path("/p/proj"));
    EXPECT_EQ(s.username, "");
    EXPECT_TRUE(s.notebooks.empty());
    EXPECT_EQ(s.selected, 0);
    EXPECT_EQ(s.ref, "me/nb");
    EXPECT_EQ(s.status.status, "unknown");
    EXPECT_TRUE(s.logs.empty());
    EXPECT_EQ(s.quota, std::nullopt);
    EXPECT_TRUE(s.follow);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.fatal, "");
    EXPECT_EQ(s.generation, 0);
    EXPECT_EQ(s.pending, std::nullopt);
    EXPECT_FALSE(state.stopping());
    EXPECT_EQ(state.attachment(),
              std::make_pair(std::optional<std::string>("me/nb"), std::int64_t{0}));
    EXPECT_EQ(DashboardState(std::nullopt, "").attachment().first, std::nullopt);
}

// An event is stored as the lines a terminal shows of it: each of its lines on a row of its
// own (the error line of a traceback included), of a line redrawn with carriage returns
// only its last state, every line cleaned, and the final line breaks as framing.
TEST(DashboardStateTest, AnEventIsStoredAsTheLinesATerminalShows) {
    struct Case {
        std::string event;
        std::deque<std::string> stored;
    };
    const Case cases[] = {
        {"hello\r\n", {"hello"}},
        {"\n", {}},
        {"\r", {}},
        {"\r\n", {}},
        {"", {}},
        {"a\r\n\r\n", {"a"}},
        {"   ", {"   "}},
        {"a\n\r", {"a"}},
        {"Traceback (most recent call last):\n  File \"x.py\", line 1\nValueError: bad\n",
         {"Traceback (most recent call last):", "  File \"x.py\", line 1", "ValueError: bad"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\nafter a blank\n", {"", "after a blank"}},
        {" 10%|#   |\r 50%|##  |\r100%|####|\n", {"100%|####|"}},
        {"old\rnew\r\nnext\r", {"new", "next"}},
        {"\x1b[31mred\x1b[0m\tcell\x07", {"red     cell^G"}},
    };
    for (const Case& c : cases) {
        DashboardState state(std::nullopt, std::nullopt);
        state.append_log(c.event);
        EXPECT_EQ(state.snapshot().logs, c.stored) << c.event;
    }
}

// The frames of a progress bar as a notebook's log carries them: one event per frame, each
// going back to the start of the row, "\r  0%||" to "\r100%|##########|".
std::vector<std::string> bar_frames() {
    std::vector<std::string> frames;
    for (int tenth = 0; tenth <= 10; ++tenth) {
        const std::string percent = std::to_string(tenth * 10);
        frames.push_back("\r" + std::string(3 - percent.size(), ' ') + percent + "%|" +
                         std::string(static_cast<std::size_t>(tenth), '#') + "|");
    }
    return frames;
}

// A row an event left open (no line feed at its end) is redrawn by the next event that goes
// back to its start, as a terminal shows it: a progress bar takes one row, however many
// frames it is sent in. Everything else still makes rows of its own.
TEST(DashboardStateTest, AProgressBarRedrawsItsRow) {
    std::vector<std::string> bar = bar_frames();
    ASSERT_EQ(bar.size(), 11u);
    const auto with_bar = [&bar](std::vector<std::string> before, std::vector<std::string> after) {
        before.insert(before.end(), bar.begin(), bar.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::deque<std::string> stored;
    };
    const Case cases[] = {
        {"eleven frames, then the line feed",
         with_bar({"epoch 1\n"}, {"\n", "done\n"}),
         {"epoch 1", "100%|##########|", "done"}},
        {"the last frame ends the line itself",
         with_bar({}, {"\r100%|##########| 11/11\n", "next\n"}),
         {"100%|##########| 11/11", "next"}},
        {"text after the last frame is a line of its own",
         with_bar({}, {"saved\n"}),
         {"100%|##########|", "saved"}},
        {"a line feed first only ends the open row",
         {"\r 50%|#####|", "\nTraceback:\n  boom\n"},
         {" 50%|#####|", "Traceback:", "  boom"}},
        {"a frame after a finished line begins a row",
         {"done\n", "\r 10%|#|", "\r 20%|##|"},
         {"done", " 20%|##|"}},
        {"a bare line feed ends the bar: the next bar has a row of its own",
         {"\r 10%|#|", "\n", "\r 20%|##|", "\n", "\n"},
         {" 10%|#|", " 20%|##|"}},
        {"a carriage return in the middle of an event",
         {"\r 10%|#|", "x\r 20%|##|\r 30%|###|"},
         {" 30%|###|"}},
        {"a frame carrying lines after it",
         {"\r 10%|#|", "\r100%|##|\nloss 0.1\r\n"},
         {"100%|##|", "loss 0.1"}},
        {"frames that end in a carriage return", {"10%\r", "20%\r", "\r", "100%\n"}, {"100%"}},
        {"an open row that no frame follows",
         {"Downloading", "partial\n"},
         {"Downloading", "partial"}},
        {"a carriage return alone keeps the row open", {"a", "\r", "b"}, {"b"}},
        {"frames are cleaned like any line",
         {"\r\x1b[32m 10%\x1b[0m|#|", "\r\x1b[32m 20%\x1b[0m|##|\x07"},
         {" 20%|##|^G"}},
    };
    for (const Case& c : cases) {
        DashboardState state(std::nullopt, std::nullopt);
        for (const std::string& event : c.events)
            state.append_log(event);
        EXPECT_EQ(state.snapshot().logs, c.stored) << c.name;
    }

    // A new attachment starts on a new line; a full pane stays full.
    DashboardState state(std::nullopt, "me/a");
    state.append_log("\r 10%|#|");
    state.attach("me/a");
    state.append_log("first\n");
    state.append_log("\r 20%|##|");
    EXPECT_EQ(state.snapshot().logs, (std::deque<std::string>{"first", " 20%|##|"}));
    for (std::size_t i = 0; i < LOG_LINES; ++i)
        state.append_log("line " + std::to_string(i) + "\n");
    for (int round = 0; round < 3; ++round)
        for (const std::string& frame : bar)
            state.append_log(frame);
    const std::deque<std::string> logs = state.snapshot().logs;
    ASSERT_EQ(logs.size(), LOG_LINES);
    EXPECT_EQ(logs[LOG_LINES - 2], "line " + std::to_string(LOG_LINES - 1));
    EXPECT_EQ(logs.back(), "100%|##########|");
}

// However long the run and whatever it prints, the log tail stays bounded: a fixed number
// of lines, each of a bounded size, cut at a character boundary.
TEST(DashboardStateTest, LogIsBoundedInLinesAndInBytes) {
    DashboardState state(std::nullopt, std::nullopt);
    for (std::size_t i = 0; i <= LOG_LINES; ++i)
        state.append_log("line " + std::to_string(i));
    auto logs = state.snapshot().logs;
    ASSERT_EQ(logs.size(), LOG_LINES);
    EXPECT_EQ(logs.front(), "line 1");
    EXPECT_EQ(logs.back(), "line " + std::to_string(LOG_LINES));
    // One event of more lines than the pane keeps leaves its last ones.
    std::string many;
    for (std::size_t i = 0; i < LOG_LINES + 5; ++i)
        many += "row " + std::to_string(i) + "\n";
    state.append_log(many);
    logs = state.snapshot().logs;
    ASSERT_EQ(logs.size(), LOG_LINES);
    EXPECT_EQ(logs.front(), "row 5");
    EXPECT_EQ(logs.back(), "row " + std::to_string(LOG_LINES + 4));

    std::string huge;
    for (int i = 0; i < 100000; ++i)
        huge += "é";  // two bytes each: a cut in the middle would leave invalid UTF-8
    state.append_log(huge);
    const std::string stored = state.snapshot().logs.back();
    EXPECT_LE(stored.size(), LOG_LINE_BYTES);
    EXPECT_TRUE(stored.ends_with("é…")) << stored.substr(stored.size() - 8);
}

TEST(DashboardStateTest, LinesOfAFormerAttachmentAreKeptOut) {
    DashboardState state(std::nullopt, "me/a");
    state.append_log("old run", 0);
    state.attach("me/a");
    state.append_log("late line of the old stream", 0);
    state.append_log("new run", 1);
    EXPECT_EQ(state.snapshot().logs, std::deque<std::string>{"new run"});
}

TEST(DashboardStateTest, WritersKeepTheirRules) {
    DashboardState state(std::nullopt, std::nullopt);
    state.set_fatal("");
    state.set_fatal("first");
    state.set_fatal("second");
    state.set_error("one");
    state.set_error("two");
    state.set_username(std::nullopt);
    Snapshot s = state.snapshot();
    EXPECT_EQ(s.fatal, "first");
    EXPECT_EQ(s.error, "two");
    EXPECT_EQ(s.username, "");
    state.set_error("");
    EXPECT_EQ(state.snapshot().error, "");

    struct Case {
        int selected_before;
        std::size_t count;
        int selected_after;
    };
    for (const Case& c : {Case{7, 5, 4}, Case{3, 0, 0}, Case{3, 10, 3}}) {
        DashboardState st(std::nullopt, std::nullopt);
        st.set_notebooks(rows({"a/1", "a/2", "a/3", "a/4", "a/5", "a/6", "a/7", "a/8"}));
        st.move(c.selected_before);
        std::vector<api::KernelSummary> list(c.count, api::KernelSummary{"x/y", "", {}, {}, {}});
        st.set_notebooks(list);
        EXPECT_EQ(st.snapshot().selected, c.selected_after) << c.selected_before << " " << c.count;
    }
}

TEST(DashboardStateTest, ASnapshotIsAPrivateCopy) {
    DashboardState state(std::nullopt, "me/a");
    state.set_notebooks(rows({"me/a"}));
    state.append_log("one");
    Snapshot copy = state.snapshot();
    state.append_log("two");
    state.set_notebooks(rows({"me/a", "me/b"}));
    EXPECT_EQ(copy.logs.size(), 1u);
    EXPECT_EQ(copy.notebooks.size(), 1u);
    copy.notebooks.clear();
    copy.status.status = "error";
    EXPECT_EQ(state.snapshot().notebooks.size(), 2u);
    EXPECT_EQ(state.snapshot().status.status, "unknown");

    // A frame copies only the lines its pane can show, the newest.
    state.append_log("three\nfour");
    EXPECT_EQ(state.snapshot(2).logs, (std::deque<std::string>{"three", "four"}));
    EXPECT_EQ(state.snapshot(9).logs.size(), 4u);
}

// Another run of the attached notebook (started in another terminal or in Kaggle's
// editor) begins a fresh pane: the status goes from a final state back to queued or
// running, or the log stream answered with the whole log of the run (it was over) and the
// status then says queued or running, whatever the polls said before. An answer for a
// notebook attached before tells nothing about this one.
TEST(DashboardStateTest, ANewRunOfTheAttachedNotebookBeginsAFreshPane) {
    constexpr const char* WHOLE_LOG = nullptr;  // the stream's whole-log answer, as a step
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> steps;  // (ref asked, status)
        bool fresh;
    };
    const Case cases[] = {
        {"complete, then queued", {{"me/a", "complete"}, {"me/a", "queued"}}, true},
        {"error, then running", {{"me/a", "error"}, {"me/a", "running"}}, true},
        {"running on", {{"me/a", "running"}, {"me/a", "running"}}, false},
        {"running, then complete", {{"me/a", "running"}, {"me/a", "complete"}}, false},
        {"complete stays", {{"me/a", "complete"}, {"me/a", "complete"}}, false},
        {"the former notebook's answer", {{"me/old", "complete"}, {"me/a", "running"}}, false},
        {"the whole log, then running", {{WHOLE_LOG, ""}, {"me/a", "running"}}, true},
        {"running, the whole log, then queued",
         {{"me/a", "running"}, {WHOLE_LOG, ""}, {"me/a", "queued"}},
         true},
        {"the whole log, then complete", {{WHOLE_LOG, ""}, {"me/a", "complete"}}, false},
        {"the whole log, then the former notebook's answer",
         {{WHOLE_LOG, ""}, {"me/old", "running"}},
         false},
    };
    for (const Case& c : cases) {
        DashboardState state(std::nullopt, "me/a");
        state.append_log("first run");
        std::string last;
        for (const auto& [ref, status] : c.steps) {
            if (ref == WHOLE_LOG) {
                state.whole_log_read(0);
                continue;
            }
            state.set_status(api::RunStatus{status, "", {}, {}}, ref);
            if (std::string_view(ref) == "me/a")
                last = status;
        }
        const Snapshot s = state.snapshot();
        EXPECT_EQ(s.logs.empty(), c.fresh) << c.name;
        EXPECT_EQ(s.generation, c.fresh ? 1 : 0) << c.name;
        EXPECT_EQ(s.status.status, last.empty() ? api::RunStatus{}.status : last) << c.name;
    }

    DashboardState state(std::nullopt, "me/a");
    state.set_status(api::RunStatus{"complete", "", {}, {}}, "me/a");
    state.append_log("first run");
    EXPECT_FALSE(state.restart_log(7));  // an attachment already left behind
    EXPECT_TRUE(state.restart_log(0));
    EXPECT_TRUE(state.snapshot().logs.empty());
    EXPECT_EQ(state.attachment().second, 1);
    state.attach("me/b");
    EXPECT_EQ(state.snapshot().status.status, api::RunStatus{}.status);
    // A poll that began before the attachment changed answers late: not the new one's status.
    state.set_status(api::RunStatus{"complete", "", {}, {}}, "me/a");
    EXPECT_EQ(state.snapshot().status.status, api::RunStatus{}.status);
    state.set_status(api::RunStatus{"running", "", {}, {}}, "me/b");
    EXPECT_EQ(state.snapshot().status.status, "running");
    // The whole log of a stream left behind by an attach says nothing of the run attached
    // now.
    state.whole_log_read(1);
    state.set_status(api::RunStatus{"running", "", {}, {}}, "me/b");
    EXPECT_EQ(state.attachment().second, 2);
}

// ---- key map ----------------------------------------------------------------------------

class KeyMapTest : public ::testing::Test {
  protected:
    KeyMapTest() : state(std::nullopt, std::nullopt) {
        state.set_notebooks(rows({"me/a", "me/b", "me/c"}));
        wake = state.new_wakeup();
    }
    DashboardState state;
    std::shared_ptr<support::Event> wake;
};

TEST_F(KeyMapTest, MovesClampAtBothEnds) {
    struct Case {
        std::string keys;
        int selected;
    };
    const Case cases[] = {{"k", 0}, {"j", 1}, {"jj", 2}, {"jjjj", 2}, {"jjk", 1}};
    for (const Case& c : cases) {
        DashboardState s(std::nullopt, std::nullopt);
        s.set_notebooks(rows({"me/a", "me/b", "me/c"}));
        for (char k : c.keys)
            EXPECT_TRUE(handle_key(std::string(1, k), s));
        EXPECT_EQ(s.snapshot().selected, c.selected) << c.keys;
    }
    DashboardState empty(std::nullopt, std::nullopt);
    EXPECT_TRUE(handle_key("j", empty));
    EXPECT_EQ(empty.snapshot().selected, 0);
}

TEST_F(KeyMapTest, EnterAttachesTheHighlightedRowAfresh) {
    for (const char* enter : {"\r", "\n"}) {
        handle_key("j", state);
        state.append_log("old");
        state.set_status(api::RunStatus{"running", "", {}, {}});
        state.set_error("boom");
        handle_key("f", state);  // paused stays paused
        const std::int64_t before = state.attachment().second;
        wake->clear();
        EXPECT_TRUE(handle_key(enter, state));
        const Snapshot s = state.snapshot();
        EXPECT_EQ(s.ref, s.notebooks[static_cast<std::size_t>(s.selected)].ref);
        EXPECT_EQ(s.generation, before + 1);
        EXPECT_TRUE(s.logs.empty());
        EXPECT_EQ(s.status.status, "unknown");
        EXPECT_EQ(s.error, "");
        EXPECT_FALSE(s.follow);
        EXPECT_TRUE(wake->is_set());
        handle_key("f", state);
    }
}

TEST_F(KeyMapTest, EnterWithNothingToAttachSaysSo) {
    DashboardState s(std::nullopt, "me/kept");
    auto w = s.new_wakeup();
    s.append_log("kept");
    EXPECT_TRUE(handle_key("\n", s));
    const Snapshot snap = s.snapshot();
    EXPECT_EQ(snap.error, NOTHING_TO_ATTACH);
    EXPECT_EQ(snap.ref, "me/kept");
    EXPECT_EQ(snap.generation, 0);
    EXPECT_EQ(snap.logs.size(), 1u);
    EXPECT_FALSE(w->is_set());
}

TEST_F(KeyMapTest, RefreshFollowAndUnboundKeys) {
    state.set_error("transient");
    state.set_fatal("for good");
    EXPECT_TRUE(handle_key("r", state));
    EXPECT_EQ(state.snapshot().error, "");
    EXPECT_EQ(state.snapshot().fatal, "for good");
    EXPECT_TRUE(wake->is_set());

    handle_key("f", state);
    EXPECT_FALSE(state.following());
    handle_key("f", state);
    EXPECT_TRUE(state.following());
    EXPECT_EQ(state.attachment().second, 0);

    for (const char* key : {"Q", "", "\x03", "J", "X"}) {
        const Snapshot before = state.snapshot();
        EXPECT_FALSE(handle_key(key, state)) << key;
        EXPECT_EQ(state.snapshot().selected, before.selected);
        EXPECT_EQ(state.snapshot().pending, std::nullopt);
        EXPECT_FALSE(state.stopping());
    }
}

TEST_F(KeyMapTest, QuittingWinsOverAPendingExecute) {
    struct Case {
        std::vector<std::string> keys;
        std::optional<Action> taken;
        bool stopped;
    };
    const Case cases[] = {
        {{"x"}, Action::execute, false},      {{"x", "q"}, std::nullopt, true},
        {{"q", "x"}, std::nullopt, true},     {{"x", "\x1b"}, std::nullopt, true},
        {{"x", "x"}, Action::execute, false},
    };
    for (const Case& c : cases) {
        DashboardState s(std::nullopt, std::nullopt);
        auto w = s.new_wakeup();
        for (const auto& k : c.keys)
            handle_key(k, s);
        EXPECT_EQ(s.take_request(), c.taken);
        EXPECT_EQ(s.take_request(), std::nullopt);
        EXPECT_EQ(s.snapshot().pending, std::nullopt);
        EXPECT_EQ(s.stopping(), c.stopped);
        EXPECT_EQ(w->is_set(), c.stopped);
    }
    // A second quit sets the same events again and changes nothing else.
    DashboardState s(std::nullopt, std::nullopt);
    auto w = s.new_wakeup();
    s.quit();
    w->clear();
    s.quit();
    EXPECT_TRUE(s.stopping());
    EXPECT_TRUE(w->is_set());
}

TEST(KeyTextTest, ArrowsAndEscapeBecomeTheirKeys) {
    using K = term::Key::Kind;
    EXPECT_EQ(key_text({K::up, ""}), "k");
    EXPECT_EQ(key_text({K::down, ""}), "j");
    EXPECT_EQ(key_text({K::escape, "\x1b"}), "\x1b");
    EXPECT_EQ(key_text({K::other, ""}), "");
    EXPECT_EQ(key_text({K::text, "x"}), "x");
}

// ---- quota line -------------------------------------------------------------------------

kaggle::QuotaInfo info(std::optional<double> used, std::optional<double> total) {
    kaggle::QuotaInfo q;
    q.time_used = used;
    q.total_time_allowed = total;
    return q;
}

TEST(QuotaLineTest, NoneIsNeverZero) {
    EXPECT_EQ(quota_hours(std::nullopt), std::nullopt);
    EXPECT_EQ(quota_hours(0.0), 0.0);
    EXPECT_EQ(quota_hours(5400.0), 1.5);

    kaggle::AcceleratorQuota answer;
    answer.gpu_quota = info(std::nullopt, 30 * 3600.0);
    const Quota q = quota_from_response(answer);
    ASSERT_TRUE(q.gpu);
    EXPECT_EQ(q.gpu->used, std::nullopt);
    EXPECT_EQ(q.gpu->total, 30.0);
    EXPECT_EQ(q.tpu, std::nullopt);
    EXPECT_EQ(q.resets, "");
}

TEST(QuotaLineTest, Texts) {
    struct Case {
        std::optional<Quota> quota;
        std::string text;
    };
    const auto entry = [](std::optional<double> used, std::optional<double> total) {
        return std::optional<QuotaEntry>(QuotaEntry{used, total});
    };
    const Case cases[] = {
        {std::nullopt, "quota …"},
        {Quota{}, "GPU —   TPU —"},
        {Quota{entry(12.5, 30.0), entry(std::nullopt, 20.0), "2025-06-14T00:00:00+00:00"},
         "GPU 17.5/30.0h left   TPU 20.0/20.0h left   resets 2025-06-14 00:00"},
        {Quota{entry(35.0, 30.0), entry(2.5, std::nullopt), ""},
         "GPU 0.0/30.0h left   TPU 2.5h used"},
        {Quota{entry(std::nullopt, std::nullopt), std::nullopt, "2025-06-14"},
         "GPU —   TPU —   resets 2025-06-14"},
        {Quota{std::nullopt, std::nullopt, "2025-06-14T00:0"},
         "GPU —   TPU —   resets 2025-06-14T00:0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_quota(c.quota), c.text);
}

}  // namespace
}  // namespace tarrow::dashboard
