// Help pages as golden text at fixed widths, and the layout helpers behind them:
// paragraph wrapping with the no-rewrap marker, short help, quoting, similarity.
#include <gtest/gtest.h>

#include <unistd.h>

#include "fixture.h"
#include "testing/sandbox.h"

namespace {

using cmd_test::Recorder;

// Runs the fixture tree as the program would, named "tool", with both streams captured, and
// returns what reached stdout. The checks use EXPECT, not ASSERT, because a gtest fatal assertion
// can only be used in a function returning void. A failure is reported, and the page is still
// returned for the comparison in WholePage.
std::string help_page(std::vector<std::string> args, int width) {
    // A fresh Recorder and tree for every call, so no state carries over from one page case to the
    // next.
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    std::ostringstream out, err;
    cmd::RunOptions o;
    o.prog_name = "tool";
    o.io.out = &out;
    o.io.err = &err;
    // The width is passed in, so the golden pages do not depend on the terminal or on COLUMNS
    // where the tests run.
    o.width = width;
    auto outcome = cmd::run(*tree, args, o);
    EXPECT_EQ(outcome.ending, cmd::Ending::HelpShown);
    EXPECT_EQ(outcome.exit_code, 0);
    // Help belongs on stdout. Anything on stderr here, such as a notice or an error, fails the
    // case.
    EXPECT_EQ(err.str(), "");
    return out.str();
}

// One golden case: the words after the program name, the wrap width, and the exact stdout
// expected, byte for byte.
struct PageCase {
    std::vector<std::string> args;
    int width;
    std::string page;
};

class HelpPages : public ::testing::TestWithParam<PageCase> {};

// Compares the whole page, so a change in spacing, order or wrapping anywhere on it fails the
// case.
TEST_P(HelpPages, WholePage) {
    EXPECT_EQ(help_page(GetParam().args, GetParam().width), GetParam().page);
}

// The expected pages use two columns, and the second starts after the widest first-column entry
// plus two spaces. On the watch page "--on-timeout [warn|cancel]" is 26 characters, so help starts
// at column 2 + 26 + 2 = 30. At width 50 only 20 columns remain, so "(seconds)  [default:"
// (exactly 20) fills a line and "15]" moves down. At width 50 "Print the log output of a kernel
// run." (37 characters) is cut to the 35-column "...kernel...".
INSTANTIATE_TEST_SUITE_P(
    Golden, HelpPages,
    ::testing::Values(
        // The root: marker paragraph kept as written, eager options in declaration order
        // with the help option last, hidden commands left out, the deprecated one marked.
        PageCase{{"-h"},
                 78,
                 "Usage: tool [OPTIONS] COMMAND [ARGS]...\n"
                 "\n"
                 "  TOOL\n"
                 "    ~ a tool ~\n"
                 "\n"
                 "  Runs things on remote machines from a local terminal.\n"
                 "\n"
                 "Options:\n"
                 "  -V, --version  Show the version and exit.\n"
                 "  --json         Emit machine-readable JSON on stdout (for scripts and\n"
                 "                 editors)\n"
                 "  -h, --help     Show this message and exit.\n"
                 "\n"
                 "Commands:\n"
                 "  push       Push the local notebook and start a run.\n"
                 "  watch      Poll until a kernel finishes, showing live status.\n"
                 "  init       Scaffold a local notebook + metadata file.\n"
                 "  logs       Print the log output of a kernel run.\n"
                 "  convert    Convert a plain .py script to a .ipynb notebook.\n"
                 "  upload     Upload a local folder.\n"
                 "  notebooks  List your notebooks.\n"
                 "  run        Full cycle: push, wait, pull. (DEPRECATED: use 'tool execute'\n"
                 "             instead)\n"
                 "  paths      View and configure where files are stored.\n"},
        // At the narrowest width short help is cut with "..." and rows wrap.
        PageCase{{"--help"},
                 50,
                 "Usage: tool [OPTIONS] COMMAND [ARGS]...\n"
                 "\n"
                 "  TOOL\n"
                 "    ~ a tool ~\n"
                 "\n"
                 "  Runs things on remote machines from a local\n"
                 "  terminal.\n"
                 "\n"
                 "Options:\n"
                 "  -V, --version  Show the version and exit.\n"
                 "  --json         Emit machine-readable JSON on\n"
                 "                 stdout (for scripts and editors)\n"
                 "  -h, --help     Show this message and exit.\n"
                 "\n"
                 "Commands:\n"
                 "  push       Push the local notebook and...\n"
                 "  watch      Poll until a kernel finishes,...\n"
                 "  init       Scaffold a local notebook +...\n"
                 "  logs       Print the log output of a kernel...\n"
                 "  convert    Convert a plain .py script to a...\n"
                 "  upload     Upload a local folder.\n"
                 "  notebooks  List your notebooks.\n"
                 "  run        Full cycle: push, wait, pull.\n"
                 "             (DEPRECATED: use 'tool execute'\n"
                 "             instead)\n"
                 "  paths      View and configure where files...\n"},
        // Defaults shown where declared, choices as the metavar, optional argument bracketed.
        PageCase{{"watch", "-h"},
                 78,
                 "Usage: tool watch [OPTIONS] [KERNEL_REF]\n"
                 "\n"
                 "  Poll until a kernel finishes, showing live status.\n"
                 "\n"
                 "Options:\n"
                 "  --dir TEXT                  [default: .]\n"
                 "  --interval INTEGER          Poll interval (seconds)  [default: 15]\n"
                 "  --timeout INTEGER           Give up after N seconds  [default: 3600]\n"
                 "  --on-timeout [warn|cancel]  On timeout: warn only, or also ask to cancel the\n"
                 "                              session  [default: warn]\n"
                 "  --notify                    Ring the terminal bell when the run ends, for\n"
                 "                              any outcome\n"
                 "  -h, --help                  Show this message and exit.\n"},
        PageCase{{"watch", "--help"},
                 50,
                 "Usage: tool watch [OPTIONS] [KERNEL_REF]\n"
                 "\n"
                 "  Poll until a kernel finishes, showing live\n"
                 "  status.\n"
                 "\n"
                 "Options:\n"
                 "  --dir TEXT                  [default: .]\n"
                 "  --interval INTEGER          Poll interval\n"
                 "                              (seconds)  [default:\n"
                 "                              15]\n"
                 "  --timeout INTEGER           Give up after N\n"
                 "                              seconds  [default:\n"
                 "                              3600]\n"
                 "  --on-timeout [warn|cancel]  On timeout: warn\n"
                 "                              only, or also ask to\n"
                 "                              cancel the session\n"
                 "                              [default: warn]\n"
                 "  --notify                    Ring the terminal\n"
                 "                              bell when the run\n"
                 "                              ends, for any\n"
                 "                              outcome\n"
                 "  -h, --help                  Show this message\n"
                 "                              and exit.\n"},
        // On/off pairs, a marker paragraph after a re-wrapped one, a default not shown.
        PageCase{{"init", "--help"},
                 78,
                 "Usage: tool init [OPTIONS] [NOTEBOOK]\n"
                 "\n"
                 "  Scaffold a local notebook + metadata file.\n"
                 "\n"
                 "  Example:\n"
                 "    tool init my_model.ipynb --gpu\n"
                 "\n"
                 "Options:\n"
                 "  --gpu / --no-gpu            Request (or explicitly decline) a GPU\n"
                 "  --internet / --no-internet  Allow (or block) internet access\n"
                 "  --dir TEXT                  Target directory\n"
                 "  --force                     Regenerate the metadata from scratch\n"
                 "  -h, --help                  Show this message and exit.\n"},
        // Short spellings first, declared metavars, a confirmation option's flag.
        PageCase{{"logs", "-h"},
                 78,
                 "Usage: tool logs [OPTIONS]\n"
                 "\n"
                 "  Print the log output of a kernel run.\n"
                 "\n"
                 "Options:\n"
                 "  -f, --follow      Keep printing new lines\n"
                 "  -t, --timestamps  Prefix each line with its time\n"
                 "  -n, --tail N      Print only the last N lines\n"
                 "  --output FILE     Also write the log to FILE\n"
                 "  -h, --help        Show this message and exit.\n"},
        PageCase{{"paths", "reset", "-h"},
                 78,
                 "Usage: tool paths reset [OPTIONS]\n"
                 "\n"
                 "  Restore all paths to their defaults.\n"
                 "\n"
                 "Options:\n"
                 "  --yes       Confirm the action without prompting.\n"
                 "  -h, --help  Show this message and exit.\n"},
        PageCase{{"paths", "set", "-h"},
                 78,
                 "Usage: tool paths set [OPTIONS] KEY PATH\n"
                 "\n"
                 "  Set a local storage path.\n"
                 "\n"
                 "Options:\n"
                 "  --kernel TEXT  Apply only to this kernel ref\n"
                 "  -h, --help     Show this message and exit.\n"},
        // A deprecated command says so on its own page.
        PageCase{{"run", "-h"},
                 78,
                 "Usage: tool run [OPTIONS]\n"
                 "\n"
                 "  Full cycle: push, wait, pull. (DEPRECATED: use 'tool execute' instead)\n"
                 "\n"
                 "Options:\n"
                 "  --dir TEXT  [default: .]\n"
                 "  -h, --help  Show this message and exit.\n"}));

// Builds a command by hand with no context settings, so its help option is spelled only "--help".
// The expected page leaves out the hidden "--secret". It appends the deprecation text to the
// option's help and wraps it with that help. It writes the range type as "INTEGER RANGE" with its
// bounds inside the default bracket. It shows the on/off pair's default as the spelling name "gpu"
// rather than as true.
TEST(HelpPages, DeprecatedOptionsHiddenOptionsAndRangesInTheOptionsList) {
    cmd::Command c("pull", "Download outputs.");
    c.param(cmd::flag("--pull-notebook").help("Also pull the executed notebook"))
        .param(cmd::flag("--notebook")
                   .name("legacy")
                   .help("Also pull the executed notebook")
                   .deprecated("use --pull-notebook instead"))
        .param(cmd::flag("--secret").hidden())
        .param(cmd::option("--workers").type(cmd::int_range(1, 8)).default_value(2).show_default())
        .param(cmd::option("--gpu/--no-gpu").default_value(true).show_default())
        .param(cmd::option("--name").required())
        .param(cmd::option("--a-rather-long-option-name").help("Second column moves down"));
    std::ostringstream out;
    cmd::RunOptions o;
    o.prog_name = "tool pull";
    o.io.out = &out;
    o.width = 78;
    // The outcome is ignored here; only the printed page is compared.
    cmd::run(c, {"--help"}, o);
    // The help column sits at 34 = 2 + 30 + 2, although "--workers INTEGER RANGE" alone would give
    // 23. The 32-character long-option entry is wider than that column, so its help goes on a line
    // of its own.
    EXPECT_EQ(out.str(),
              "Usage: tool pull [OPTIONS]\n"
              "\n"
              "  Download outputs.\n"
              "\n"
              "Options:\n"
              "  --pull-notebook                 Also pull the executed notebook\n"
              "  --notebook                      Also pull the executed notebook (DEPRECATED:\n"
              "                                  use --pull-notebook instead)\n"
              "  --workers INTEGER RANGE         [default: 2; 1<=x<=8]\n"
              "  --gpu / --no-gpu                [default: gpu]\n"
              "  --name TEXT                     [required]\n"
              "  --a-rather-long-option-name TEXT\n"
              "                                  Second column moves down\n"
              "  --help                          Show this message and exit.\n");
}

// The root help starts with the no-rewrap marker and colours "TOOL" with an escape sequence. Each
// pass asks for help twice: with --help, which goes to stdout, and with no arguments, which for a
// bare group gives status 2 and help on stderr. Escape characters may appear on a stream only when
// that stream is flagged as a terminal, and the visible word "TOOL" must survive either way.
TEST(HelpPages, EscapeSequencesReachOnlyATerminal) {
    cmd::Group root("tool", "\b\n\x1b[1;36mTOOL\x1b[0m banner");
    // The command exists only so the group has something to list; its body does nothing.
    root.command("go", "Go.", [](cmd::Context&) {});
    for (bool terminal : {false, true}) {
        std::ostringstream out, err;
        cmd::RunOptions o;
        o.prog_name = "tool";
        o.io.out = &out;
        o.io.err = &err;
        // Both flags flip together, so one loop variable decides the expectation for both streams.
        o.io.out_is_terminal = terminal;
        o.io.err_is_terminal = terminal;
        o.width = 78;
        cmd::run(root, {"--help"}, o);
        // Comparing the search result with the flag checks both directions: escapes are kept for a
        // terminal and removed for anything else.
        EXPECT_EQ(out.str().find('\x1b') != std::string::npos, terminal);
        EXPECT_NE(out.str().find("TOOL"), std::string::npos);
        // The no-arguments help of a bare group goes to stderr under the same rule.
        EXPECT_EQ(cmd::main_status(root, {}, o), 2);
        EXPECT_EQ(err.str().find('\x1b') != std::string::npos, terminal);
        // rfind from position 0 can only match at index 0, so this is a starts-with test for the
        // usage line.
        EXPECT_EQ(err.str().rfind("Usage: tool [OPTIONS] COMMAND [ARGS]...\n", 0), 0u);
    }
}

// A Group subclass replaces how the command list is written. This one writes its own sections in a
// fixed order, "Getting started" before "Other", even though quota is registered first. The
// default "Commands:" section does not appear on the page.
TEST(HelpPages, CustomGroupReplacesTheCommandList) {
    class Sectioned : public cmd::Group {
      public:
        using cmd::Group::Group;
        // For each label, this looks up each name through get_command so the rows carry the same
        // short help, limited to 40 columns, and writes them as a definition list under that
        // label.
        void format_commands(cmd::Context& ctx, cmd::HelpFormatter& f) const override {
            for (const auto& [label, names] :
                 std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {"Getting started", {"init"}}, {"Other", {"quota"}}}) {
                std::vector<std::pair<std::string, std::string>> rows;
                for (const auto& n : names)
                    rows.emplace_back(n + std::string(5 - n.size(), ' '),
                                      get_command(ctx, n)->get_short_help(40));
                // Bound to a name, so the value f.section returns lives until the end of the loop
                // body, past the write_dl call.
                auto section = f.section(label);
                f.write_dl(rows);
            }
        }
    };
    Sectioned root("tool");
    // These empty callbacks are never called; only help is requested.
    root.command("quota", "Show remaining quota.", {});
    root.command("init", "Scaffold a project.", {});
    EXPECT_EQ(cmd_test::run(root, {"--help"}).out,
              "Usage: tool [OPTIONS] COMMAND [ARGS]...\n"
              "\n"
              "Options:\n"
              "  --help  Show this message and exit.\n"
              "\n"
              "Getting started:\n"
              "  init   Scaffold a project.\n"
              "\n"
              "Other:\n"
              "  quota  Show remaining quota.\n");
}

// ---------------------------------------------------------------------------------------
// Layout helpers

struct WrapCase {
    // Input text, which may hold several paragraphs and the marker.
    std::string text;
    // Columns available, indent included: "  aaa bbb" fills width 9 exactly.
    int width;
    // Passed as both the first-line and the later-line indent in this suite.
    std::string indent;
    std::string expected;
};

class WrapText : public ::testing::TestWithParam<WrapCase> {};

// The final true asks wrap_text to keep paragraph structure and honour the marker.
TEST_P(WrapText, PreservingParagraphs) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(cmd::wrap_text(c.text, c.width, c.indent, c.indent, true), c.expected);
}

// Trace of the wide-character case: "日本語" takes six columns. The space plus the eight-column
// "テキスト" would need nine more, so the second word moves to its own line and fills width 8 exactly.
// Empty text returns empty, with no indent left on its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapText,
    ::testing::Values(
        WrapCase{"aaa bbb ccc ddd", 7, "", "aaa bbb\nccc ddd"},
        WrapCase{"aaa bbb ccc ddd", 9, "  ", "  aaa bbb\n  ccc ddd"},
        // Lines of a paragraph are joined before wrapping; two blanks after a full stop stay.
        WrapCase{"Re-running merges.  Use\n--force to start over.", 80, "",
                 "Re-running merges.  Use --force to start over."},
        // The marker keeps lines and their indentation exactly, however long.
        WrapCase{"\b\nKeys:\n  j / k       move the selection that is rather long here", 20, "  ",
                 "  Keys:\n    j / k       move the selection that is rather long here"},
        // A marker only counts on the first line of its paragraph.
        WrapCase{"Intro words\n\b\nmore words", 80, "", "Intro words \b more words"},
        // Paragraphs are separated by one blank line, however many there were.
        WrapCase{"one\n\n\n\ntwo", 80, "", "one\n\ntwo"},
        // A paragraph keeps the indentation of its first line.
        WrapCase{"  indented para text", 12, "", "  indented\n  para text"},
        // Words break after a hyphen between letters; a word longer than the line is cut.
        WrapCase{"see kernel-metadata.json now", 12, "", "see kernel-m\netadata.json\nnow"},
        WrapCase{"a notebook-stem folder", 14, "", "a notebook-\nstem folder"},
        WrapCase{"--gpu / --no-gpu", 10, "", "--gpu /\n--no-gpu"},
        // Two dashes between words may start a line; an option's dashes never do.
        WrapCase{"x-y  notebook foo--bar the", 6, "", "x-y  n\noteboo\nk foo\n--bar\nthe"},
        // Width counts terminal columns: wide characters take two.
        WrapCase{"日本語 テキスト", 8, "", "日本語\nテキスト"}, WrapCase{"", 20, "  ", ""}));

// Only the first sentence of the first paragraph is kept. When it is over the limit, whole words
// are kept and "..." is added, and the dots count toward the limit. For example, "Push the local
// notebook to Kaggle and..." is 40 columns, while adding " start" would make 46, over 45. With
// limit 7, "abc def" fits exactly, but "abc def..." would be 10, so only "abc..." remains. When
// not even one word fits, the result is just "...".
TEST(ShortHelp, FirstSentenceOrWordsThatFit) {
    struct Case {
        std::string help;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Scaffold a local notebook. More here.", 45, "Scaffold a local notebook."},
        {"Push the local notebook to Kaggle and start a run.", 45,
         "Push the local notebook to Kaggle and..."},
        {"Push the local notebook to Kaggle and start a run.", 63,
         "Push the local notebook to Kaggle and start a run."},
        {"First paragraph only\n\nSecond paragraph.", 45, "First paragraph only"},
        {"\b\nRaw first line\nsecond", 45, "Raw first line second"},
        {"abc def", 7, "abc def"},
        {"abc def ghi", 7, "abc..."},
        {"Supercalifragilistic", 5, "..."},
        {"", 45, ""},
    };
    // Streams the help text so a failing case names itself.
    for (const Case& c : cases)
        EXPECT_EQ(cmd::make_default_short_help(c.help, c.limit), c.expected) << c.help;
}

// The command adds the marker after its text. An empty message gives bare "(DEPRECATED)" and a
// non-empty one gives "(DEPRECATED: message)". With empty help the marker stands alone, with no
// leading space.
TEST(ShortHelp, CommandAddsTheDeprecationMarkerOnce) {
    struct Case {
        std::string help;
        std::optional<std::string> deprecated;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Full cycle.", std::nullopt, "Full cycle."},
        {"Full cycle.", "", "Full cycle. (DEPRECATED)"},
        {"Full cycle.", "use 'tool execute' instead",
         "Full cycle. (DEPRECATED: use 'tool execute' instead)"},
        {"", "", "(DEPRECATED)"},
    };
    for (const Case& c : cases) {
        cmd::Command command("run", c.help);
        // Only an engaged optional marks the command: nullopt leaves it undeprecated, while an
        // empty string still marks it.
        if (c.deprecated)
            command.deprecated(*c.deprecated);
        EXPECT_EQ(command.get_short_help(45), c.expected);
    }
    // An explicit short help is returned unchanged, even though it is longer than the limit of 3
    // it is asked for.
    cmd::Command overridden("x", "Long help. With more.");
    overridden.short_help("Short.");
    EXPECT_EQ(overridden.get_short_help(3), "Short.");
}

TEST(Quote, QuotedFormOfNamesInMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"exectue", "'exectue'"},
        {"it's", "\"it's\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\there", "'tab\\there'"},
        {"nl\ncr\r", "'nl\\ncr\\r'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"é", "'é'"},
        {"\u00a0", "'\\xa0'"},
        {"\u0085", "'\\x85'"},
        {"\u200b", "'\\u200b'"},
        {"\u2028", "'\\u2028'"},
        {"\ue000", "'\\ue000'"},
        {"\U0010ffff", "'\\U0010ffff'"},
        {"😀", "'😀'"},
        {"", "''"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(cmd::quote(text), expected);
}

// The score is twice the matched characters over the two words' total length. "Push" against
// "push" matches "ush", giving 6/8, while "PUSH" finds nothing, so matching is case-sensitive.
// "pu" scores 4/6 against both "push" and "pull", and the tie goes to "push", which is earlier in
// the list but later alphabetically.
TEST(Similarity, NearMissesAgainstACommandList) {
    const std::vector<std::string> names = {"repl",    "ui",      "auth",      "whoami", "commands",
                                            "paths",   "dataset", "notebooks", "init",   "push",
                                            "status",  "watch",   "logs",      "pull",   "run",
                                            "convert", "runtime", "execute",   "quota"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"exectue", "execute"},
        {"statsu", "status"},
        {"notebook", "notebooks"},
        {"rn", "run"},
        {"ui2", "ui"},
        {"Push", "push"},
        {"pu", "push"},  // push and pull tie: the later name
        {"comands", "commands"},
        {"lst", ""},
        {"PUSH", ""},
        {"x", ""},
        {"dash", ""},
    };
    for (const auto& [typed, expected] : cases) {
        auto found = cmd::close_matches(typed, names, 1, 0.6);
        // An empty result is compared as "", so an expected "" means no suggestion.
        EXPECT_EQ(found.empty() ? "" : found[0], expected) << typed;
    }
    // "logs" and "lst" share "l" and "s": 2 × 2 / (4 + 3) = 4/7, about 0.57, just under the 0.6
    // passed above, which is why "lst" gets nothing.
    EXPECT_DOUBLE_EQ(cmd::similarity_ratio("logs", "lst"), 4.0 / 7.0);
    EXPECT_DOUBLE_EQ(cmd::similarity_ratio("push", "pu"), 4.0 / 6.0);
    // Two empty strings count as identical rather than dividing zero by zero.
    EXPECT_DOUBLE_EQ(cmd::similarity_ratio("", ""), 1.0);
    EXPECT_DOUBLE_EQ(cmd::similarity_ratio("abc", ""), 0.0);
    // Matching blocks are found on both sides of the longest one.
    EXPECT_DOUBLE_EQ(cmd::similarity_ratio("abxcd", "abycd"), 8.0 / 10.0);
}

// The help width is the terminal's columns minus two, at most 78 and at least 50: 200 and 80 give
// 78, 60 gives 58, and 40 gives 50. visible_width skips colour sequences and the OSC 8 hyperlink
// wrapper, so it counts only "red" and "link". It counts each wide character as two columns.
TEST(Widths, HelpWidthAndVisibleColumns) {
    EXPECT_EQ(cmd::help_width_for_columns(200), 78);
    EXPECT_EQ(cmd::help_width_for_columns(80), 78);
    EXPECT_EQ(cmd::help_width_for_columns(60), 58);
    EXPECT_EQ(cmd::help_width_for_columns(40), 50);
    EXPECT_EQ(cmd::visible_width("\x1b[1;31mred\x1b[0m"), 3u);
    EXPECT_EQ(cmd::visible_width("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"), 4u);
    EXPECT_EQ(cmd::visible_width("日本"), 4u);
    // Only the escape sequences go; the multi-byte em dash is kept intact.
    EXPECT_EQ(cmd::strip_ansi("\x1b[2mdim\x1b[0m — ok"), "dim — ok");
}

}  // namespace

namespace {

// terminal_help_width applies the same mapping to COLUMNS. Text that is not a number, "0" and an
// absent variable each give 78, the width for 80 columns.
TEST(Widths, TerminalWidthFromColumnsElseEighty) {
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {"60", 58}, {"300", 78}, {"20", 50}, {"abc", 78}, {"0", 78}, {std::nullopt, 78}};
    // Checked before any variable is set: when stdout is a terminal its size is used, and these
    // expectations would not hold.
    if (::isatty(STDOUT_FILENO))
        GTEST_SKIP() << "stdout is a terminal: its width would be used";
    for (const auto& [columns, width] : cases) {
        // Declared inside the loop, so each case's setting lives only for that iteration.
        testing_support::ScopedEnv env("COLUMNS", columns);
        // value_or gives the absent case a readable label in failure output.
        EXPECT_EQ(cmd::terminal_help_width(), width) << columns.value_or("unset");
    }
}

}  // namespace
