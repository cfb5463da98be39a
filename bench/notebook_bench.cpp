// One tracker injection and restore of a notebook, with the undo record: what a run does to
// the user's notebook around a push. scripts/bench times it on a 50 MB notebook against `cp`
// of the file twice.
//   notebook_bench NOTEBOOK
// The configuration folder (TARROW_CONFIG_DIR) receives the undo record for the moment
// between the two; the notebook ends with its original bytes. Exits 1 when it does not.
#include <cstdio>
#include <exception>

#include "tarrow/notebook/notebook.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: notebook_bench NOTEBOOK\n");
        return 2;
    }
    namespace notebook = tarrow::notebook;
    try {
        const auto undo = notebook::inject_tracker(argv[1]);
        if (!undo) {
            std::fprintf(stderr, "the notebook already carries a tracker\n");
            return 1;
        }
        if (notebook::restore_notebook(argv[1], *undo) != notebook::RestoreOutcome::restored) {
            std::fprintf(stderr, "the notebook was not restored\n");
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
