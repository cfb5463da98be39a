// Confirmation options, prompts and yes/no questions with injected input.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cmd/internal.h"
#include "fixture.h"
#include "support/sync.h"

namespace {

using cmd_test::Recorder;

// One run of the confirmation option: argv for the tool, the text fed as input, the expected
// ending and abort cause, whether the command body ran, and the exact stdout.
struct ConfirmCase {
    std::vector<std::string> args;
    std::string input;
    cmd::Ending ending;
    cmd::AbortCause cause;
    bool ran;
    std::string out;
};

class ConfirmationOption : public ::testing::TestWithParam<ConfirmCase> {};

// Each case builds a fresh recorder and tree, so call counts never carry over between cases; the
// exit code is only checked for aborted runs, where it must be 1.
TEST_P(ConfirmationOption, AsksBeforeTheCommandRuns) {
    const ConfirmCase& c = GetParam();
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    auto res = cmd_test::run(*tree, c.args, c.input);
    EXPECT_EQ(res.outcome.ending, c.ending);
    if (c.ending == cmd::Ending::Abort) {
        EXPECT_EQ(res.outcome.abort_cause, c.cause);
        EXPECT_EQ(res.outcome.exit_code, 1);
    }
    // ran=true demands exactly one recorded call, so a declined or help run must never reach the
    // command body.
    EXPECT_EQ(r.calls.size(), c.ran ? 1u : 0u);
    EXPECT_EQ(res.out, c.out);
}

// The exact question text; cases expect it once per asking, so "maybe\ny\n" expects it twice with
// the error line between.
const std::string Q = "Reset ALL paths to defaults? [y/N]: ";
const auto RETURNED = cmd::Ending::Returned;
const auto ABORT = cmd::Ending::Abort;
// The abort cause is compared only when the ending is Abort, so for the other cases this value is
// never checked.
const auto ANY = cmd::AbortCause::Explicit;

// " YES " passing shows the answer is trimmed and matched case-insensitively; "" gives EndOfInput
// while "\n" gives Declined, so no input at all differs from an empty answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConfirmationOption,
    ::testing::Values(
        ConfirmCase{{"paths", "reset"}, "y\n", RETURNED, ANY, true, Q},
        ConfirmCase{{"paths", "reset"}, " YES \n", RETURNED, ANY, true, Q},
        ConfirmCase{{"paths", "reset"}, "n\n", ABORT, cmd::AbortCause::Declined, false, Q},
        // An empty answer takes the default, which is no.
        ConfirmCase{{"paths", "reset"}, "\n", ABORT, cmd::AbortCause::Declined, false, Q},
        ConfirmCase{{"paths", "reset"}, "", ABORT, cmd::AbortCause::EndOfInput, false, Q},
        // A last line without its line break still answers.
        ConfirmCase{{"paths", "reset"}, "y", RETURNED, ANY, true, Q},
        ConfirmCase{{"paths", "reset"},
                    "maybe\ny\n",
                    RETURNED,
                    ANY,
                    true,
                    Q + "Error: invalid input\n" + Q},
        // The flag answers in advance; nothing is asked.
        ConfirmCase{{"paths", "reset", "--yes"}, "", RETURNED, ANY, true, ""},
        // Help never asks.
        ConfirmCase{{"paths", "reset", "-h"},
                    "",
                    cmd::Ending::HelpShown,
                    ANY,
                    false,
                    "Usage: tool paths reset [OPTIONS]\n\n  Restore all paths to their "
                    "defaults.\n\nOptions:\n  --yes       Confirm the action without "
                    "prompting.\n  -h, --help  Show this message and exit.\n"}));

// Even when --yes is given, the command receives no parameters, so the confirmation flag is
// consumed before the call.
TEST(ConfirmationOption, AnswerIsNotHandedToTheCommand) {
    Recorder r;
    auto tree = cmd_test::make_tree(r);
    cmd_test::run(*tree, {"paths", "reset", "--yes"});
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].params.empty());
}

// Io stores pointers to the streams, so they must outlive the returned Io; every caller keeps them
// as locals in the same scope.
cmd::Io io_with(std::istringstream& in, std::ostringstream& out, std::ostringstream& err) {
    cmd::Io io;
    io.in = &in;
    io.out = &out;
    io.err = &err;
    return io;
}

TEST(Prompt, AnswersDefaultsAndRetries) {
    struct Case {
        std::string input;
        cmd::PromptOptions options;
        cmd::Value expected;
        std::string out;
    };
    // Three option sets: a default answer, an integer type that converts and validates, and hidden
    // input.
    cmd::PromptOptions with_default;
    with_default.default_value = "alice";
    cmd::PromptOptions numeric;
    numeric.type = cmd::integer();
    cmd::PromptOptions hidden;
    hidden.hide_input = true;
    // With no default, "\n\ndave\n" reads two empty lines and asks again each time, giving three
    // "Name: " before "dave"; the numeric case writes its validation error to out, which is why
    // err stays empty.
    const std::vector<Case> cases = {
        {"bob\n", {}, "bob", "Name: "},
        {"\n", with_default, "alice", "Name [alice]: "},
        {"carol\n", with_default, "carol", "Name [alice]: "},
        // No default: an empty answer asks again.
        {"\n\ndave\n", {}, "dave", "Name: Name: Name: "},
        {"x\n7\n", numeric, 7, "Name: Error: 'x' is not a valid integer.\nName: "},
        {"s3cret\r\n", hidden, "s3cret", "Name: "},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out, err;
        // The input is streamed on failure so a failing case can be told apart in the loop.
        EXPECT_EQ(cmd::prompt(io_with(in, out, err), "Name", c.options), c.expected) << c.input;
        EXPECT_EQ(out.str(), c.out) << c.input;
        EXPECT_EQ(err.str(), "");
    }
}

// An empty stream ends input before any answer; FAIL stops the test if prompt returns instead of
// throwing.
TEST(Prompt, EndOfInputAborts) {
    std::istringstream in("");
    std::ostringstream out, err;
    try {
        cmd::prompt(io_with(in, out, err), "Name");
        FAIL() << "expected an abort";
    } catch (const cmd::Abort& a) {
        EXPECT_EQ(a.cause(), cmd::AbortCause::EndOfInput);
    }
}

// Both calls share one input stream: confirm takes only "y\n", so prompt still reads "z"; the true
// last argument to confirm and to_err send both questions to err.
TEST(Prompt, QuestionCanGoToStderr) {
    std::istringstream in("y\nz\n");
    std::ostringstream out, err;
    cmd::PromptOptions o;
    o.to_err = true;
    EXPECT_TRUE(cmd::confirm(io_with(in, out, err), "Go on?", false, false, true));
    EXPECT_EQ(cmd::prompt(io_with(in, out, err), "Key", o), cmd::Value("z"));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Go on? [y/N]: Key: ");
}

// A program that keeps stdout for machine-readable output sends every question to stderr,
// the confirmation option's too.
TEST(Prompt, IoCanSendEveryQuestionToStderr) {
    std::istringstream in("y\nz\n");
    std::ostringstream out, err;
    auto io = io_with(in, out, err);
    // Set once on Io, this routes every question to err without per-call options.
    io.prompt_to_err = true;
    EXPECT_TRUE(cmd::confirm(io, "Go on?"));
    EXPECT_EQ(cmd::prompt(io, "Key"), cmd::Value("z"));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Go on? [y/N]: Key: ");

    Recorder r;
    auto tree = cmd_test::make_tree(r);
    // The callback runs for --machine before the subcommand's confirmation is asked, so that
    // question already goes to err; it returns the value unchanged.
    tree->param(cmd::flag("--machine")
                    .callback([](cmd::Context& ctx, const cmd::Param&, const cmd::Value& v) {
                        if (v.as_bool())
                            ctx.send_prompts_to_err();
                        return v;
                    }));
    auto res = cmd_test::run(*tree, {"--machine", "paths", "reset"}, "y\n");
    EXPECT_EQ(res.outcome.ending, cmd::Ending::Returned);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "Reset ALL paths to defaults? [y/N]: ");
}

TEST(Confirm, DefaultsAndAbortOnNo) {
    struct Case {
        std::string input;
        bool default_answer;
        bool abort_on_no;
        std::optional<bool> answer;  // nullopt: aborts (declined)
        std::string out;
    };
    // A true default shows [Y/n] and an empty answer returns true; "No" declines despite its case;
    // with abort_on_no a "n" throws Declined instead of returning false.
    const std::vector<Case> cases = {
        {"\n", true, false, true, "Go? [Y/n]: "},
        {"\n", false, false, false, "Go? [y/N]: "},
        {"No\n", true, false, false, "Go? [Y/n]: "},
        {"n\n", false, true, std::nullopt, "Go? [y/N]: "},
        {"y\n", false, true, true, "Go? [y/N]: "},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out, err;
        auto io = io_with(in, out, err);
        if (c.answer) {
            EXPECT_EQ(cmd::confirm(io, "Go?", c.default_answer, c.abort_on_no), *c.answer)
                << c.input;
        } else {
            try {
                cmd::confirm(io, "Go?", c.default_answer, c.abort_on_no);
                // ADD_FAILURE lets the loop go on, so stdout is still checked for this case.
                ADD_FAILURE() << "expected an abort";
            } catch (const cmd::Abort& a) {
                EXPECT_EQ(a.cause(), cmd::AbortCause::Declined);
            }
        }
        EXPECT_EQ(out.str(), c.out);
    }
}

TEST(PromptOption, AsksOnlyWhenTheValueIsMissing) {
    Recorder r;
    cmd::Group root("tool");
    // Prompts run in declaration order, Username then API key; the hidden key's typed text never
    // appears in stdout.
    root.command("login", "Log in.", cmd_test::record(r, {"user", "key"}))
        .param(cmd::option("--user").prompt("Username"))
        .param(cmd::option("--key").prompt("API key", /*hide_input=*/true));

    auto asked = cmd_test::run(root, {"login"}, "me\nk3y\n");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(asked.out, "Username: API key: ");
    EXPECT_EQ(r.calls[0].params.at("user"), cmd::Value("me"));
    EXPECT_EQ(r.calls[0].params.at("key"), cmd::Value("k3y"));
    EXPECT_EQ(r.calls[0].sources.at("user"), cmd::ParamSource::Prompt);

    auto given = cmd_test::run(root, {"login", "--user", "you", "--key", "k"}, "");
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(given.out, "");
    EXPECT_EQ(r.calls[1].sources.at("user"), cmd::ParamSource::CommandLine);

    // "me" answers the user prompt, then the key prompt meets end of input, so the run aborts and
    // the call count stays at 2.
    auto ended = cmd_test::run(root, {"login"}, "me\n");
    EXPECT_EQ(ended.outcome.ending, cmd::Ending::Abort);
    EXPECT_EQ(ended.outcome.abort_cause, cmd::AbortCause::EndOfInput);
    EXPECT_EQ(r.calls.size(), 2u);
}

// "\r\n" is stripped with the line break, the unterminated "two" is still returned, and the next
// read throws.
TEST(ReadLine, PartialLastLineAndCarriageReturn) {
    std::istringstream in("one\r\ntwo");
    cmd::Io io;
    io.in = &in;
    EXPECT_EQ(cmd::detail::read_line(io), "one");
    EXPECT_EQ(cmd::detail::read_line(io), "two");
    EXPECT_THROW(cmd::detail::read_line(io), cmd::Abort);
}

}  // namespace

namespace {

// Puts the read end of a pipe on file descriptor 0 for the test's lifetime.
class PipedStdin {
  public:
    // Saves the real descriptor 0 with dup, then points 0 at the pipe's read end; the destructor
    // puts the saved one back.
    PipedStdin() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end_ = fds[0];
        write_end_ = fds[1];
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(read_end_, STDIN_FILENO);
    }
    // Descriptor 0 is restored before the saved copy and the pipe ends are closed, so stdin is
    // never left closed.
    ~PipedStdin() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        ::close(read_end_);
        close_writer();
    }
    void write(const std::string& s) {
        EXPECT_EQ(::write(write_end_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Resetting to -1 makes this safe to call twice, as the destructor does; closing the only
    // writer is what lets reads see end of file.
    void close_writer() {
        if (write_end_ >= 0)
            ::close(write_end_);
        write_end_ = -1;
    }

  private:
    int read_end_ = -1, write_end_ = -1, saved_ = -1;
};

// If f returns normally the test is marked failed and Explicit is returned, so the caller's
// comparison also fails unless it expected Explicit.
cmd::AbortCause abort_cause_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const cmd::Abort& a) {
        return a.cause();
    }
    ADD_FAILURE() << "expected an abort";
    return cmd::AbortCause::Explicit;
}

TEST(ReadLine, ProcessStdinLineByLineThenEndOfInput) {
    PipedStdin stdin_pipe;
    // With no stream in Io, read_line reads the process's descriptor 0, here the pipe; both lines
    // are written before the first read.
    cmd::Io io;  // no stream injected: file descriptor 0
    stdin_pipe.write("first\nsecond\n");
    EXPECT_EQ(cmd::detail::read_line(io), "first");
    // Nothing past the line was consumed.
    EXPECT_EQ(cmd::detail::read_line(io), "second");
    stdin_pipe.close_writer();
    EXPECT_EQ(abort_cause_of([&] { cmd::detail::read_line(io); }),
              cmd::AbortCause::EndOfInput);
}

TEST(ReadLine, CtrlCWhileWaitingAborts) {
    PipedStdin stdin_pipe;
    cmd::Io io;
    // The interrupt is raised before reading, so read_line aborts with Interrupt even though the
    // pipe is open and empty; clearing it lets the later read of "after" succeed on the same pipe.
    support::interrupt::trigger();
    EXPECT_EQ(abort_cause_of([&] { cmd::detail::read_line(io); }),
              cmd::AbortCause::Interrupt);
    support::interrupt::clear();
    stdin_pipe.write("after\n");
    EXPECT_EQ(cmd::detail::read_line(io), "after");
}

}  // namespace
