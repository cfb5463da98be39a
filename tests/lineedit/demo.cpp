// A small program built from the line editor, for the pseudo-terminal tests: it reads
// lines with a history file, a completer and a right prompt showing the terminal width,
// and reports each result on its own line.
//   lineedit-demo HISTORY_FILE
// The line "bg" makes another thread print a line above the prompt; "die abort",
// "die throw", "die exit" and "die segv" make another thread end the process that way
// once the next prompt has put the terminal in raw mode; SIGTERM ends it.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "lineedit/terminal.h"
#include "support/errors.h"
#include "support/sync.h"

int main(int argc, char** argv) {
    using namespace lineedit;
    if (argc != 2) {
        std::cerr << "usage: lineedit-demo HISTORY_FILE\n";
        return 2;
    }
    support::interrupt::install();
    LineReader reader;
    try {
        reader.editor().set_history(std::make_shared<History>(History::open(argv[1])));
    } catch (const support::OsError& e) {
        std::cout << "history disabled: " << e.what() << "\n";
    }
    reader.editor().set_completer([](std::string_view) {
        return std::vector<CompletionItem>{{"alpha", 0, "first", 0}, {"beta", 0, "second", 0}};
    });
    Prompt prompt;
    prompt.message = {{"demo> ", {}}};
    prompt.right_prompt = [] {
        return std::vector<Fragment>{{"w=" + std::to_string(window_size(1).width), {}}};
    };
    prompt.redraw_interval = std::chrono::milliseconds(200);
    std::thread background;
    for (;;) {
        ReadResult result;
        try {
            result = reader.read_line(prompt);
        } catch (const support::Interrupted&) {
            std::cout << "[terminated]" << std::endl;
            break;
        }
        if (result.status == ReadStatus::end_of_input) {
            std::cout << "[eof]" << std::endl;
            break;
        }
        if (result.status == ReadStatus::interrupted) {
            std::cout << "[interrupted]" << std::endl;
            continue;
        }
        std::cout << "[line " << result.line << "]" << std::endl;
        if (result.line.starts_with("die ")) {
            std::thread([how = result.line.substr(4)] {
                termios mode{};
                do {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    ::tcgetattr(0, &mode);
                } while (mode.c_lflag & ICANON);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (how == "abort")
                    std::abort();
                if (how == "throw")
                    throw std::runtime_error("uncaught");
                if (how == "exit")
                    std::exit(3);
                if (how == "segv")
                    ::pthread_kill(::pthread_self(), SIGSEGV);
            }).detach();
        }
        if (result.line == "bg" && !background.joinable()) {
            background = std::thread([&reader] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                reader.print_above("from another thread\n");
            });
        }
    }
    if (background.joinable())
        background.join();
    return 0;
}
