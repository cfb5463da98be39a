// The console entry: everything lives in tarrow_core; this only runs it.
#include "tarrow/main.h"

int main(int argc, char** argv) { tarrow::main(argc, argv); }
