// Message roles, colour rule, density, headings, badges, banner and JSON mode, under both
// renderers, with output captured through the module's test hook.
#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <regex>

#include "support/errors.h"
#include "tarrow/state/identity.h"
#include "testing/sandbox.h"

namespace tarrow::ui {
namespace {

using testing_support::ScopedEnv;
using Json = support::json::Json;

// Same escape byte and reset as the table tests, used to build the expected coloured output.
const std::string ESC = "\x1b";
const std::string R = ESC + "[0m";

// Concatenates s n times. Rules are drawn with "─", a multi-byte character, so std::string(n, c)
// cannot build them.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

class UiTest : public ::testing::Test {
  protected:
    ~UiTest() override { testing::reset(); }
    // Also keeps the newest capture in cap_, so it stays alive even where a test ignores the
    // returned pointer.
    std::shared_ptr<testing::Capture> start(testing::Options o) {
        return cap_ = testing::reinit(o);
    }
    std::shared_ptr<testing::Capture> cap_;
};

// Each role, in normal and JSON mode, under both renderers without colour: the same
// bytes on the same stream, with data printed as typed.
TEST_F(UiTest, MessageRolesRouteAndPrintDataAsTyped) {
    struct Case {
        void (*role)(std::string_view);
        std::string line;
        bool to_err;
    };
    // Brackets, markup-like tags and a backslash must come out unchanged: roles print data as
    // typed.
    const std::string msg = "[12:00:01] saved [bold]x[/bold] \\ done";
    const Case cases[] = {
        {ok, "✓  " + msg + "\n", false},   {info, "ℹ  " + msg + "\n", false},
        {warn, "⚠  " + msg + "\n", false}, {error, "✗  " + msg + "\n", true},
        {note, msg + "\n", true},          {dim, msg + "\n", false},
    };
    for (bool styled : {false, true}) {
        for (bool json : {false, true}) {
            for (const Case& c : cases) {
                auto cap = start({.styled = styled});
                set_json(json);
                c.role(msg);
                // ok, info, warn and dim write to stdout, and error and note to stderr; JSON mode
                // moves every role to stderr, leaving stdout to the envelope.
                bool err = c.to_err || json;
                EXPECT_EQ(err ? cap->err : cap->out, c.line) << styled << json << c.line;
                EXPECT_EQ(err ? cap->out : cap->err, "") << styled << json << c.line;
            }
        }
    }
}

// While a redirect lives (the shell's prompt is open) every line of either stream, from any
// renderer, goes to it and none to the streams; nested redirects give way in order.
TEST_F(UiTest, ARedirectTakesEveryLineWhileItLives) {
    for (bool styled : {false, true}) {
        auto cap = start({.styled = styled});
        std::string above;
        {
            // While redirect lives, info, note and log_line all reach the callback, so lines of
            // both streams are taken.
            Redirect redirect([&above](std::string_view text) { above += text; });
            info("from a thread");
            note("a note");
            log_line("a log line");
            {
                // The inner redirect takes "x"; once it is destroyed the outer one receives "y"
                // again, and after both end ok("after") reaches stdout.
                Redirect inner([&above](std::string_view text) { above += "inner:" + std::string(text); });
                dim("x");
            }
            dim("y");
        }
        ok("after");
        EXPECT_EQ(above, "ℹ  from a thread\na note\na log line\ninner:x\ny\n") << styled;
        EXPECT_EQ(cap->out, "✓  after\n") << styled;
        EXPECT_EQ(cap->err, "") << styled;
    }
}

// A message that opens with line breaks prints empty lines first and keeps its glyph
// beside the text; in JSON mode the empty lines follow it to stderr.
TEST_F(UiTest, LeadingLineBreaksBecomeEmptyLinesBeforeTheGlyph) {
    struct Case {
        void (*role)(std::string_view);
        std::string line;
        bool to_err;
    };
    const Case cases[] = {
        {ok, "✓  x\n", false}, {info, "ℹ  x\n", false}, {warn, "⚠  x\n", false},
        {dim, "x\n", false},   {error, "✗  x\n", true},
    };
    for (bool styled : {false, true}) {
        for (bool json : {false, true}) {
            for (const Case& c : cases) {
                auto cap = start({.styled = styled});
                set_json(json);
                // Two leading line breaks become two empty lines before the glyph, giving "\n\n✓
                // x" rather than a glyph on an empty line.
                c.role("\n\nx");
                const bool err = c.to_err || json;
                EXPECT_EQ(err ? cap->err : cap->out, "\n\n" + c.line) << styled << json << c.line;
                EXPECT_EQ(err ? cap->out : cap->err, "") << styled << json << c.line;
            }
        }
    }
}

TEST_F(UiTest, ColouredRolesAreTheSameUnderBothRenderers) {
    for (bool styled : {false, true}) {
        // With both streams on a terminal, both renderers must give the same bytes. The glyph is
        // coloured (bold green, bold yellow) and the text plain; error colours its glyph and text
        // bold red; note dims the whole line.
        auto cap = start({.styled = styled, .stdout_is_tty = true, .stderr_is_tty = true});
        ok("done");
        warn("careful");
        error("failed");
        note("aside");
        EXPECT_EQ(cap->out, ESC + "[1;32m✓" + R + "  done\n" + ESC + "[1;33m⚠" + R + "  careful\n")
            << styled;
        EXPECT_EQ(cap->err, ESC + "[1;31m✗" + R + "  " + ESC + "[1;31mfailed" + R + "\n" + ESC +
                                "[2maside" + R + "\n")
            << styled;
    }
}

// Outside text can carry escape sequences: no role lets one reach the terminal.
TEST_F(UiTest, OutsideTextIsMadeSafeInEveryRole) {
    // The string holds an OSC title sequence, a clear-screen CSI and a carriage return, which
    // every role must show in caret notation (^[, ^G, ^M).
    const std::string evil = "title" + ESC + "]0;pwned\a" + ESC + "[2J\r";
    void (*roles[])(std::string_view) = {ok, info, warn, error, note, dim, header, tracker_line};
    for (bool styled : {false, true}) {
        for (auto role : roles) {
            auto cap = start({.styled = styled});
            role(evil);
            std::string all = cap->out + cap->err;
            EXPECT_EQ(all.find(ESC), std::string::npos) << styled << all;
            EXPECT_EQ(all.find('\a'), std::string::npos) << styled << all;
            EXPECT_NE(all.find("title^[]0;pwned^G^[[2J^M"), std::string::npos) << styled << all;
        }
        auto cap = start({.styled = styled});
        // status_line and tick_line are checked only for the absence of ESC, since their badge and
        // timestamp change the layout.
        status_line("run" + ESC + "[31mning");
        tick_line("x", 1.0, "1" + ESC + "c");
        EXPECT_EQ(cap->out.find(ESC), std::string::npos) << cap->out;
    }
}

// A run's log line keeps its colours and shows a progress bar as the terminal leaves it;
// anything else that could act on the terminal is neutralised. Off a terminal the bytes
// are the kernel's own.
TEST_F(UiTest, LogLinesOnATerminalKeepColourAndSettleRedraws) {
    const std::string line = ESC + "[32mgreen" + R + " 10%\r 100%\r" + ESC + "]0;t\a";
    {
        auto cap = start({.stdout_is_tty = true});
        log_line(ESC + "[32mgreen" + R);
        log_line(" 10%\r 100%\r");
        log_line("x" + ESC + "]0;t\a" + ESC + "[2J");
        // On a terminal, SGR colour is kept and an extra reset closes the line. Carriage-return
        // redraws keep only the last segment (" 10%\r 100%\r" gives " 100%"). The OSC and
        // clear-screen sequences are shown in caret notation.
        EXPECT_EQ(cap->out, ESC + "[32mgreen" + R + R + "\n 100%\nx^[]0;t^G^[[2J\n");
    }
    {
        ScopedEnv no_color("NO_COLOR", "1");
        auto cap = start({.stdout_is_tty = true});
        log_line(ESC + "[32mgreen" + R);
        EXPECT_EQ(cap->out, "green\n");
    }
    {
        // Off a terminal the line is written unchanged, with a newline appended.
        auto cap = start({});
        log_line(line);
        EXPECT_EQ(cap->out, line + "\n");
    }
}

TEST_F(UiTest, StyleAndLiteral) {
    struct Case {
        std::string role;
        std::string styled;
        std::string plain_color;
    };
    // The styled renderer returns markup tags named after the role's style, and the plain one
    // (under FORCE_COLOR) returns the SGR codes. "plain" and unknown roles return the text bare.
    const Case cases[] = {
        {"success", "[bold green]t[/bold green]", ESC + "[1;32mt" + R},
        {"info", "[cyan]t[/cyan]", ESC + "[36mt" + R},
        {"muted", "[dim]t[/dim]", ESC + "[2mt" + R},
        {"stopped", "[bold magenta]t[/bold magenta]", ESC + "[1;35mt" + R},
        {"plain", "t", "t"},
        {"no-such-role", "t", "t"},
    };
    ScopedEnv force("FORCE_COLOR", "1");
    for (const Case& c : cases) {
        start({.styled = true});
        EXPECT_EQ(style(c.role, "t"), c.styled) << c.role;
        start({.styled = false});
        EXPECT_EQ(style(c.role, "t"), c.plain_color) << c.role;
    }
    start({.styled = false});
    // The plain renderer never adds backslashes, while literal escapes the opening bracket only
    // under the styled renderer, so its markup does not read "[tarrow]" as a tag.
    EXPECT_EQ(style("success", "[x]"), ESC + "[1;32m[x]" + R);  // never escapes
    EXPECT_EQ(literal("[tarrow] ready"), "[tarrow] ready");
    start({.styled = true});
    EXPECT_EQ(literal("[tarrow] ready"), "\\[tarrow] ready");
    EXPECT_EQ(style("success", "[x]"), "[bold green][x][/bold green]");
}

TEST_F(UiTest, PlainColourRule) {
    struct Case {
        std::optional<std::string> no_color, force_color;
        bool stdout_tty;
        bool expected;
    };
    // A terminal gives colour and a file or pipe none. NO_COLOR, when set at all, beats
    // FORCE_COLOR. Any non-empty FORCE_COLOR, "0" included, forces colour, while an empty one is
    // ignored.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, true},
        {std::nullopt, std::nullopt, false, false},
        {"", "1", true, false},  // NO_COLOR, even empty, wins
        {std::nullopt, "0", false, true},
        {std::nullopt, "", false, false},
    };
    for (const Case& c : cases) {
        ScopedEnv no("NO_COLOR", c.no_color), force("FORCE_COLOR", c.force_color);
        start({.styled = false, .stdout_is_tty = c.stdout_tty});
        EXPECT_EQ(detail::supports_color(), c.expected)
            << c.no_color.value_or("-") << c.force_color.value_or("-") << c.stdout_tty;
    }
    // Colour follows standard output, even for lines on a terminal standard error.
    auto cap = start({.styled = false, .stdout_is_tty = false, .stderr_is_tty = true});
    error("boom");
    EXPECT_EQ(cap->err, "✗  boom\n");
}

TEST_F(UiTest, CompactSettingIsReadOnceFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    const Case cases[] = {
        {"0", true}, {"no", true}, {"1", true}, {"", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        ScopedEnv env(std::string(ENV_COMPACT), c.value);
        start({});
        EXPECT_EQ(is_compact(), c.expected) << c.value.value_or("-");
    }
    ScopedEnv env(std::string(ENV_COMPACT), std::nullopt);
    start({});
    {
        ScopedEnv later(std::string(ENV_COMPACT), "1");
        EXPECT_FALSE(is_compact());
    }
    set_compact(true);
    EXPECT_TRUE(is_compact());
    set_compact(false);
    EXPECT_FALSE(is_compact());
}

TEST_F(UiTest, PlainHeaderIsRuledAtLeastSixtyWide) {
    struct Case {
        std::string title;
        std::size_t rule;
    };
    // The rule is the title width plus four, with 60 as its minimum: 70 x's give 74. "日本語" is well
    // under 56 columns, so it stays at 60.
    const Case cases[] = {{"Notebooks!", 60}, {std::string(70, 'x'), 74}, {"日本語", 60}};
    for (const Case& c : cases) {
        auto cap = start({.styled = false, .compact = false});
        header(c.title);
        std::string rule = repeat("─", c.rule);
        EXPECT_EQ(cap->out, "\n" + rule + "\n  " + c.title + "\n" + rule + "\n") << c.title;
    }
    // A tab in the title takes the columns it shows after the two blanks before it.
    auto cap = start({.styled = false, .compact = false});
    // After "  " and 60 x's the tab sits at column 62 and expands to 2 blanks up to column 64;
    // "end" takes it to 67, so the rule is 67 + 2 = 69.
    header(std::string(60, 'x') + "\tend");
    EXPECT_EQ(cap->out, "\n" + repeat("─", 69) + "\n  " + std::string(60, 'x') + "  end\n" +
                            repeat("─", 69) + "\n");

    cap = start({.styled = false, .compact = false});
    set_json(true);
    header("In JSON mode");
    EXPECT_EQ(cap->out, "");
    EXPECT_EQ(cap->err, "\n" + repeat("─", 60) + "\n  In JSON mode\n" + repeat("─", 60) + "\n");

    ScopedEnv force("FORCE_COLOR", "1");
    cap = start({.styled = false, .compact = false});
    header("T");
    EXPECT_EQ(cap->out,
              "\n" + repeat("─", 60) + "\n  " + ESC + "[1mT" + R + "\n" + repeat("─", 60) + "\n");
}

TEST_F(UiTest, CompactHeaderIsOneLineInBothRenderers) {
    for (bool styled : {false, true}) {
        auto cap = start({.styled = styled, .compact = true, .stdout_is_tty = true});
        header("Runtimes [x]");
        EXPECT_EQ(cap->out, ESC + "[1mRuntimes [x]" + R + "\n") << styled;
    }
}

TEST_F(UiTest, StyledHeaderDrawsARuleOnTheConsoleTarget) {
    // At width 30 the styled rule fills the line around the title: 7 dashes, a blank, the
    // 13-column "Notebooks [3]", a blank, and 8 dashes. The brackets print literally.
    auto cap = start({.styled = true, .compact = false, .width = 30});
    header("Notebooks [3]");
    EXPECT_EQ(cap->out, "─────── Notebooks [3] ────────\n");
    // In JSON mode the heading goes to the error console, and stdout keeps only the earlier
    // heading.
    set_json(true);
    header("Quota");
    EXPECT_EQ(cap->err, "─────────── Quota ────────────\n");
    EXPECT_EQ(cap->out, "─────── Notebooks [3] ────────\n");
}

TEST_F(UiTest, StatusBadges) {
    struct Case {
        std::string status;
        std::string text;
        std::string sgr;
    };
    const std::string success = ESC + "[1;32m", warning = ESC + "[1;33m", failure = ESC + "[1;31m",
                      muted = ESC + "[2m", stopped = ESC + "[1;35m";
    // Known states are trimmed and lowercased, with hyphens read as blanks ("New-Script" gives
    // "new script"). "Cancel-Requested" shows as cancelling. An empty or blank status becomes "●
    // unknown", unlike the known "? unknown". Other states get ● with hyphens and blanks turned to
    // underscores, while a tab stays as typed.
    const Case cases[] = {
        {"complete", "✓ complete", success},
        {"  Complete \n", "✓ complete", success},
        {"RUNNING", "● running", warning},
        {"queued", "○ queued", muted},
        {"New-Script", "○ new script", muted},
        {"new script", "○ new script", muted},
        {"error", "✗ error", failure},
        {"timeout", "⏱ timeout", failure},
        {"cancelling", "◐ cancelling", warning},
        {"Cancel-Requested", "◐ cancelling", warning},
        {"cancel requested", "◐ cancelling", warning},
        {"cancelled", "■ cancelled", stopped},
        {"unknown", "? unknown", muted},
        {"", "● unknown", muted},
        {"   ", "● unknown", muted},
        {"Some-Thing else", "● some_thing_else", muted},
        {"odd.state\tx", "● odd.state\tx", muted},
    };
    ScopedEnv force("FORCE_COLOR", "1");
    for (const Case& c : cases) {
        start({.styled = false});
        EXPECT_EQ(status_badge(c.status), c.sgr + c.text + R) << c.status;
    }
    {
        ScopedEnv no("NO_COLOR", "");
        start({.styled = false});
        // Under NO_COLOR the plain badge is bare text, with brackets unescaped.
        EXPECT_EQ(status_badge("weird[x]"), "● weird[x]");
    }
    start({.styled = true});
    // The styled badge is markup, with the status's opening bracket escaped.
    EXPECT_EQ(status_badge("weird[x]"), "[dim]● weird\\[x][/dim]");
    EXPECT_EQ(status_badge("complete"), "[bold green]✓ complete[/bold green]");
}

TEST_F(UiTest, BadgeLines) {
    struct Case {
        std::optional<double> waited;
        std::string suffix;
    };
    // Waited seconds round to the nearest whole number, with halves going to even: 12.5 gives 12
    // and 13.5 gives 14. With no wait there is no suffix.
    const Case cases[] = {{12.4, "  (waited 12s)"},
                          {12.5, "  (waited 12s)"},
                          {13.5, "  (waited 14s)"},
                          {0.0, "  (waited 0s)"},
                          {std::nullopt, ""}};
    for (bool styled : {false, true}) {
        for (const Case& c : cases) {
            auto cap = start({.styled = styled});
            tick_line("running", c.waited, "10:00:00");
            EXPECT_EQ(cap->out, "  [10:00:00]  ● running" + c.suffix + "\n") << styled;
        }
        auto cap = start({.styled = styled});
        status_line("error");
        transition_line("complete", "10:00:01");
        tracker_line("[tarrow] cell tracker ready (3 cells)");
        // status_line and transition_line each start with an empty line; tracker_line is indented
        // two blanks.
        EXPECT_EQ(cap->out,
                  "\n  Status:   ✗ error\n"
                  "\n  [10:00:01]  ✓ complete\n"
                  "  [tarrow] cell tracker ready (3 cells)\n")
            << styled;

        cap = start({.styled = styled});
        // An empty or omitted timestamp is replaced by the current time as HH:MM:SS, which is why
        // a regex is used here.
        tick_line("queued", std::nullopt, "");
        transition_line("queued");
        EXPECT_TRUE(
            std::regex_match(cap->out, std::regex("  \\[\\d\\d:\\d\\d:\\d\\d\\]  ○ queued\n"
                                                  "\n  \\[\\d\\d:\\d\\d:\\d\\d\\]  ○ queued\n")))
            << cap->out;

        cap = start({.styled = styled});
        set_json(true);
        status_line("complete");
        tracker_line("x");
        EXPECT_EQ(cap->out, "");
        EXPECT_EQ(cap->err, "\n  Status:   ✓ complete\n  x\n");
    }
    ScopedEnv force("FORCE_COLOR", "1");
    auto cap = start({.styled = false});
    tracker_line("t");
    tick_line("running", 1.0, "T");
    // Under FORCE_COLOR the tracker line is dim and the running badge bold yellow, while the
    // timestamp and the wait suffix stay uncoloured.
    EXPECT_EQ(cap->out,
              ESC + "[2m  t" + R + "\n  [T]  " + ESC + "[1;33m● running" + R + "  (waited 1s)\n");
}

TEST_F(UiTest, BannerWithoutColour) {
    start({.styled = false});
    const std::string art(identity::BANNER_ART);
    EXPECT_EQ(banner_width(), 52);
    EXPECT_EQ(banner_art(), art);
    EXPECT_EQ(banner(),
              "\b\n" + art +
                  "\n  tarrow — run Kaggle GPU/CPU notebooks from your terminal\n\n"
                  "Use your own Kaggle account (free or paid) without the web UI friction.\n"
                  "All file storage stays on YOUR local machine.\n");
    std::vector<std::string> rows = banner_markup();
    // The markup form has one string per art row, six in all, and under the plain renderer they
    // are the bare rows.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[5], "   ╚═╝   ╚═╝  ╚═╝╚═╝  ╚═╝╚═╝  ╚═╝ ╚═════╝  ╚══╝╚══╝");
    // Under the plain renderer the markup form is the bare rows whatever the colour rule.
    ScopedEnv force("FORCE_COLOR", "1");
    EXPECT_EQ(banner_markup(), rows);
}

TEST_F(UiTest, BannerWithColour) {
    ScopedEnv force("FORCE_COLOR", "1");
    start({.styled = true});
    std::string art = banner_art();
    EXPECT_TRUE(art.starts_with(ESC + "[38;5;31m████████╗")) << art;
    EXPECT_TRUE(art.ends_with("╚══╝╚══╝" + R)) << art;
    std::size_t resets = 0, breaks = 0;
    for (std::size_t at = art.find(R); at != std::string::npos; at = art.find(R, at + 1))
        ++resets;
    for (char c : art)
        breaks += c == '\n';
    // Each of the six rows is wrapped in a 256-colour SGR and closed by a reset, and the rows are
    // joined by five line breaks.
    EXPECT_EQ(resets, 6u);
    EXPECT_EQ(breaks, 5u);
    EXPECT_NE(art.find(R + "\n" + ESC + "[38;5;150m"), std::string::npos);
    EXPECT_NE(banner().find("\n  " + ESC + "[1;38;5;114mtarrow" + R + " — run Kaggle"),
              std::string::npos);
    std::vector<std::string> rows = banner_markup();
    EXPECT_TRUE(rows[0].starts_with("[color(31)]████████╗")) << rows[0];
    EXPECT_TRUE(rows[0].ends_with("██╗[/color(31)]")) << rows[0];
    EXPECT_TRUE(rows[5].starts_with("[color(150)]")) << rows[5];
}

TEST_F(UiTest, EnvelopeIsOneExactLine) {
    struct Case {
        Json payload;
        std::optional<std::string_view> command;
        bool ok;
        std::string data_text;
        std::string command_text;
    };
    Json ordered = Json::object();
    ordered["zeta"] = 1;
    ordered["alpha"] = Json::array({true, nullptr, 2.0, "x"});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {ordered, "notebooks", true, R"({"zeta": 1, "alpha": [true, null, 2.0, "x"]})",
         R"("notebooks")"},
        {Json{{"t", "é ✓ 😀"}}, std::nullopt, true, R"({"t": "\u00e9 \u2713 \ud83d\ude00"})",
         "null"},
        {Json{{"nan", nan}, {"inf", inf}, {"ninf", -inf}}, "quota", true,
         R"({"nan": null, "inf": null, "ninf": null})", R"("quota")"},
        {Json{{"t", "a\x1b[31m\"b\\"}}, "status", false, R"({"t": "a\u001b[31m\"b\\"})",
         R"("status")"},
        {Json::object(), "push", true, "{}", R"("push")"},
    };
    for (bool styled : {false, true}) {
        for (const Case& c : cases) {
            auto cap = start({.styled = styled});
            set_json(true);
            data(c.payload, c.command, c.ok);
            EXPECT_EQ(cap->out, std::string(R"({"tarrow": "0.9.4", "schema": 1, "ok": )") +
                                    (c.ok ? "true" : "false") + R"(, "command": )" +
                                    c.command_text + R"(, "data": )" + c.data_text + "}\n");
            // The envelope is flushed exactly once, so it is complete on stdout when data returns.
            EXPECT_EQ(cap->out_flushes, 1);
            EXPECT_EQ(cap->err, "");
            Json back = Json::parse(cap->out);  // always valid JSON
            EXPECT_EQ(back["schema"], 1);
        }
    }
}

// Standard output on a full disk: the envelope (flushed at once) and every human line
// (written through an unbuffered stream) raise instead of passing for success.
TEST_F(UiTest, OutputThatCannotBeWrittenRaises) {
    const std::function<void()> writers[] = {
        [] { ok("done"); },
        [] { header("Notebooks"); },
        [] { print_table("Files", {"name"}, {{"a.csv"}}); },
        [] { status_line("running"); },
    };
    for (bool styled : {false, true}) {
        // Every write to /dev/full fails for lack of space. The envelope surfaces that failure
        // through its own flush.
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        start({.styled = styled, .out_stream = full});
        set_json(true);
        EXPECT_THROW(data(Json{{"a", 1}}, "notebooks"), support::WriteError) << styled;
        std::fclose(full);

        for (const auto& write : writers) {
            full = std::fopen("/dev/full", "w");
            ASSERT_NE(full, nullptr);
            // Making the stream unbuffered makes each human line fail inside its own call; when
            // buffered, the failure would surface only at fclose, after the call had already
            // returned.
            std::setvbuf(full, nullptr, _IONBF, 0);
            start({.styled = styled, .out_stream = full});
            EXPECT_THROW(write(), support::WriteError) << styled;
            std::fclose(full);
        }
    }
}

// In JSON mode standard error carries a copy for a person: failing before any envelope it
// fails the command, as everywhere; once an envelope has delivered the answer, losing the
// copy no longer does (the rest of it is dropped), until the next command starts. Outside
// JSON mode a failed standard error always raises.
TEST_F(UiTest, AFailedStandardErrorAfterAnEnvelopeDropsTheHumanCopyOnly) {
    const std::function<void()> writers[] = {
        [] { error("boom"); },          [] { ok("done"); },
        [] { header("Notebooks"); },    [] { print_table("Files", {"name"}, {{"a.csv"}}); },
        [] { status_line("running"); },
    };
    for (bool styled : {false, true}) {
        SCOPED_TRACE(styled);
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        std::setvbuf(full, nullptr, _IONBF, 0);
        auto cap = start({.styled = styled, .err_stream = full});
        // Outside JSON mode a failed stderr raises.
        EXPECT_THROW(error("outside JSON mode"), support::WriteError);
        set_json(true);
        // After start_command, and before any envelope, a failed stderr still raises for every
        // writer.
        start_command();
        for (const auto& write : writers)
            EXPECT_THROW(write(), support::WriteError);

        // Once the envelope is written, failures of the human copy on stderr are swallowed, and
        // stdout holds only the envelope.
        data(Json{{"a", 1}}, "status");
        for (const auto& write : writers)
            EXPECT_NO_THROW(write());
        EXPECT_EQ(cap->out, R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": )"
                            R"("status", "data": {"a": 1}})"
                            "\n");

        // The next command restores raising, so a failed stderr fails it again.
        start_command();
        EXPECT_THROW(ok("a new command"), support::WriteError);
        std::fclose(full);
    }
}

TEST_F(UiTest, DataOutsideJsonModeWritesNothing) {
    auto cap = start({});
    EXPECT_FALSE(is_json());
    // Outside JSON mode data writes nothing; set_json with no argument then turns JSON mode on.
    data(Json{{"a", 1}}, "notebooks");
    EXPECT_EQ(cap->out, "");
    set_json();
    EXPECT_TRUE(is_json());
}

TEST_F(UiTest, WithoutTheStyledRendererThereAreNoConsoles) {
    // The plain renderer has no consoles, so console and err_console return null, while the styled
    // one provides both.
    start({.styled = false});
    EXPECT_FALSE(is_rich());
    EXPECT_EQ(console(), nullptr);
    EXPECT_EQ(err_console(), nullptr);
    start({.styled = true});
    EXPECT_TRUE(is_rich());
    EXPECT_NE(console(), nullptr);
    EXPECT_NE(err_console(), nullptr);
}

}  // namespace
}  // namespace tarrow::ui
