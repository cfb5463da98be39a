// The shell's texts: the tokenizer, the terminal checks' value rule, the next-step tables,
// the prompt box, the session's labels and right prompt, the cached quota figure and the
// start-up header.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/text.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/paths.h"
#include "tarrow/state/session.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace {

using namespace tarrow;
namespace fs = std::filesystem;
using testing_support::Sandbox;
using testing_support::TempDir;
using Words = std::vector<std::string>;

// Each case pairs an input line with the words split returns. The cases show quotes acting only
// where a word starts or right after an '=': `"a b"c` gives "a bc" and `x="1"="2"` gives "x=1=2".
// Elsewhere quotes stay as they are, so `a"b"c` and `"a"'b'` keep their inner quotes. Backslashes
// are never escapes, and a no-break space or U+2028 splits words like a blank.
TEST(Tokenizer, SplitsAsTheShellsOwnRulesSay) {
    struct Case {
        std::string line;
        std::optional<Words> words;  // nullopt: an unclosed quote
    };
    const std::vector<Case> cases = {
        {R"(use E:\kaggle\smoke)", Words{"use", R"(E:\kaggle\smoke)"}},
        {R"(push --message="a b")", Words{"push", "--message=a b"}},
        {"x --title don't", Words{"x", "--title", "don't"}},
        {R"(a"b"c)", Words{R"(a"b"c)"}},
        {R"(use "My Folder")", Words{"use", "My Folder"}},
        {R"(use "")", Words{"use", ""}},
        {R"("a b"c)", Words{"a bc"}},
        {R"('say "hi"')", Words{R"(say "hi")"}},
        {R"("it's")", Words{"it's"}},
        {"--opt=''", Words{"--opt="}},
        {R"(a= "b c")", Words{"a=", "b c"}},
        {R"(x="1"="2")", Words{"x=1=2"}},
        {R"("a"'b')", Words{"a'b'"}},
        {"don't'", Words{"don't'"}},
        {"", Words{}},
        {" \t  ", Words{}},
        {"a\u00a0b\u2028c", Words{"a", "b", "c"}},
        {"push 'unclosed", std::nullopt},
        {"x='y", std::nullopt},
    };
    // Streaming the line into the failure message names the input that went wrong.
    for (const Case& c : cases)
        EXPECT_EQ(repl::detail::split(c.line), c.words) << c.line;
}

TEST(Tokenizer, AnUnclosedQuoteSaysSoOnceAndGivesNoWords) {
    // The capture takes the ui layer's stdout and stderr, so the message text and how often it was
    // printed can be checked. reset() at the end puts the normal output back. It still runs when
    // an EXPECT fails, because EXPECT does not return.
    auto capture = ui::testing::reinit({});
    EXPECT_EQ(repl::tokenize("push 'unclosed"), Words{});
    EXPECT_EQ(capture->out, "");
    // One error line on stderr and nothing on stdout: tokenize reports the unclosed quote itself,
    // and callers only see the empty word list.
    EXPECT_EQ(capture->err, "\u2717  Unbalanced quotes \u2014 No closing quotation.\n");
    ui::testing::reset();
}

// A pair is removed only when the first and last characters are the same quote and the token has
// at least two characters. A lone `"` or a mismatched `"a'` comes back unchanged, and `"'a'"`
// loses only its outer pair.
TEST(Tokenizer, StripQuotesTakesOneMatchingPair) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("init")", "init"}, {"'x'", "x"},         {R"("")", ""},     {R"("'a'")", "'a'"},
        {R"(")", R"(")"},      {R"("a')", R"("a')"}, {"plain", "plain"}};
    for (const auto& [token, stripped] : cases)
        EXPECT_EQ(repl::detail::strip_quotes(token), stripped) << token;
    // command_word skips leading blanks, takes the first word and strips its quotes. A line of
    // blanks gives the empty text.
    EXPECT_EQ(repl::detail::command_word("  'init' train.ipynb"), "init");
    EXPECT_EQ(repl::detail::command_word("   "), "");
}

// Surrounding blanks and letter case are ignored (" false ", "NO", "Off"), while "00" is truthy.
// The test is on the spelling, not the number. An unset value (nullopt) counts as false.
TEST(TerminalChecks, OnlyTheFalseySpellingsCountAsUnset) {
    for (const char* value : {"", "0", "off", "NO", " false ", "Off"})
        EXPECT_FALSE(repl::detail::truthy(std::string(value))) << value;
    EXPECT_FALSE(repl::detail::truthy(std::nullopt));
    for (const char* value : {"1", "yes", "true", "on", "00"})
        EXPECT_TRUE(repl::detail::truthy(std::string(value))) << value;
}

// The lookup is by command and exit code, and the command name must match exactly: "Init" finds
// nothing. The same code can lead somewhere for one command and nowhere for another, as 124 does
// for execute and watch.
TEST(NextStep, LooksUpTheTableOfTheOutcome) {
    EXPECT_EQ(repl::next_step("init", 0), "execute");
    EXPECT_EQ(repl::next_step("init", 1), std::nullopt);
    EXPECT_EQ(repl::next_step("execute", 0), std::nullopt);
    EXPECT_EQ(repl::next_step("execute", 124), "logs");
    EXPECT_EQ(repl::next_step("run", 130), "logs");
    EXPECT_EQ(repl::next_step("auth", 0), "whoami");
    EXPECT_EQ(repl::next_step("push", 0), "watch");
    EXPECT_EQ(repl::next_step("watch", 0), "pull");
    EXPECT_EQ(repl::next_step("watch", 124), std::nullopt);
    EXPECT_EQ(repl::next_step("Init", 0), std::nullopt);
}

TEST(PromptBox, RulesAreOneColumnShortOfTheTerminal) {
    // Widths are measured in display columns, not bytes, because the box characters take several
    // bytes each.
    const auto columns = [](const std::string& s) { return support::text::display_width(s); };
    // A rule of 99 columns for a 100-column terminal keeps the last column free.
    EXPECT_EQ(columns(repl::box_top(100)), 99u);
    EXPECT_EQ(repl::box_top(100).rfind("\u256d\u2500", 0), 0u);
    EXPECT_EQ(columns(repl::box_bottom(100)), 99u);
    // Below width 4 there is no room for a dash, so only the two corners are drawn. For widths 0
    // to 2 this is wider than n-1.
    for (std::size_t narrow : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(repl::box_top(narrow), "\u256d\u256e") << narrow;
        EXPECT_EQ(repl::box_bottom(narrow), "\u2570\u256f") << narrow;
    }
    // Width 4 gives 3 columns: the two corners and one dash.
    EXPECT_EQ(repl::box_top(4), "\u256d\u2500\u256e");
    // Standard output is no terminal here.
    EXPECT_EQ(repl::width(), 80u);
}

// Each test gets a sandbox whose config_dir holds config.json. quota() overwrites the whole file
// with a single "quota" key holding the given JSON text.
class WithSettings : public ::testing::Test {
  protected:
    // The text is pasted in raw, so a caller can write malformed or oddly shaped values on
    // purpose.
    void quota(const std::string& json) {
        testing_support::write_file(sandbox.config_dir() / "config.json",
                                    R"({"quota": )" + json + "}");
    }
    Sandbox sandbox;
};

// The label is the last path component, ignoring a trailing slash. The right prompt joins the
// label and the GPU figure with " · " and leaves out whichever is missing. The figure is total
// minus used, floored at zero: 30 - 21 = 9 gives "GPU 9h", and 30 - 31.5 gives "GPU 0h".
TEST_F(WithSettings, LabelsPromptAndRightPrompt) {
    struct Case {
        std::optional<std::string> project;
        std::optional<std::string> quota;  // the "gpu" entry
        std::string label, prompt, rprompt;
    };
    const std::vector<Case> cases = {
        {"/data/mnist", R"({"total": 30, "used": 21})", "mnist", "tarrow(mnist)> ",
         "mnist  \u00b7  GPU 9h"},
        {std::nullopt, R"({"total": 30, "used": 21.5})", "", "tarrow> ", "GPU 8.5h"},
        {"/data/mnist/", std::nullopt, "mnist", "tarrow(mnist)> ", "mnist"},
        {std::nullopt, std::nullopt, "", "tarrow> ", ""},
        {std::nullopt, R"({"total": 30, "used": 31.5})", "", "tarrow> ", "GPU 0h"},
        // The root of a file system has no name: it is labelled by its path, never by an
        // empty text that would leave "()" or a dangling separator.
        {"/", R"({"total": 30, "used": 21})", "/", "tarrow(/)> ", "/  \u00b7  GPU 9h"},
        {"/", std::nullopt, "/", "tarrow(/)> ", "/"},
        // A cached quota of another shape costs the figure, never the prompt.
        {"/data/mnist", R"("lots")", "mnist", "tarrow(mnist)> ", "mnist"},
    };
    for (const Case& c : cases) {
        // A case with no quota writes {"quota": null}, so config.json has no cached figure.
        if (c.quota)
            quota(R"({"gpu": )" + *c.quota + "}");
        else
            quota("null");
        // The session is built after config.json has been rewritten for this case.
        repl::Session session(c.project ? std::optional<fs::path>(*c.project) : std::nullopt);
        EXPECT_EQ(session.label(), c.label) << c.project.value_or("-");
        EXPECT_EQ(session.prompt(), c.prompt) << c.project.value_or("-");
        EXPECT_EQ(session.rprompt(), c.rprompt) << c.project.value_or("-");
    }
}

// A used value of null counts as 0, and a total given as the numeric string "30" is accepted. A
// missing or null gpu entry, a null total, or a null quota gives no figure.
TEST_F(WithSettings, CachedGpuHoursReadsTheSnapshotOnly) {
    struct Case {
        std::string quota;
        std::optional<double> hours;
    };
    const std::vector<Case> cases = {
        {R"({"gpu": {"total": 30, "used": 21.5}})", 8.5},
        {R"({"gpu": {"total": 30, "used": 21}})", 9.0},
        {R"({"gpu": {"total": 30, "used": 31.5}})", 0.0},
        {R"({"gpu": {"total": 30, "used": null}})", 30.0},
        {R"({"gpu": {"total": "30", "used": 0}})", 30.0},
        {R"({"gpu": {"total": null, "used": 3}})", std::nullopt},
        {R"({"gpu": null})", std::nullopt},
        {R"({"tpu": {"total": 20, "used": 1}})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        quota(c.quota);
        EXPECT_EQ(repl::cached_gpu_hours(), c.hours) << c.quota;
    }
    // A total that is a non-numeric string throws ValueError, while a file that is not JSON at all
    // gives nullopt. The two faults are handled differently.
    quota(R"({"gpu": {"total": "plenty", "used": 0}})");
    EXPECT_THROW(repl::cached_gpu_hours(), support::ValueError);
    testing_support::write_file(sandbox.config_dir() / "config.json", "{not json");
    EXPECT_EQ(repl::cached_gpu_hours(), std::nullopt);
}

// The right prompt is drawn at every key: it opens config.json again only once the file has
// changed, and then shows the new figure at once.
TEST_F(WithSettings, TheRightPromptReadsTheSettingsOnlyWhenTheyChanged) {
    const fs::path file = sandbox.config_dir() / "config.json";
    quota(R"({"gpu": {"total": 30, "used": 21}})");
    // IN_NONBLOCK makes read() return at once when no event is queued, so opened() can drain the
    // queue and stop.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The directory is watched because the file is replaced, not only rewritten. The name check in
    // opened() then keeps only events for config.json.
    ASSERT_GE(::inotify_add_watch(watch, sandbox.config_dir().c_str(), IN_OPEN), 0);
    // How many times config.json was opened since the last call.
    auto opened = [watch] {
        int count = 0;
        // The buffer is aligned for inotify_event so the cast below reads properly aligned
        // records.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            // With no more events queued, read() fails (returns -1) and the count so far is
            // returned.
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name) == "config.json")
                    ++count;
                // Each record is the fixed header followed by len bytes of name, so the next
                // record starts that far on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    };
    repl::Session session;
    EXPECT_EQ(session.rprompt(), "GPU 9h");
    // The first draw must read the settings, possibly opening the file more than once.
    EXPECT_GE(opened(), 1);
    // Five redraws with the file unchanged must open nothing, because the figure is kept from the
    // last read.
    for (int key = 0; key < 5; ++key)
        EXPECT_EQ(session.rprompt(), "GPU 9h");
    EXPECT_EQ(opened(), 0);

    // Replaced, as every writer of the settings replaces it: read at the next redraw.
    paths::remember(std::string(tarrow::cli::QUOTA_CACHE_KEY),
                    support::json::Json::parse(R"({"gpu": {"total": 30, "used": 29.5}})"));
    // This drains the open events caused by remember's own write, so the next count covers only
    // the redraw.
    opened();
    // The new snapshot gives 30 - 29.5 = 0.5.
    EXPECT_EQ(session.rprompt(), "GPU 0.5h");
    EXPECT_GE(opened(), 1);
    EXPECT_EQ(session.rprompt(), "GPU 0.5h");
    EXPECT_EQ(opened(), 0);
    // Rewritten in place with another size, or removed: read again too.
    quota(R"({"gpu": {"total": 300, "used": 21}})");
    EXPECT_EQ(session.rprompt(), "GPU 279h");
    fs::remove(file);
    // With the file gone and no project there is neither label nor figure, so the right prompt is
    // empty.
    EXPECT_EQ(session.rprompt(), "");
    ::close(watch);
}

// The cases fit rounding to one decimal place and then dropping a trailing ".0": 29.96 becomes
// "30" and 0.04 becomes "0".
TEST(Hours, DropsTrailingZeros) {
    const std::vector<std::pair<double, std::string>> cases = {
        {9.0, "9"}, {8.5, "8.5"}, {10.0, "10"}, {0.04, "0"}, {29.96, "30"}, {0.0, "0"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(repl::hours(value), text) << value;
}

// ---- header -------------------------------------------------------------------------------

class Header : public WithSettings {
  protected:
    // Every header test captures ui output from the start. The styled test replaces this capture
    // with its own.
    void SetUp() override { capture = ui::testing::reinit({}); }
    void TearDown() override { ui::testing::reset(); }
    std::shared_ptr<ui::testing::Capture> capture;
};

// With no user, no quota and no project, the header is just the name and version, the init hint
// and the key help.
TEST_F(Header, PlainLinesForAFreshInstall) {
    repl::Session session;
    EXPECT_EQ(repl::header_lines(session),
              (Words{"tarrow 0.9.4", "  no project \u2014 try:  init train.ipynb",
                     "  /  commands    ^C  cancel    ^D  exit"}));
}

TEST_F(Header, StateAndNextStepComeFromLocalFiles) {
    quota(R"({"gpu": {"total": 30, "used": 21.5}})");
    // The saved user text is shown as it is, brackets included, next to "GPU 8.5h left" (30 -
    // 21.5).
    tarrow::session::save("[alice]");
    TempDir project;
    repl::Session session(project.path());
    const std::string label = project.path().filename().string();
    EXPECT_EQ(
        repl::header_lines(session),
        (Words{"tarrow 0.9.4", "  [alice]  \u00b7  GPU 8.5h left",
               "  " + label + " \u2014 try:  init", "  /  commands    ^C  cancel    ^D  exit"}));
    // header_lines reads the project folder again on every call. With kernel-metadata.json
    // present, the same session now suggests execute instead of init.
    testing_support::write_file(project / "kernel-metadata.json", "{}");
    EXPECT_EQ(repl::header_lines(session)[2], "  " + label + " \u2014 try:  execute");
}

TEST_F(Header, LayoutAtEveryWidth) {
    // art is the banner's width in columns. Every width from 4 below it to 40 above it is tried.
    const std::size_t art = static_cast<std::size_t>(ui::banner_width());
    repl::Session session;
    for (std::size_t total = art - 4; total <= art + 40; ++total) {
        const Words lines = repl::detail::header_markup(session, total);
        // Under art + 2 columns the compact three-line form is used instead of the art.
        if (total < art + 2) {
            // The one-line form: name and version, the rest indented by two blanks.
            ASSERT_EQ(lines.size(), 3u) << total;
            EXPECT_EQ(lines[0], "tarrow 0.9.4");
            EXPECT_EQ(lines[1], "  no project \u2014 try:  init train.ipynb");
            continue;
        }
        // In the wide form total ≥ art + 2, so pad ≥ 1 and pad - 1 cannot wrap. right_w is what is
        // left after the margin and the art. For example, art + 11 gives pad 5 and right_w 6.
        const std::size_t pad = (total - art) / 2;
        const std::size_t right_w = total - pad - art;
        ASSERT_EQ(lines.size(), 6u + 4u) << total;
        for (std::size_t row = 0; row < 6; ++row) {
            const std::string& line = lines[row];
            // No row reaches the terminal's last column, so none can wrap.
            EXPECT_LE(support::text::display_width(line), total - 1) << total << " row " << row;
            // The left trace field is one column less than the margin. The right one is two less,
            // which keeps the terminal's last column free; the right_w ≥ 2 check guards that
            // subtraction.
            const bool left_traces = pad - 1 >= repl::detail::TRACE_MIN;
            const bool right_traces = right_w >= 2 && right_w - 2 >= repl::detail::TRACE_MIN;
            // A row shows the ◦ end mark exactly when at least one side is wide enough for a
            // trace.
            EXPECT_EQ(line.find("\u25e6") != std::string::npos, left_traces || right_traces)
                << total;
            if (!left_traces) {
                // Without a left trace, the row starts with the margin's blanks.
                EXPECT_EQ(line.rfind(std::string(pad, ' '), 0), 0u) << total;
            }
        }
        EXPECT_EQ(lines[6], "");
        // The text lines are indented two columns past the art's left edge.
        EXPECT_EQ(lines[7], std::string(pad + 2, ' ') + "0.9.4") << total;
        EXPECT_EQ(lines[8], std::string(pad + 2, ' ') + "no project \u2014 try:  init train.ipynb");
    }
}

TEST_F(Header, TracesMirrorAndLoseTheirOuterEnd) {
    // A field of 14 on both sides: the 15-character trace of row 2 loses its outer end.
    const auto [left, right] = repl::detail::side_panels(2, 15, 16);
    EXPECT_EQ(left,
              "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
              "\u25e6 ");
    EXPECT_EQ(right,
              " \u25e6\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
              "\u2500\u2500");
    // Fields under eight columns are blanks of the same width.
    EXPECT_EQ(repl::detail::side_panels(0, 8, 9),
              std::make_pair(std::string(8, ' '), std::string(8, ' ')));
    // A right width of 0 gives an empty panel, and a left width of 1 gives a single blank.
    EXPECT_EQ(repl::detail::side_panels(0, 1, 0), std::make_pair(std::string(" "), std::string()));
}

// Under the styled renderer, outside text with square brackets is escaped, never read as a
// style tag.
TEST_F(Header, TheStyledHeaderKeepsBrackets) {
    // The styled capture replaces the one from SetUp. The user text and folder name both look like
    // style tags.
    capture = ui::testing::reinit({.styled = true});
    tarrow::session::save("[bold]alice");
    TempDir folder;
    fs::create_directories(folder / "[x]");
    repl::Session session(folder / "[x]");
    for (const std::string& line : repl::detail::header_markup(session, 40))
        ui::emit(line);
    // The brackets must come through as written, not be taken as formatting.
    EXPECT_NE(capture->out.find("  [bold]alice\n"), std::string::npos) << capture->out;
    EXPECT_NE(capture->out.find("  [x] \u2014 try:  init\n"), std::string::npos) << capture->out;
}

TEST_F(Header, ADamagedSettingsFileGivesThePlainBanner) {
    // A total of "plenty" makes cached_gpu_hours throw (see CachedGpuHoursReadsTheSnapshotOnly).
    // greet still prints, falling back to the one-line banner.
    quota(R"({"gpu": {"total": "plenty"}})");
    repl::Session session;
    repl::greet(session);
    EXPECT_EQ(capture->out, "tarrow 0.9.4 \u2014 'help' for builtins, 'exit' to leave.\n");
}

// Outside text keeps its brackets and shows every control character in caret form, a line
// break included: the user name and the folder each stay on their own line of the header.
TEST_F(Header, OutsideTextKeepsItsBracketsAndLosesItsEscapes) {
    struct Case {
        std::string user, folder;
        std::string state_line, next_step_line;
    };
    // ESC shows as ^[, LF as ^J and CR as ^M, so none of them can start a new line or an escape
    // sequence.
    const std::vector<Case> cases = {
        {"[b]\x1b[31mred", "plain", "  [b]^[[31mred", "  plain \u2014 try:  init"},
        {"alice\nbob", "two\nlines", "  alice^Jbob", "  two^Jlines \u2014 try:  init"},
        {"carol\r\n", "cr\r", "  carol^M^J", "  cr^M \u2014 try:  init"},
    };
    for (const Case& c : cases) {
        tarrow::session::save(c.user);
        TempDir folder;
        fs::create_directories(folder / c.folder);
        repl::Session session(folder / c.folder);
        const Words lines = repl::detail::header_markup(session, 40);
        // At width 40 the compact form with a user line gives four lines: name, user state, next
        // step and key help.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1], c.state_line);
        EXPECT_EQ(lines[2], c.next_step_line);
    }
}

// A figure of any size is shown whole, never cut at some buffer's end.
TEST_F(Header, AnAbsurdQuotaFigureIsShownWhole) {
    // Each value is printed with all its integer digits and no decimal point, and it reads back as
    // exactly the same double.
    for (const double total : {1e300, 1e63, -1e200}) {
        const std::string text = repl::hours(total);
        EXPECT_EQ(std::stod(text), total) << text;
        EXPECT_EQ(text.find('.'), std::string::npos) << text;
    }
    quota(R"({"gpu": {"total": 1e300, "used": 0}})");
    repl::Session session;
    const Words lines = repl::detail::header_markup(session, 40);
    ASSERT_EQ(lines.size(), 4u);
    // The header uses the same hours() text, so a huge figure is not shortened there either.
    EXPECT_EQ(lines[1], "  GPU " + repl::hours(1e300) + "h left");
}

}  // namespace
