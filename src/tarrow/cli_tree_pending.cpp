// Bodies of the commands this build does not have yet. Each ends with an error line that
// names the command and exit status 1, never with a pretend success. A module that brings
// a body defines it in its own file and removes its line here.
#include "tarrow/cli.h"

namespace tarrow::cli {

// Dataset and runtime commands.
void dataset_search(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_list(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_files(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_pull(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_remove(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_upload(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_attach(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_detach(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_sources(cmd::Context& ctx) {
    not_built(ctx);
}
void dataset_uploads(cmd::Context& ctx) {
    not_built(ctx);
}
void runtime_list(cmd::Context& ctx) {
    not_built(ctx);
}
void runtime_use(cmd::Context& ctx) {
    not_built(ctx);
}
void runtime_add(cmd::Context& ctx) {
    not_built(ctx);
}
void runtime_remove(cmd::Context& ctx) {
    not_built(ctx);
}
void runtime_show(cmd::Context& ctx) {
    not_built(ctx);
}

}  // namespace tarrow::cli
