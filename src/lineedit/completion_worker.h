// The completion worker: runs a completer off the editing thread.
//
// A completer may list a large or slow folder, read a file that never answers (a FIFO) or
// wait on a hung network mount; on the editing thread that would freeze the prompt and
// hold back every key, Ctrl-C included. The terminal driver hands each request to this
// worker instead and keeps reading keys; the answer comes back through take(), after
// the worker called the wake-up function, and the editor drops it when the line moved on.
//
// Each request runs on a detached thread that owns the shared state, so a completer
// that never returns costs one idle thread and nothing else: later requests start
// threads of their own, up to a few at once (beyond that the newest request waits for a
// thread to come free). A completer may therefore run on several threads at once when
// an earlier call is stuck; it must only read. Whatever a completer throws (an ordinary
// error or support::Interrupted) ends that request with no items and never leaves the
// worker. submit(), cancel() and take() belong to the editing thread; the wake-up
// function is called from the workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

    explicit CompletionWorker(std::function<void()> wake);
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

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace lineedit
