#include "tarrow/main.h"

#include <cstdio>
#include <cstring>

namespace tarrow {

// Minimal entry until the command-line core lands.
int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::puts("tarrow, version 0.9.4");
        return 0;
    }
    std::fputs("Usage: tarrow [OPTIONS] COMMAND [ARGS]...\n", stderr);
    return 2;
}

}  // namespace tarrow
