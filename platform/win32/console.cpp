// The console: standard handles, colour attributes rendered into the stdout stream, and keyboard input typed
// by the script on the virtual clock.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win32/state.h"

namespace model::win32 {

namespace {

struct Key {
    Ticks at;
    int code;
};

struct Console {
    std::atomic<bool> plain{false};
    std::mutex attrMu; // the attribute list is read by tests without the scheduler lock
    std::vector<WORD> attrs;
    std::deque<Key> keys; // under the scheduler lock, in time order
    Ticks stdinEnd = kForever;
};

Console& C() {
    static Console* c = [] {
        auto* con = new Console;
        const char* e = std::getenv("QUARNGNSS_CONSOLE");
        con->plain = e != nullptr && std::strcmp(e, "plain") == 0;
        return con;
    }();
    return *c;
}

// ANSI colour index of the low three attribute bits (blue 1, green 2, red 4; ANSI counts red 1, blue 4).
int AnsiIndex(unsigned bits) {
    return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0);
}

WORD AttrBits(int ansi) {
    return static_cast<WORD>(((ansi & 1) ? 4 : 0) | ((ansi & 2) ? 2 : 0) | ((ansi & 4) ? 1 : 0));
}

} // namespace

void SetConsolePlain(bool plain) {
    C().plain = plain;
}

std::string AnsiForAttribute(WORD attr) {
    unsigned fg = attr & 0xF, bg = (attr >> 4) & 0xF;
    std::string s = "\x1b[" + std::to_string(((fg & 8) ? 90 : 30) + AnsiIndex(fg));
    if (bg != 0)
        s += ";" + std::to_string(((bg & 8) ? 100 : 40) + AnsiIndex(bg));
    return s + "m";
}

std::vector<WORD> ConsoleAttributes() {
    std::lock_guard<std::mutex> g(C().attrMu);
    return C().attrs;
}

void ForgetConsoleAttributes() {
    std::lock_guard<std::mutex> g(C().attrMu);
    std::vector<WORD>().swap(C().attrs);
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    file_ = std::tmpfile();
    if (saved_ < 0 || file_ == nullptr) {
        Violation("stdout capture", "cannot redirect fd 1");
        return;
    }
    dup2(fileno(file_), 1);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
    }
    if (file_ != nullptr)
        std::fclose(file_);
}

std::string StdoutCapture::Text() {
    std::fflush(stdout);
    std::string out;
    if (file_ == nullptr)
        return out;
    struct stat st {};
    if (fstat(fileno(file_), &st) != 0)
        return out;
    out.resize(static_cast<size_t>(st.st_size));
#if defined(_WIN32)
    // No pread there; nothing captures stdout in the Windows build, which runs only the tool.
    const long n = std::fseek(file_, 0, SEEK_SET) == 0
                       ? static_cast<long>(std::fread(out.data(), 1, out.size(), file_))
                       : -1;
#else
    ssize_t n = pread(fileno(file_), out.data(), out.size(), 0);
#endif
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::vector<ConsoleSegment> SplitByColour(const std::string& text) {
    std::vector<ConsoleSegment> out;
    WORD attr = 7;
    std::string cur;
    size_t i = 0;
    auto flush = [&] {
        if (!cur.empty())
            out.push_back({attr, cur});
        cur.clear();
    };
    while (i < text.size()) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i + 2);
            if (end != std::string::npos) {
                flush();
                WORD a = 0;
                size_t p = i + 2;
                while (p < end) {
                    size_t semi = text.find(';', p);
                    if (semi == std::string::npos || semi > end)
                        semi = end;
                    int v = std::atoi(text.substr(p, semi - p).c_str());
                    if (v >= 30 && v <= 37)
                        a |= AttrBits(v - 30);
                    else if (v >= 90 && v <= 97)
                        a |= static_cast<WORD>(AttrBits(v - 90) | 8);
                    else if (v >= 40 && v <= 47)
                        a |= static_cast<WORD>(AttrBits(v - 40) << 4);
                    else if (v >= 100 && v <= 107)
                        a |= static_cast<WORD>((AttrBits(v - 100) | 8) << 4);
                    p = semi + 1;
                }
                attr = a;
                i = end + 1;
                continue;
            }
        }
        cur += text[i++];
    }
    flush();
    return out;
}

void TypeKey(int code, Ticks at) {
    auto lk = Lock();
    auto& keys = C().keys;
    auto it = keys.end();
    while (it != keys.begin() && std::prev(it)->at > at)
        --it;
    keys.insert(it, Key{at, code});
    Notify(lk);
}

void CloseStdin(Ticks at) {
    auto lk = Lock();
    C().stdinEnd = at;
    Notify(lk);
}

void ReadHostStdin() {
    auto reader = [] {
        unsigned char byte = 0;
        for (;;) {
            SchedulePoint("standard input");
            const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
            if (n == 1) {
                TypeKey(byte, Now());
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                CloseStdin(Now());
                return;
            }
        }
    };
    if (!Controlled()) {
        // A host thread, not a model one: it waits in read(2), outside the clock, and types what comes.
        std::thread(reader).detach();
        return;
    }
    // Under a controlled schedule the clock is virtual and the run must replay: the reader is a model thread,
    // so time stands still while it reads and what it reads comes at the same point of every run of the seed.
    // It holds the baton across read(2): an input that is not there yet (a terminal) stalls the run.
    Thread t;
    t.Start("stdin-reader", reader);
    t.Detach();
}

void ResetStdin() {
    auto lk = Lock();
    C().keys.clear();
    C().stdinEnd = kForever;
}

} // namespace model::win32

using namespace model::win32;
using model::Lock;

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
    model::SchedulePoint("GetStdHandle");
    int i;
    switch (nStdHandle) {
    case STD_INPUT_HANDLE:
        i = 0;
        break;
    case STD_OUTPUT_HANDLE:
        i = 1;
        break;
    case STD_ERROR_HANDLE:
        i = 2;
        break;
    default:
        SetLastErrorValue(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    auto lk = Lock();
    HANDLE& h = P().stdHandles[i];
    if (h == nullptr)
        h = InsertHandle(std::make_shared<ConsoleObj>(nStdHandle));
    return h;
}

BOOL WINAPI SetConsoleTextAttribute(HANDLE hConsoleOutput, WORD wAttributes) {
    model::SchedulePoint("SetConsoleTextAttribute");
    std::FILE* stream;
    {
        auto lk = Lock();
        auto con = Lookup<ConsoleObj>(hConsoleOutput, Kind::Console);
        if (!con || con->which == STD_INPUT_HANDLE) {
            SetLastErrorValue(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        stream = con->which == STD_OUTPUT_HANDLE ? stdout : stderr;
    }
    {
        std::lock_guard<std::mutex> g(C().attrMu);
        C().attrs.push_back(wAttributes);
    }
    if (!C().plain)
        std::fputs(AnsiForAttribute(wAttributes).c_str(), stream);
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    model::SchedulePoint("ReadFile");
    if (lpOverlapped == nullptr && lpNumberOfBytesRead == nullptr) {
        model::Violation("ReadFile without lpNumberOfBytesRead and without an OVERLAPPED",
                         "kernel32 writes the byte count through lpNumberOfBytesRead");
        SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    auto lk = Lock();
    auto con = Lookup<ConsoleObj>(hFile, Kind::Console);
    // Reads of standard input only: nothing else the tool opens is read.
    if (!con || con->which != STD_INPUT_HANDLE) {
        SetLastErrorValue(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Standard input is not opened for overlapped I/O.
    if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr) {
        SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (nNumberOfBytesToRead > 0 && lpBuffer == nullptr) {
        SetLastErrorValue(ERROR_NOACCESS);
        return FALSE;
    }
    if (nNumberOfBytesToRead == 0)
        return TRUE;
    Console& c = C();
    auto next = [&c] { return c.keys.empty() ? c.stdinEnd : std::min(c.stdinEnd, c.keys.front().at); };
    for (;;) {
        // Wake at the next key or the end of input, or when one is scheduled before that.
        const model::Ticks deadline = next();
        model::Wait(
            lk, [&] { return next() < deadline; }, deadline);
        if (model::Now() < next())
            continue;
        // Typed input comes after everything else that is due at its time, other scripted events included.
        RunLast(lk, kRankInput);
        const model::Ticks now = model::Now();
        if (!c.keys.empty() && c.keys.front().at <= now) {
            // A redirected input hands over what is there, one byte per key, up to the request.
            auto* out = static_cast<BYTE*>(lpBuffer);
            DWORD n = 0;
            while (n < nNumberOfBytesToRead && !c.keys.empty() && c.keys.front().at <= now) {
                out[n++] = static_cast<BYTE>(c.keys.front().code);
                c.keys.pop_front();
            }
            *lpNumberOfBytesRead = n;
            return TRUE;
        }
        // The end of a redirected input: success with nothing read, as at the end of a file.
        if (c.stdinEnd <= now)
            return TRUE;
    }
}

} // extern "C"
