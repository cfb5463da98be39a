// fake-kaggle: the fake Kaggle service as a program, for end-to-end tests of `tarrow` and for
// the local demo.
//
//   fake-kaggle [--port N] [--download-port N] [SCENARIO.json]
//
// Listens on 127.0.0.1 only (port 0, the default, picks a free one), prints the API base URL
// ("http://127.0.0.1:PORT") as its first stdout line, flushed, and serves until SIGINT or
// SIGTERM; it does not read stdin. Point tarrow at it with TARROW_KAGGLE_ENDPOINT=<that URL>
// and the scenario's credentials in KAGGLE_USERNAME / KAGGLE_KEY.
//
// The scenario file is one JSON object; every key is optional and unknown keys are errors:
//   "credentials": {"username": "demo", "key": "..."}   the one accepted API key
//   "kernels": [ {
//       "ref": "owner/slug", "title": "...",
//       "statuses": ["QUEUED", "RUNNING", "COMPLETE"],  one per status call, the last one stays
//       "auto_advance": true,               false: statuses never move on by themselves
//       "failure_message": "...",
//       "log": [ {"stream_name": "stdout", "time": 1.5, "data": "text\n", "step": 1} ],
//                                           an event exists once the run reached its step
//       "outputs": [ {"name": "result.csv", "content": "..."} ],
//                                           or {"name": ..., "url": "..."}: listed with that
//                                           URL (a file served elsewhere) instead
//       "notebook": { ...executed .ipynb... }  or  "notebook_source": "<its text>",
//       "language", "kernel_type", "machine_shape", "last_run_time": text,
//       "is_private", "enable_gpu", "enable_tpu", "enable_internet": true/false,
//       "version", "id", "session_id": numbers,
//       "push_answer": { members merged into the next push answer, e.g. "error" },
//       "stream": {"mode": "normal"|"stall"|"drop"|"unavailable", "after_events": N,
//                  "stall_limit_ms": N, "idle_cut_ms": N},
//       "executed_from_push": true,         GetKernel answers with the last pushed notebook
//                                           as run: code cells numbered from 1, each with a
//                                           one-line stream output
//       "progress_from_push": true          the outputs end with "_tarrow_progress.json",
//                                           one "done" row per code cell of the last push
//   } ]
//   "datasets": [ {
//       "ref": "owner/slug", "title", "subtitle", "last_updated", "status": text,
//       "is_private": bool, "version": number,
//       "files": [ {"name": "...", "content": "...", "creation_date": "..."} ],
//       "extra_archive_entries": [ {"name": "../x", "content": "...", "symlink": false} ],
//       "archive_url": "..."                the download redirects there instead
//   } ]
//   "quota": { the GetAcceleratorQuotaStatistics answer, as Kaggle sends it }
#include "fake_kaggle/fake_kaggle.h"

#include <malloc.h>
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: fake-kaggle [--port N] [--download-port N] [SCENARIO.json]\n";
    return 2;
}

bool parse_port(const char* text, int& port) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int download_port = 0;
    std::string scenario_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--port" || arg == "--download-port") && i + 1 < argc) {
            if (!parse_port(argv[++i], arg == "--port" ? port : download_port))
                return usage();
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && scenario_path.empty()) {
            scenario_path = arg;
        } else {
            return usage();
        }
    }

    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        fake_kaggle::Json scenario = fake_kaggle::Json::object();
        if (!scenario_path.empty()) {
            std::ifstream in(scenario_path, std::ios::binary);
            if (!in) {
                std::cerr << "fake-kaggle: cannot read " << scenario_path << ": "
                          << std::strerror(errno) << "\n";
                return 1;
            }
            std::ostringstream text;
            text << in.rdbuf();
            scenario = fake_kaggle::Json::parse(text.str());
        }
        fake_kaggle::Service service(port, download_port);
        service.load_scenario(scenario);
        // The document is not needed once loaded; with a long run's log it is several times
        // the log's size, and its many small pieces are handed back to the system too.
        scenario = fake_kaggle::Json();
        ::malloc_trim(0);
        std::cout << service.base_url() << std::endl;
        std::cerr << "fake-kaggle: downloads from " << service.download_base_url()
                  << "; stop with Ctrl-C or SIGTERM\n";
        int signal = 0;
        sigwait(&stop_signals, &signal);
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "fake-kaggle: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
