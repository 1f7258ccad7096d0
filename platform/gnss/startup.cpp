// The start of a program linked with the models: before main runs, its main thread is registered with the
// virtual clock and the receiver script is loaded. At exit, like ExitProcess, the process ends with the
// threads it still has (the tool leaves key-reading threads waiting on standard input).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "gnss/gnss_model.h"

// Named by the library's link options so that this start-up is part of every program that links it.
extern "C" void model_gnss_start() {}

namespace {

void AtExit(int status, void*) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (model::RegisteredThreads() > 1)
        _exit(status);
}

std::string ReadScript(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot read the receiver script ") + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Start {
    Start() {
        new model::ThreadScope("main"); // the main thread stays a model thread for the whole process
        on_exit(AtExit, nullptr);
        try {
            model::gnss::OpenRequestLog(std::getenv("QUARNGNSS_REQUEST_LOG"));
            const char* path = std::getenv("QUARNGNSS_RECEIVER");
            model::gnss::LoadAt(
                path != nullptr && *path != '\0' ? ReadScript(path) : model::gnss::DefaultScript(), 0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::fflush(stderr);
            _exit(2);
        }
    }
};

const Start start;

} // namespace
