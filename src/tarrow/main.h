// The console entry of tarrow: start-up, then the root command group.
#pragma once

namespace tarrow {

// Runs the program with the process's arguments and ends the process with its exit status
// (support/detached.h says how).
[[noreturn]] void main(int argc, char** argv);

}  // namespace tarrow
