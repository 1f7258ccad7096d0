// Runs the quarngnss program as a subprocess over a receiver script and gives back what it wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tooltest {

// The console colours as the console model renders them.
inline const std::string G = "\x1b[92m";   // 10 bright green
inline const std::string R = "\x1b[91m";   // 12 bright red
inline const std::string W = "\x1b[97m";   // 15 bright white
inline const std::string Y = "\x1b[93m";   // 14 yellow
inline const std::string C13 = "\x1b[95m"; // 13 GLONASS
inline const std::string C9 = "\x1b[94m";  // 9 BEDIOU
inline const std::string C11 = "\x1b[96m"; // 11 GALILEO

inline const std::string kBanner = "Quarn GNSS Test Application Version : 4.19042.6.4\n";
inline const std::string kOpened =
    "Looking for installed GNSS Device.\n" + G + "GNSS Device Opened Successfully\n" + W;
inline const std::string kDash = std::string(80, '-') + "\n";

inline std::string Success(const std::string& text) {
    return G + text + " Success\n" + W;
}
inline std::string Failed(const std::string& text) {
    return R + text + " Failed\n" + W;
}

// The whole usage text.
std::string UsageText();

// The capability block for the values of its lines in print order: the five first flags, GeofencingSupport,
// the four SUPL flags, the major and minor SUPL version and the root-certificate flag.
std::string CapabilityBlock(const std::vector<unsigned long>& values);

struct Request {
    double atMs = 0;
    std::string name;
    unsigned long inBytes = 0;
    std::map<std::string, std::string> fields;
    std::string status; // the completion line's status, when logged
};

struct RunResult {
    std::string out;
    std::string err; // what it wrote to stderr (also passed on to the test's own)
    int exitCode = -1;
    bool hung = false;
    std::string log;
    std::vector<Request> requests;
    // The requests of one name, in order.
    std::vector<Request> Of(const std::string& name) const;
};

// How the program is started, beyond its receiver script.
struct RunOptions {
    std::string input;            // its standard input (a file of these bytes; empty: /dev/null)
    bool builtInReceiver = false; // no QUARNGNSS_RECEIVER: the receiver the program has without a script
    std::string schedule;         // its TARVEX_SCHEDULE (empty: the test's own)
};

RunResult RunTool(const std::vector<std::string>& args, const std::string& script,
                  const RunOptions& options = {});

// A field of a request as a number (decimal or 0x-hex), or -1 when absent.
long long Num(const Request& request, const std::string& key);
// The data field of a driver command ("-" for none): the first data word.
long long DataWord(const Request& request);

// Removes every occurrence of `piece` from `text`; returns how many there were.
int RemoveAll(std::string& text, const std::string& piece);
// Removes progress dots written right before a fix report (they race with a fix due at the same instant).
void DropDotsBeforeReports(std::string& text);

} // namespace tooltest
