// Completion at the cursor: how the text before the cursor splits, what each position of
// the real command tree offers (as tables of lines with the cursor marked "|"), runtime
// names from a project's runtime.json, the rules read off synthetic trees, the path
// listings a path position shows, and the "/" palette with its ranking and narrowing.
#include "tarrow/completion/completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/text.h"
#include "tarrow/cli/cli.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using tarrow::completion::Analysis;
using tarrow::completion::Candidate;
using tarrow::completion::DIRECTORIES;
using tarrow::completion::FILES;
using tarrow::completion::PathKind;
using tarrow::completion::split_line;
using Words = std::vector<std::string>;
namespace detail = tarrow::completion::detail;

Words texts(const std::vector<Candidate>& candidates) {
    Words out;
    for (const auto& c : candidates) {
        out.push_back(c.text);
    }
    return out;
}

// The decision for a line whose cursor is marked with "|" (what follows it is not read).
Analysis at_cursor(const cmd::Group& group, const std::string& marked,
                   const std::optional<fs::path>& project = std::nullopt) {
    // Everything from the first "|" on is dropped; a line with no "|" makes find return npos, and
    // substr then keeps the whole line.
    const auto split = split_line(marked.substr(0, marked.find('|')));
    // analyse makes the one decision that the two public calls checked below must each reproduce,
    // on the same tokens, partial word and project.
    const Analysis answer = detail::analyse(group, split.tokens, split.word, project);
    // The two public halves come from the one decision.
    EXPECT_EQ(tarrow::completion::completions_for(group, split.tokens, split.word, project),
              answer.candidates);
    EXPECT_EQ(tarrow::completion::path_kind_for(group, split.tokens, split.word, project),
              answer.path_kind);
    // A position offers either words or a path listing, never both, so an answer with candidates
    // must carry no path kind.
    EXPECT_TRUE(answer.candidates.empty() || !answer.path_kind) << marked;
    return answer;
}

// ---- splitting ----------------------------------------------------------------------------

TEST(SplitLine, FinishedTokensPartialWordAndItsSpanAsTyped) {
    // tokens are the finished words with their quotes removed, word is the unquoted partial word
    // at the cursor, and raw is that same partial word exactly as it was typed.
    struct Case {
        std::string text;
        Words tokens;
        std::string word;
        std::string raw;
    };
    const std::vector<Case> cases{
        {"", {}, "", ""},
        {"   ", {}, "", ""},
        {"runtime use ", {"runtime", "use"}, "", ""},
        {"runtime us", {"runtime"}, "us", "us"},
        {"\truntime\n us", {"runtime"}, "us", "us"},
        // Backslashes and "#" are ordinary characters.
        {"execute --dir E:\\kaggle\\smoke",
         {"execute", "--dir"},
         "E:\\kaggle\\smoke",
         "E:\\kaggle\\smoke"},
        {"a #b", {"a"}, "#b", "#b"},
        // A quoted word typed in full keeps its blank; its span reaches the opening quote.
        {"\"my notebook.ipynb\"", {}, "my notebook.ipynb", "\"my notebook.ipynb\""},
        {"\"my notebook.ipynb\" ", {"my notebook.ipynb"}, "", ""},
        {"use 'a \"b'", {"use"}, "a \"b", "'a \"b'"},
        // A quote still open: split at whitespace, the lone opening quote removed.
        {"execute \"my", {"execute"}, "my", "\"my"},
        {"execute \"my notebook", {"execute", "my"}, "notebook", "notebook"},
        // A quoted token ends at its closing quote; what follows is the next token.
        {"\"a b\"c", {"a b"}, "c", "c"},
        // A quote inside a plain token does not group.
        {"execute --dir=\"a b\"", {"execute", "--dir=\"a"}, "b\"", "b\""},
        // Unicode whitespace ends the word in the fallback split too.
        {"x \"a\u00a0b", {"x", "a"}, "b", "b"},
    };
    // Each case checks all three parts, so one case can show both what the word means and what
    // span of text it covers.
    for (const auto& c : cases) {
        const auto split = split_line(c.text);
        EXPECT_EQ(split.tokens, c.tokens) << c.text;
        EXPECT_EQ(split.word, c.word) << c.text;
        EXPECT_EQ(split.raw_word, c.raw) << c.text;
        // raw_word is always a tail of the typed text, so a caller can cut that many bytes off the
        // line and put the accepted candidate in their place.
        EXPECT_TRUE(c.text.ends_with(split.raw_word)) << c.text;
    }
}

TEST(SplitLine, AcceptingACandidateAfterAClosingQuoteReplacesTheWholeQuotedWord) {
    // The line ends at the closing quote with no blank after it, so the quoted name is still the
    // word being completed and not a finished token.
    const std::string line = "execute \"my note.ipynb\"";
    const auto split = split_line(line);
    ASSERT_EQ(split.word, "my note.ipynb");
    // The span counts code points, so a non-ASCII name is replaced exactly.
    EXPECT_EQ(split.span(), 15u);
    const std::string accepted = "\"my note.ipynb\"";
    // Cutting the raw word's bytes off the line and appending the quoted candidate rebuilds the
    // line exactly, because raw_word includes both quotes.
    EXPECT_EQ(line.substr(0, line.size() - split.raw_word.size()) + accepted,
              "execute \"my note.ipynb\"");
    // The raw word is quote, n, é, quote: 5 bytes but 4 code points, and the span counts 4.
    EXPECT_EQ(split_line("use \"né\"").span(), 4u);
}

TEST(Unquote, RemovesOneLayer) {
    // Only a quote at the front is removed, together with a matching quote at the end. A lone "'"
    // becomes empty, "\"abc'" loses only its leading quote, and "abc\"" has no leading quote, so
    // it stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\"\"", ""},       {"'", ""},          {"\"abc'", "abc'"}, {"'a b'", "a b"},
        {"\"'x'\"", "'x'"}, {"abc\"", "abc\""}, {"", ""},
    };
    for (const auto& [token, expected] : cases) {
        EXPECT_EQ(detail::unquote(token), expected) << token;
    }
}

// ---- parameter facts ----------------------------------------------------------------------

TEST(Meta, OneLineCutAtFiftySixCodePoints) {
    // 56 code points fit exactly. 57 are cut to 55 plus the one-code-point ellipsis, so the result
    // is still 56.
    const std::string exact(56, 'a');
    EXPECT_EQ(detail::meta(exact), exact);
    EXPECT_EQ(detail::meta(std::string(57, 'a')), std::string(55, 'a') + "…");
    // Newlines, tabs and runs of blanks fold into single blanks, and trailing blanks are dropped.
    EXPECT_EQ(detail::meta("Poll until\n    the kernel\tfinishes.  "),
              "Poll until the kernel finishes.");
    EXPECT_EQ(detail::meta(""), "");
    // Code points, not bytes: 57 "é" are cut to 55 of them and the ellipsis.
    std::string accents;
    for (int i = 0; i < 57; ++i) {
        accents += "é";
    }
    // Each "é" is two bytes in UTF-8, so the 55 kept code points are the first 110 bytes.
    EXPECT_EQ(detail::meta(accents), accents.substr(0, 110) + "…");
    // The cut falls at 55 even right after a blank.
    EXPECT_EQ(detail::meta(std::string(54, 'a') + " bcd"), std::string(54, 'a') + " …");
}

TEST(ParamFacts, ReadFromTheRealTree) {
    // The real command tree is dereferenced unchecked; these tests depend on execute and its
    // parameters existing there.
    const cmd::Command& execute = *tarrow::cli::root().find("execute");
    const cmd::Param& gpu = *execute.find_param("gpu");
    // A boolean switch has an on spelling and an off spelling, and neither takes a value.
    EXPECT_EQ(detail::spellings(gpu), (Words{"--gpu", "--no-gpu"}));
    EXPECT_FALSE(detail::takes_value(gpu));
    // The off spelling resolves to the same parameter object as the on spelling.
    EXPECT_EQ(detail::param_for_option(execute, "--no-gpu"), &gpu);
    EXPECT_TRUE(detail::takes_value(*execute.find_param("timeout")));
    const cmd::Param& notebook = *execute.find_param("notebook");
    // The positional notebook takes a value but has no option spelling, which is how it is told
    // apart from an option.
    EXPECT_TRUE(detail::takes_value(notebook));
    EXPECT_TRUE(detail::spellings(notebook).empty());
    EXPECT_FALSE(detail::is_hidden(notebook));
    EXPECT_FALSE(detail::takes_value(*execute.find_param("no_pull")));
    // Only a complete spelling resolves. A prefix, the "=value" form, the bare name and the
    // parameter's own name ("folder", which stands behind --dir) all give nullptr.
    for (const char* text : {"--di", "--dir=x", "dir", "folder"}) {
        EXPECT_EQ(detail::param_for_option(execute, text), nullptr) << text;
    }
}

// A command whose help cannot be summarised.
class BrokenHelp : public cmd::Command {
  public:
    using cmd::Command::Command;
    // Always throws, so any caller that summarises help has to cope with the failure.
    std::string get_short_help(std::size_t) const override {
        throw std::runtime_error("broken help");
    }
};

TEST(ShortHelp, AFailureGivesAnEmptyMeta) {
    BrokenHelp broken("broken", "Help.");
    // short_help absorbs the exception and yields an empty meta instead of failing.
    EXPECT_EQ(detail::short_help(broken), "");
    cmd::Group group("tool");
    group.add(std::make_unique<BrokenHelp>("broken", "Help."));
    group.command("fine", "Works fine.", {});
    // The broken command is still listed, just without a meta, next to the working one.
    EXPECT_EQ(detail::subcommands(group, ""),
              (std::vector<Candidate>{{"broken", ""}, {"fine", "Works fine."}}));
}

// ---- candidate sources --------------------------------------------------------------------

TEST(Sources, SubcommandsAndOptionSpellingsOfTheRealTree) {
    const cmd::Group& root = tarrow::cli::root();
    const cmd::Command& dataset = *root.find("dataset");
    const cmd::Command& execute = *root.find("execute");
    // Subcommands are matched by prefix. "Da" finds nothing even though "dataset" exists, so the
    // match is case sensitive.
    EXPECT_EQ(texts(detail::subcommands(dataset, "up")), (Words{"upload", "uploads"}));
    EXPECT_EQ(texts(detail::subcommands(root, "Da")), Words{});
    // execute is a command, not a group, so it has no subcommands to offer.
    EXPECT_EQ(texts(detail::subcommands(execute, "")), Words{});
    // The result is not in alphabetical order ("--notify" would then come after "--no-pull"); the
    // spellings keep the order the command gives them.
    EXPECT_EQ(texts(detail::option_names(execute, "--no")),
              (Words{"--no-pull", "--no-cell-report", "--no-gpu", "--notify"}));
    EXPECT_EQ(texts(detail::option_names(execute, "--s")), Words{"--save-to"});
    // The root offers a short spelling too. "--h" finds nothing, so no help option is among the
    // offered spellings.
    EXPECT_EQ(texts(detail::option_names(root, "-")), (Words{"-V", "--version", "--json"}));
    EXPECT_EQ(texts(detail::option_names(root, "--h")), Words{});
    // Both halves of one switch sit together with one meta.
    const auto all = detail::option_names(execute, "--");
    const auto gpu =
        std::find_if(all.begin(), all.end(), [](const Candidate& c) { return c.text == "--gpu"; });
    ASSERT_NE(gpu, all.end());
    // Checking gpu + 1 against end first guarantees that the off spelling exists before it is
    // dereferenced.
    ASSERT_NE(gpu + 1, all.end());
    EXPECT_EQ(*(gpu + 1),
              (Candidate{"--no-gpu", "Shorthand for --runtime gpu / --runtime default"}));
    EXPECT_EQ(gpu->meta, (gpu + 1)->meta);
}

TEST(Sources, PendingOptionIsTheLastTokenWhenItTakesAValue) {
    const cmd::Command& execute = *tarrow::cli::root().find("execute");
    struct Case {
        Words tokens;
        const char* expected;  // parameter name, or nullptr
    };
    const std::vector<Case> cases{
        {{"execute", "--dir"}, "folder"},     {{"execute", "--timeout"}, "timeout"},
        {{"execute", "--dir=x"}, nullptr},    {{"execute", "--no-pull"}, nullptr},
        {{"execute", "--gpu"}, nullptr},      {{"execute", "nb.ipynb"}, nullptr},
        {{"execute", "--nope"}, nullptr},     {{}, nullptr},
        {{"execute", "--dir", "x"}, nullptr},
    };
    for (const auto& c : cases) {
        // The pending option is the one whose value the word at the cursor would fill. It exists
        // only when the last finished token is a full spelling of an option that takes a value. An
        // "=" value, a switch, a positional, an unknown option, no tokens, or a value already
        // given all yield nullptr.
        const cmd::Param* p = detail::pending_option(execute, c.tokens);
        if (c.expected) {
            ASSERT_NE(p, nullptr) << c.tokens.back();
            EXPECT_EQ(p->get_name(), c.expected);
        } else {
            EXPECT_EQ(p, nullptr) << (c.tokens.empty() ? "(none)" : c.tokens.back());
        }
    }
}

// ---- the decision on the real tree --------------------------------------------------------

struct DecisionCase {
    // candidates holds only the texts expected in order, and kind holds the expected listing or
    // none.
    std::string line;
    Words candidates;
    std::optional<PathKind> kind;
};

// Runs a table of lines against a tree and compares the whole decision of each.
void check_table(const cmd::Group& group, const std::vector<DecisionCase>& cases,
                 const std::optional<fs::path>& project = std::nullopt) {
    // Both halves of the decision are compared for each line, so a line must offer the listed
    // words and exactly the listed path kind.
    for (const auto& c : cases) {
        const Analysis answer = at_cursor(group, c.line, project);
        EXPECT_EQ(texts(answer.candidates), c.candidates) << c.line;
        EXPECT_EQ(answer.path_kind, c.kind) << c.line;
    }
}

// The root's visible subcommands in alphabetical order, shared by every line that should offer the
// whole top level.
const Words TOP_LEVEL{"auth",      "convert", "dataset", "execute", "init",  "logs",
                      "notebooks", "paths",   "pull",    "push",    "quota", "repl",
                      "run",       "runtime", "status",  "ui",      "watch", "whoami"};
// The dataset group's subcommands in alphabetical order, offered after an unknown word inside that
// group.
const Words DATASET{"attach", "detach", "files",   "list",   "pull",
                    "remove", "search", "sources", "upload", "uploads"};

TEST(Decision, RealTreeTable) {
    testing_support::TempDir project;  // no runtime.json: the presets
    // The built-in runtime names, offered while the project has no runtime file.
    const Words presets{"default", "gpu", "tpu"};
    // Some cases in this table are less obvious. An unknown word still lets the next position
    // offer the same level again. "--dir|" with no blank after it completes the spelling rather
    // than the value. A word that starts with "-" completes as an option even where a value is
    // pending. "--dir=/tm" gives neither words nor a listing. Choices and runtime names are
    // matched case sensitively. Once the single positional is filled, as with "nb.ipynb" or
    // "a.py", nothing more is offered.
    const std::vector<DecisionCase> cases{
        // Subcommands: the hidden `commands` and the retired `list` never appear.
        {"|", TOP_LEVEL, std::nullopt},
        {"nope |", TOP_LEVEL, std::nullopt},
        {"ru|", {"run", "runtime"}, std::nullopt},
        {"runtime us|", {"use"}, std::nullopt},
        {"dataset nope |", DATASET, std::nullopt},
        // A first token that is an option resolves no command.
        {"--json dataset pu|", {"pull", "push"}, std::nullopt},
        // Option spellings, also where an option waits for its value.
        {"-|", {"-V", "--version", "--json"}, std::nullopt},
        {"execute --dir|", {"--dir"}, std::nullopt},
        {"execute --dir --ti|", {"--timeout"}, std::nullopt},
        {"execute --dir=/tm|", {}, std::nullopt},
        {"list -|", {"--search", "-s", "--all", "--limit"}, std::nullopt},
        // Option values.
        {"execute --on-timeout |", {"warn", "cancel"}, std::nullopt},
        {"watch --on-timeout c|", {"cancel"}, std::nullopt},
        {"execute --on-timeout C|", {}, std::nullopt},
        {"execute --dir |", {}, DIRECTORIES},
        {"execute --save-to |", {}, DIRECTORIES},
        {"pull --output-dir |", {}, DIRECTORIES},
        {"dataset pull --dest |", {}, DIRECTORIES},
        {"logs --output |", {}, FILES},
        {"execute --timeout |", {}, std::nullopt},
        {"convert --out |", {}, std::nullopt},
        // Runtime names.
        {"runtime use |", presets, std::nullopt},
        {"runtime remove |", presets, std::nullopt},
        {"runtime use g|", {"gpu"}, std::nullopt},
        {"runtime use G|", {}, std::nullopt},
        {"runtime add |", {}, std::nullopt},
        // Positional arguments; an option's value fills no place.
        {"execute |", {}, FILES},
        {"execute /mnt/da|", {}, FILES},
        {"execute --dir x |", {}, FILES},
        {"execute --dir=x |", {}, FILES},
        {"execute --no-pull |", {}, FILES},
        {"execute nb.ipynb |", {}, std::nullopt},
        {"convert |", {}, FILES},
        {"convert -- |", {}, FILES},
        {"convert - |", {}, FILES},
        {"convert a.py |", {}, std::nullopt},
        {"dataset upload |", {}, DIRECTORIES},
        {"logs |", {}, std::nullopt},
        // The palette, only as the first word.
        {"/pull|", {"pull", "dataset pull"}, std::nullopt},
        {"execute /|", {}, FILES},
    };
    // The empty project is passed so that runtime positions read it and not the current directory.
    check_table(tarrow::cli::root(), cases, project.path());
}

TEST(Decision, PaletteLineOffersTheWholePalette) {
    // No project is given, because the palette depends only on the tree.
    const Analysis all = at_cursor(tarrow::cli::root(), "/|");
    // 39 is the length of the full palette listed in Palette.TheWholeListOfTheRealTree.
    EXPECT_EQ(all.candidates.size(), 39u);
    EXPECT_EQ(all.path_kind, std::nullopt);
    const Analysis dat = at_cursor(tarrow::cli::root(), "/dat|");
    // "dat" matches dataset itself and its ten subcommands, and the whole-label match comes first.
    ASSERT_EQ(dat.candidates.size(), 11u);
    EXPECT_EQ(dat.candidates.front().text, "dataset");
}

// ---- runtime names ------------------------------------------------------------------------

TEST(RuntimeNames, PresetsWhenTheProjectHasNoRuntimeFileAndNothingIsWritten) {
    testing_support::TempDir project;
    const Analysis answer = at_cursor(tarrow::cli::root(), "runtime use |", project.path());
    // With no runtime file, each preset carries its descriptive label as its meta.
    EXPECT_EQ(answer.candidates,
              (std::vector<Candidate>{
                  {"default", "CPU (default)"}, {"gpu", "GPU (T4)"}, {"tpu", "TPU VM v3-8"}}));
    // Completing must not create a runtime file, or any other file, in the project.
    EXPECT_TRUE(fs::is_empty(project.path()));
    // Without a project, the current directory's runtime.json counts.
    testing_support::write_file(project / "runtime.json",
                                R"({"active": "big", "runtimes": {"big": {}}})");
    testing_support::ScopedCwd cwd(project.path());
    // The active runtime's meta is "active" rather than its label, and here "big" has no label at
    // all.
    EXPECT_EQ(at_cursor(tarrow::cli::root(), "runtime use |").candidates,
              (std::vector<Candidate>{{"big", "active"}}));
}

TEST(RuntimeNames, FromTheProjectsRuntimeFile) {
    testing_support::TempDir project;
    // Each call rewrites the runtime file and then asks what a runtime name position offers.
    const auto names = [&](const std::string& document) {
        testing_support::write_file(project / "runtime.json", document);
        return at_cursor(tarrow::cli::root(), "runtime remove |", project.path()).candidates;
    };
    const std::string stored =
        R"j({"active": "gpu", "runtimes": {"tpu": {"label": "TPU VM v3-8"},)j"
        R"j( "gpu": {"label": "GPU (T4)"}, "big": {"label": "A100 x2"},)j"
        R"j( "odd": {"label": 42}, "bare": {}}})j";
    // Names keep the file's order, not a sorted one. The active "gpu" shows "active" instead of
    // its label, a numeric label is shown as text, and an entry with no label gets an empty meta.
    EXPECT_EQ(names(stored), (std::vector<Candidate>{{"tpu", "TPU VM v3-8"},
                                                     {"gpu", "active"},
                                                     {"big", "A100 x2"},
                                                     {"odd", "42"},
                                                     {"bare", ""}}));
    // An entry that is not an object spoils the list, unless it is the active one, whose
    // members are never read.
    EXPECT_EQ(names(R"({"active": "gpu", "runtimes": {"gpu": {}, "bad": 7}})"),
              std::vector<Candidate>{});
    // "gpu" is not an object, but it is the active entry, so its members are never read and the
    // list survives.
    EXPECT_EQ(names(R"({"active": "gpu", "runtimes": {"gpu": 7, "cpu": {"label": "CPU"}}})"),
              (std::vector<Candidate>{{"gpu", "active"}, {"cpu", "CPU"}}));
    // Unusable files read as absent: the presets.
    EXPECT_EQ(texts(names("{not json")), (Words{"default", "gpu", "tpu"}));
    EXPECT_EQ(texts(names(R"({"runtimes": []})")), (Words{"default", "gpu", "tpu"}));
}

TEST(RuntimeNames, AFailedReadOffersNothingInsteadOfFailing) {
    // Without a project the current directory is asked for, and it no longer exists.
    testing_support::TempDir parent;
    fs::create_directory(parent / "gone");
    testing_support::ScopedCwd cwd(parent / "gone");
    fs::remove(parent / "gone");
    // The failed read yields an empty Analysis, with no candidates and no path kind, rather than
    // the presets or an exception.
    EXPECT_EQ(at_cursor(tarrow::cli::root(), "runtime use |"), Analysis{});
}

// ---- synthetic trees ----------------------------------------------------------------------

TEST(Decision, HiddenParametersAreUnderstoodButNeverOffered) {
    // The hidden positional "secret" comes before "source", which is declared as a path that
    // accepts directories only.
    cmd::Group root("tool");
    root.command("copy", "Copy.", {})
        .param(cmd::argument("secret").hidden())
        .param(cmd::argument("source").type(cmd::path({.file_okay = false})))
        .param(cmd::option("--via").hidden().type(cmd::choice({"ssh", "ftp"})))
        .param(cmd::option("--mode").type(cmd::choice({"fast", "safe"})))
        .param(cmd::flag("--quiet"));
    // The hidden --via is left out when options are listed, yet its value still completes from its
    // choices. Since the hidden positional fills no place, the first free place is "source" and
    // gets DIRECTORIES. After "src" fills it, nothing is offered.
    const std::vector<DecisionCase> cases{
        {"copy --|", {"--mode", "--quiet"}, std::nullopt},
        {"copy --via |", {"ssh", "ftp"}, std::nullopt},
        {"copy --via ssh |", {}, DIRECTORIES},  // the hidden argument takes no place
        {"copy --quiet |", {}, DIRECTORIES},
        {"copy src |", {}, std::nullopt},
        {"copy --mode |", {"fast", "safe"}, std::nullopt},
    };
    check_table(root, cases);
}

TEST(Decision, ValueSourcesWinOverChoicesAndChoicesOverTheDirectoryTable) {
    cmd::Group root("tool");
    cmd::Group& runtime = root.group("runtime", "Runtimes.");
    // "name" declares choices, but in a runtime use position the runtime names take precedence.
    runtime.command("use", "Use one.", {})
        .param(cmd::argument("name").type(cmd::choice({"x", "y"})))
        .param(cmd::option("--dir").type(cmd::choice({"here", "there"})))
        .param(cmd::option("--out").type(cmd::path({.file_okay = false})))
        .param(cmd::option("--dest").type(cmd::path()));
    testing_support::TempDir project;
    // The empty project supplies the presets, even though the argument declares choices x and y.
    EXPECT_EQ(texts(at_cursor(root, "runtime use |", project.path()).candidates),
              (Words{"default", "gpu", "tpu"}));
    // On the real tree, --dir lists directories; here the declared choices take its place.
    EXPECT_EQ(texts(at_cursor(root, "runtime use --dir |").candidates), (Words{"here", "there"}));
    // A path type that refuses files makes the value a directory listing.
    EXPECT_EQ(at_cursor(root, "runtime use --out |").path_kind, DIRECTORIES);
    // --dest declares a plain path, yet it still lists directories, just as dataset pull --dest
    // does on the real tree.
    EXPECT_EQ(at_cursor(root, "runtime use --dest |").path_kind, DIRECTORIES);
}

TEST(Decision, AnEmptyTreeOffersNothing) {
    cmd::Group root("tool");
    // With no commands at all, every kind of position, the palette included, yields an empty
    // Analysis.
    for (const char* line : {"|", "x |", "-|", "/|", "/x|"}) {
        EXPECT_EQ(at_cursor(root, line), Analysis{}) << line;
    }
}

// ---- path listings ------------------------------------------------------------------------

class PathCandidates : public ::testing::Test {
  protected:
    // The fixture holds two visible directories, a hidden one, files whose names contain a blank
    // or double quotes, and a symlink to a directory. base_ ends with "/" so that a rest can
    // simply be appended.
    void SetUp() override {
        fs::create_directory(dir_ / "data");
        fs::create_directory(dir_ / "my folder");
        fs::create_directory(dir_ / ".cache");
        testing_support::write_file(dir_ / "my notebook.ipynb", "{}");
        testing_support::write_file(dir_ / "notes.txt", "");
        testing_support::write_file(dir_ / "say \"hi\".txt", "");
        fs::create_directory_symlink(dir_ / "data", dir_ / "linked");
        base_ = dir_.path().string() + "/";
    }
    Words list(PathKind kind, const std::string& rest) {
        // Each listing is asked for with the absolute base in front, so results carry that base as
        // well.
        return texts(tarrow::completion::path_candidates(kind, base_ + rest));
    }
    // Quoting wraps the whole path, base included, not just the name.
    std::string q(const std::string& rest) { return "\"" + base_ + rest + "\""; }

    // sandbox_ is declared first, so it is constructed before dir_ and destroyed after it. It also
    // supplies the home directory used by the home test.
    testing_support::Sandbox sandbox_;
    testing_support::TempDir dir_;
    std::string base_;
};

TEST_F(PathCandidates, NamesWithBlanksAreOfferedQuoted) {
    // Results are sorted, and directories end in "/", including the symlink. A name with a blank
    // gets double quotes, while one that contains double quotes gets single quotes instead.
    // ".cache" is left out.
    EXPECT_EQ(list(FILES, ""),
              (Words{base_ + "data/", base_ + "linked/", q("my folder/"), q("my notebook.ipynb"),
                     base_ + "notes.txt", "'" + base_ + "say \"hi\".txt'"}));
    // A directory listing drops every file but keeps the symlinked directory.
    EXPECT_EQ(list(DIRECTORIES, ""), (Words{base_ + "data/", base_ + "linked/", q("my folder/")}));
    EXPECT_EQ(list(FILES, "my"), (Words{q("my folder/"), q("my notebook.ipynb")}));
    // A hidden entry appears only when the typed name itself starts with ".".
    EXPECT_EQ(list(FILES, "."), (Words{base_ + ".cache/"}));
    EXPECT_EQ(list(FILES, "zz"), Words{});
    // A folder that does not exist gives no entries rather than an error.
    EXPECT_EQ(list(FILES, "nowhere/"), Words{});
}

TEST_F(PathCandidates, AnAcceptedPathStaysOneWordAndCompletesFurther) {
    testing_support::write_file(dir_ / "my folder" / "a b.ipynb", "");
    // The first match for "my n" is the quoted notebook path.
    const std::string accepted = list(FILES, "my n").at(0);
    // The shell's next split keeps the accepted path whole.
    EXPECT_EQ(split_line("execute " + accepted + " ").tokens,
              (Words{"execute", base_ + "my notebook.ipynb"}));
    // Tab right after a quoted folder lists inside it, replacing the quoted word.
    const auto split = split_line("execute " + list(DIRECTORIES, "my").at(0));
    // The word is unquoted and ends with "/", so completing it again lists the folder's contents.
    EXPECT_EQ(split.word, base_ + "my folder/");
    EXPECT_EQ(texts(tarrow::completion::path_candidates(FILES, split.word)),
              Words{q("my folder/a b.ipynb")});
}

TEST_F(PathCandidates, HomeIsExpandedAndKeptAsTyped) {
    fs::create_directories(sandbox_.home() / "notebooks");
    testing_support::write_file(sandbox_.home() / "notes.md", "");
    // "~" is expanded to look inside the sandbox home, but the results keep "~/" as typed.
    EXPECT_EQ(texts(tarrow::completion::path_candidates(FILES, "~/no")),
              (Words{"~/notebooks/", "~/notes.md"}));
    EXPECT_EQ(texts(tarrow::completion::path_candidates(DIRECTORIES, "~/no")),
              Words{"~/notebooks/"});
    testing_support::ScopedCwd cwd(dir_.path());
    // A relative prefix is resolved against the current directory and offered back still relative.
    EXPECT_EQ(texts(tarrow::completion::path_candidates(FILES, "no")), Words{"notes.txt"});
}

// ---- the palette -------------------------------------------------------------------------

Words palette(const cmd::Command& group, std::string_view query) {
    // Reduces the palette entries to their labels.
    return texts(detail::palette(group, query));
}

TEST(Palette, TheWholeListOfTheRealTree) {
    // The top level does not follow alphabetical order but the fixed ranks checked in
    // RankOfKnownAndUnknownNames. Each group is followed by its children in alphabetical order,
    // and auth is followed by two option entries.
    const Words expected{"init",
                         "execute",
                         "push",
                         "watch",
                         "status",
                         "logs",
                         "pull",
                         "notebooks",
                         "quota",
                         "runtime",
                         "runtime add",
                         "runtime list",
                         "runtime remove",
                         "runtime show",
                         "runtime use",
                         "dataset",
                         "dataset attach",
                         "dataset detach",
                         "dataset files",
                         "dataset list",
                         "dataset pull",
                         "dataset remove",
                         "dataset search",
                         "dataset sources",
                         "dataset upload",
                         "dataset uploads",
                         "paths",
                         "paths reset",
                         "paths set",
                         "paths show",
                         "paths unset",
                         "convert",
                         "auth",
                         "auth --setup",
                         "auth --status",
                         "whoami",
                         "ui",
                         "repl",
                         "run"};
    const auto entries = detail::palette(tarrow::cli::root(), "");
    EXPECT_EQ(texts(entries), expected);
    for (const auto& entry : entries) {
        // Every meta fits on one line of at most 56 code points, counted after decoding rather
        // than in bytes.
        EXPECT_LE(support::text::decode(entry.meta).size(), 56u) << entry.text;
        EXPECT_EQ(entry.meta.find('\n'), std::string::npos) << entry.text;
    }
    EXPECT_EQ(entries[0],
              (Candidate{"init", "Scaffold a local notebook + kernel-metadata.json for..."}));
    EXPECT_EQ(entries[33], (Candidate{"auth --setup", "Enter your Kaggle API credentials"}));
    // The deprecated command is listed, with the framework's marker begun in its meta.
    EXPECT_NE(entries.back().meta.find("pull outputs to"), std::string::npos);
}

TEST(Palette, NarrowingPutsWholeLabelMatchesFirst) {
    const cmd::Group& root = tarrow::cli::root();
    // Both labels contain "pull", and the label that is exactly the query comes first.
    EXPECT_EQ(palette(root, "pull"), (Words{"pull", "dataset pull"}));
    EXPECT_EQ(palette(root, "dat"),
              (Words{"dataset", "dataset attach", "dataset detach", "dataset files", "dataset list",
                     "dataset pull", "dataset remove", "dataset search", "dataset sources",
                     "dataset upload", "dataset uploads"}));
    // "set" finds "paths set" and "auth --setup" but not "paths reset" or "dataset". A match must
    // start a word, past its leading dashes, and a query that begins with a dash, as in the next
    // lines, matches nothing.
    EXPECT_EQ(palette(root, "set"), (Words{"paths set", "auth --setup"}));
    // Matching ignores case.
    EXPECT_EQ(palette(root, "STATUS"), (Words{"status", "auth --status"}));
    // A query of several words narrows within a group.
    EXPECT_EQ(palette(root, "runtime u"), (Words{"runtime use"}));
    EXPECT_EQ(palette(root, "zzz"), Words{});
    EXPECT_EQ(palette(root, "-"), Words{});
    EXPECT_EQ(palette(root, "--setup"), Words{});
}

TEST(Palette, OpensOnlyOnTheFirstWord) {
    // The palette opens only while the first word starts with "/", after optional blanks or an
    // opening quote, and has not yet been ended by a blank.
    const std::vector<std::pair<std::string, bool>> cases{
        {"/", true}, {"/dat", true}, {"   /dat", true}, {"/dat ", false}, {"execute /mnt", false},
        {"", false}, {"x/", false},  {"\"/dat", true},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(tarrow::completion::opens_palette(line), expected) << line;
    }
}

TEST(Palette, SyntheticTreesHiddenNodesUnknownNamesAndDepth) {
    cmd::Group root("tool");
    root.command("zeta", "Zeta.", {});
    root.command("alpha", "Alpha.", {});
    root.command("run", "Run.", {});
    cmd::Group& auth = root.group("auth", "Auth.");
    // The hidden group inside auth must stay out of the palette.
    auth.group("secret", "Hidden.").hidden();
    cmd::Group& hidden = root.group("init", "Init.");
    // A hidden group hides its visible children as well.
    hidden.hidden();
    hidden.command("inner", "Inner.", {});
    cmd::Group& one = root.group("deep", "One.");
    cmd::Group& two = one.group("two", "Two.");
    cmd::Group& three = two.group("three", "Three.");
    cmd::Group& four = three.group("four", "Four.");
    // "five" sits at the fifth level, below the depth the palette lists.
    four.command("five", "Five.", {});
    // The known names "auth" and "run" come first in rank order, then the unknown names in
    // alphabetical order. The auth option entries appear even though this tree declares neither.
    // Nothing from the hidden init group is listed, and the chain stops at "deep two three four".
    EXPECT_EQ(palette(root, ""),
              (Words{"auth", "auth --setup", "auth --status", "run", "alpha", "deep", "deep two",
                     "deep two three", "deep two three four", "zeta"}));
    // The fifth-level command cannot be found by narrowing either.
    EXPECT_EQ(palette(root, "fiv"), Words{});
    // Matching "th" at the start of "three" keeps both labels that contain that word.
    EXPECT_EQ(palette(root, "th"), (Words{"deep two three", "deep two three four"}));
}

TEST(Palette, ARootWithoutCommandsHasAnEmptyPalette) {
    cmd::Group root("tool");
    for (const char* query : {"", "a", "-"}) {
        // A group with no commands gets no extra entries, not even for "".
        EXPECT_EQ(palette(root, query), Words{}) << query;
    }
    cmd::Command leaf("leaf", "Leaf.");
    // A plain command is not a group, so it has no palette.
    EXPECT_EQ(palette(leaf, ""), Words{});
}

TEST(Palette, RankOfKnownAndUnknownNames) {
    // A known name ranks by its fixed position, with an empty name so that the position alone
    // decides. An unknown name ranks one past "run", the last known name, and carries its own
    // name, so unknown names follow all known ones in alphabetical order.
    EXPECT_EQ(detail::palette_rank("init"), (std::pair<std::size_t, std::string>{0, ""}));
    EXPECT_EQ(detail::palette_rank("run"), (std::pair<std::size_t, std::string>{17, ""}));
    EXPECT_EQ(detail::palette_rank("commands"),
              (std::pair<std::size_t, std::string>{18, "commands"}));
}

}  // namespace
