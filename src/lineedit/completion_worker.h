// The completion worker: runs a completer off the editing thread.
//
// A completer may list a large or slow folder, read a file that never answers (a FIFO) or
// wait on a hung network mount; on the editing thread that would freeze the prompt and
// hold back every key, Ctrl-C included. The terminal driver hands each request to this
// worker instead and keeps reading keys; the answer comes back through take(), after
// the worker called the wake-up function, and the editor drops it when the line moved on.
//
// Each request runs on a detached thread that owns the shared state and the completer it
// runs, so a completer that never returns costs its own answer and one idle thread, never
// the worker: the newest request gets a thread of its own and never waits for the ones
// left behind. Those abandoned threads are bounded (MAX_ABANDONED); once that many are
// stuck at the same time, the newest request waits for one of them to come free, and the
// worker says so once, above the prompt (WAITING_NOTE), since Tab would otherwise go quiet
// with nothing to tell the user why. A completer may therefore run on several threads at
// once; it must only read, and only what it owns or shares the ownership of: its thread
// may outlive the prompt, the shell and main() itself. Whatever a completer throws (an
// ordinary error or support::Interrupted) ends that request with no items and never
// leaves the worker. submit(), cancel() and take() belong to the editing thread; the
// wake-up function is called from the workers, the notice function from submit().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lineedit/completion.h"
#include "lineedit/editor.h"

namespace lineedit {

class CompletionWorker {
  public:
    struct Answer {
        std::uint64_t id = 0;
        std::vector<CompletionItem> items;
    };

    // Threads whose request is no longer wanted, at most, before a new request waits.
    static constexpr int MAX_ABANDONED = 8;
    // What the worker says, once, when a request has to wait for one of them.
    static constexpr std::string_view WAITING_NOTE =
        "Completion is waiting on the file system: a folder or file it reads does not "
        "answer. Tab answers again once it does.";

    // `wake` is called when an answer is there; `notice` shows a line to the user.
    explicit CompletionWorker(std::function<void()> wake,
                              std::function<void(std::string_view)> notice = {});
    // Answers still on their way are dropped; threads still running end on their own.
    ~CompletionWorker();
    CompletionWorker(const CompletionWorker&) = delete;
    CompletionWorker& operator=(const CompletionWorker&) = delete;

    // Runs `completer` for the request; any earlier request's answer is no longer wanted.
    void submit(Completer completer, CompletionRequest request);
    // No answer is wanted any more (the line ended, or was discarded).
    void cancel();
    // The answer to the newest request, once it is there.
    std::optional<Answer> take();

    // Threads of every worker in this process still running a completer or holding what
    // it ran (the process ends without waiting for them: support/detached.h).
    static int running_threads();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace lineedit
