// Bodies of the commands this build does not have yet. Each ends with an error line that
// names the command and exit status 1, never with a pretend success. A module that brings
// a body defines it in its own file and removes its line here.
#include "tarrow/cli.h"

namespace tarrow::cli {

// Project and run commands.
void init(cmd::Context& ctx) {
    not_built(ctx);
}
void push(cmd::Context& ctx) {
    not_built(ctx);
}
void status(cmd::Context& ctx) {
    not_built(ctx);
}
void watch(cmd::Context& ctx) {
    not_built(ctx);
}
void logs(cmd::Context& ctx) {
    not_built(ctx);
}
void pull(cmd::Context& ctx) {
    not_built(ctx);
}
void convert(cmd::Context& ctx) {
    not_built(ctx);
}

}  // namespace tarrow::cli
