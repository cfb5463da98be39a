// The prompt loop: builds the line editor with the shell's completer, palette bindings and
// history, prints the header, starts the quota refresher, and reads, runs and remarks on
// one line at a time until the user leaves.
#include <csignal>

#include "lineedit/history.h"
#include "lineedit/terminal.h"
#include "support/errors.h"
#include "support/sync.h"
#include "tarrow/completion/prompt.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"
#include "term/console.h"

namespace tarrow::repl {

namespace {

// One shell per process; read and written only by the thread that runs it.
bool g_running = false;

lineedit::Style colour(std::uint32_t fg, std::optional<std::uint32_t> bg = std::nullopt,
                       bool bold = false) {
    auto rgb = [](std::uint32_t c) {
        return lineedit::Rgb{static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                             static_cast<std::uint8_t>(c)};
    };
    lineedit::Style style;
    style.fg = rgb(fg);
    if (bg)
        style.bg = rgb(*bg);
    style.bold = bold;
    return style;
}

// The prompt's style sheet.
const lineedit::Style BOX = colour(0x5f6b60);
const lineedit::Style ARROW = colour(0x6cc494, std::nullopt, true);
const lineedit::Style RPROMPT = colour(0x5f6b60);

lineedit::Theme prompt_theme() {
    lineedit::Theme theme = lineedit::Theme::colored();
    theme.menu = colour(0xb4bdb5, 0x181c18);
    theme.menu_selected = colour(0xffffff, 0x1f6f8b, true);
    theme.menu_description = colour(0x6b7570, 0x181c18);
    theme.menu_description_selected = colour(0xdfe6e0, 0x1f6f8b);
    theme.scrollbar = lineedit::Style{};
    theme.scrollbar.bg = lineedit::Rgb{0x18, 0x1c, 0x18};
    theme.scrollbar_thumb = lineedit::Style{};
    theme.scrollbar_thumb.bg = lineedit::Rgb{0x3a, 0x46, 0x3c};
    return theme;
}

// The colour depth the program's one colour rule gives standard output.
lineedit::ColorDepth prompt_depth() {
    switch (term::detect_color(true)) {
        case term::ColorDepth::truecolor:
            return lineedit::ColorDepth::truecolor;
        case term::ColorDepth::indexed256:
            return lineedit::ColorDepth::indexed256;
        case term::ColorDepth::none:
            break;
    }
    return ui::detail::supports_color() ? lineedit::ColorDepth::indexed256
                                        : lineedit::ColorDepth::none;
}

// The boxed prompt: the top rule, then "│ " and the caret.
std::vector<lineedit::Fragment> message(std::size_t box_width) {
    return {{box_top(box_width), BOX}, {"\n", {}}, {"\u2502 ", BOX}, {"> ", ARROW}};
}

// The compact setting found at entry, put back and the one-shell flag cleared on every way
// out of the loop.
class Started {
  public:
    Started() : was_compact_(ui::is_compact()) {
        g_running = true;
        ui::set_compact(true);
    }
    ~Started() {
        ui::set_compact(was_compact_);
        g_running = false;
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

  private:
    bool was_compact_;
};

}  // namespace

bool running() {
    return g_running;
}

int run(std::shared_ptr<const cmd::Group> group, Session* given) {
    const std::string cli_command(identity::CLI_COMMAND);
    if (g_running) {
        ui::error("Already in a " + cli_command + " shell.");
        return 1;
    }
    std::unique_ptr<Session> own;
    if (!given)
        own = std::make_unique<Session>();
    Session& session = given ? *given : *own;
    // Shared with the completer, whose lookups may outlive the shell.
    const std::shared_ptr<const cmd::Group> shared_tree = group ? group : cli::shared_root();
    const cmd::Group& tree = *shared_tree;

    std::unique_ptr<lineedit::LineReader> reader;
    try {
        lineedit::TerminalOptions options;
        options.depth = prompt_depth();
        options.theme = prompt_theme();
        reader = std::make_unique<lineedit::LineReader>(options);
        lineedit::Editor& editor = reader->editor();
        editor.set_history(open_history());
        editor.set_completer(completion::make_completer(shared_tree, session.project_source()));
        editor.set_key_map(completion::make_palette_key_bindings());
    } catch (const std::exception& error) {
        ui::error("This terminal cannot host the shell: " + std::string(error.what()));
        ui::info("Run a single command instead:  " + cli_command + " <command>");
        return 1;
    }

    Started started;
    int reported = 0;
    // A refreshed quota shows in the right prompt at once, without a key.
    QuotaRefresher refresher(reader->redrawer());
    lineedit::Prompt prompt;
    prompt.right_prompt = [&session]() -> std::vector<lineedit::Fragment> {
        const std::string text = session.rprompt();
        if (text.empty())
            return {};
        return {{" " + text + " ", RPROMPT}};
    };
    prompt.redraw_interval = PROMPT_REDRAW_SECONDS;

    bool greeted = false;
    for (;;) {
        try {
            if (!greeted) {
                greeted = true;
                greet(session);
            }
            refresher.ensure_running();
            const std::size_t box_width = width();
            prompt.message = message(box_width);
            lineedit::ReadResult result;
            {
                // Lines other threads print while the prompt is open land above it.
                ui::Redirect above(reader->printer());
                result = reader->read_line(prompt);
            }
            if (result.status == lineedit::ReadStatus::interrupted)
                continue;
            if (result.status == lineedit::ReadStatus::end_of_input) {
                // Input that ended because the terminal went away (its window closed) is
                // its hang-up, whether or not a SIGHUP follows: nothing is left to say
                // "bye" to.
                if (support::interrupt::terminal_hung_up()) {
                    refresher.stop();
                    return 128 + SIGHUP;
                }
                break;
            }
            ui::dim(box_bottom(box_width));
            std::optional<int> code;
            try {
                code = run_line(result.line, session, &tree);
            } catch (const Leave&) {
                break;
            }
            // SIGTERM or SIGHUP while the line ran: the line has cleaned up after itself,
            // and the shell ends now as it would at the prompt.
            if (support::interrupt::terminating())
                throw support::Interrupted{};
            if (!code)
                continue;
            session.last_exit = *code;
            // Ctrl-C may have left the terminal's "^C" echo, or a command its unfinished
            // last line, where the notes would begin.
            ui::fresh_row();
            if (*code != 0)
                ui::note("exit " + std::to_string(*code));
            suggest_next(result.line, *code, session);
            reported = report_leaked_streamers(reported, leaked_streamers());
        } catch (const support::Interrupted&) {
            // Ctrl-C only ever drops what it interrupts; a termination request ends the shell
            // (the editor has already put the terminal back).
            const int signal = support::interrupt::signal_number();
            if (signal == SIGINT || signal == 0) {
                support::interrupt::clear();
                continue;
            }
            refresher.stop();
            return 128 + signal;
        }
    }
    refresher.stop();
    ui::dim("bye");
    return 0;
}

}  // namespace tarrow::repl
