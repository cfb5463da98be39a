// The console entry of tarrow: start-up, then the root command group.
#pragma once

namespace tarrow {

// Runs the program with the process's arguments and returns its exit status.
int main(int argc, char** argv);

}  // namespace tarrow
