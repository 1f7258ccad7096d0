// The start of a program linked with the models: before main runs, its main thread is registered with the
// virtual clock and the receiver script is loaded. At exit, like ExitProcess, the process ends with the
// threads it still has (the tool leaves key-reading threads waiting on standard input).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "gnss/gnss_model.h"
#include "win32/win32_model.h"

// Named by the library's link options so that this start-up is part of every program that links it.
extern "C" void model_gnss_start() {}

// Defined by model_gnss_interactive, which the tool's program links: there the built-in receiver is
// interactive, as a user at a terminal meets it. Test programs keep it on the virtual clock.
extern "C" __attribute__((weak)) bool model_gnss_builtin_interactive();

namespace {

void AtExit(int status, void*) {
    std::fflush(stdout);
    // The process ends here, with its main thread holding the baton: the run's schedule is complete.
    if (model::Controlled())
        std::fprintf(stderr, "*** schedule %s: %llu scheduling points, digest %016llx\n",
                     model::ScheduleName().c_str(), static_cast<unsigned long long>(model::ScheduleSteps()),
                     static_cast<unsigned long long>(model::ScheduleDigest()));
    std::fflush(nullptr); // and every other stream, the schedule's trace among them
    if (model::RegisteredThreads() > 1)
        _exit(status);
}

#if defined(_WIN32)
// The Windows C runtime's exit handlers are not told the status: the program is linked with --wrap=exit, and
// every exit, main's return included, comes here first.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    AtExit(status, nullptr);
    __real_exit(status);
}
#endif

std::string ReadScript(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot read the receiver script ") + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

[[noreturn]] void Stop(const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    _exit(2);
}

struct Start {
    Start() {
        std::string text;
        bool interactive = false;
        try {
            const char* path = std::getenv("QUARNGNSS_RECEIVER");
            if (path != nullptr && *path != '\0') {
                text = ReadScript(path);
                interactive = model::gnss::ParseScript(text).interactive;
            } else {
                text = model::gnss::DefaultScript();
                interactive = model_gnss_builtin_interactive != nullptr && model_gnss_builtin_interactive();
            }
        } catch (const std::exception& e) {
            Stop(e);
        }
        // An interactive receiver paces its reports on the wall clock, as a receiver does; the clock is
        // chosen before any thread starts.
        model::UseRealTime(interactive);
        new model::ThreadScope("main"); // the main thread stays a model thread for the whole process
#if !defined(_WIN32)
        on_exit(AtExit, nullptr);
#endif
        try {
            model::gnss::OpenRequestLog(std::getenv("QUARNGNSS_REQUEST_LOG"));
            model::gnss::LoadAt(text, 0);
        } catch (const std::exception& e) {
            Stop(e);
        }
        if (interactive)
            model::win32::ReadHostStdin();
    }
};

const Start start;

} // namespace
