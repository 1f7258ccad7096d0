/*
 * Runs the tool as a child process against a scripted receiver and turns what it leaves behind
 * into values a test can compare. RunTool writes the script and optional input to temporary files,
 * passes their paths through environment variables and standard input, gathers standard output
 * through a pipe, then parses the request log the child wrote. The parsed requests are queried by
 * name with Of and by field with Num and DataWord. The remaining helpers even out captured output
 * or build long expected texts. Failures inside a run are recorded as non-fatal test failures, so
 * the caller still gets a result.
 */
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tooltest {

namespace {

// Builds a name without creating the file. The process id keeps test processes running side by
// side apart, and the counter keeps calls within one process apart: in process 4711 the first two
// calls end in _4711_0 and _4711_1.
std::string TempPath(const char* stem) {
    static int counter = 0;
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir != nullptr ? dir : "/tmp";
    return base + "/" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// A file that cannot be opened yields an empty string, so a child that ended before creating its
// log simply gives no requests.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Understands two line shapes that share a sequence number: "@1500 #7 NAME key=value ..." opens a
// request, and "@2500 #7 NAME -> STATUS" later fills in its status. The result keeps the order in
// which requests were opened, whatever order they completed in. Other lines are skipped.
std::vector<Request> ParseLog(const std::string& log) {
    std::vector<Request> requests;
    // Holds positions, not pointers, because the vector moves its elements as it grows.
    std::map<std::string, size_t> bySeq;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '@')
            continue;
        std::istringstream words(line);
        std::string at, seq, name;
        words >> at >> seq >> name;
        // A line with too few words leaves seq empty, so the test for emptiness must come before
        // the look at its first character.
        if (seq.empty() || seq[0] != '#')
            continue;
        std::string next;
        words >> next;
        if (next == "->") {
            std::string status;
            words >> status;
            auto it = bySeq.find(seq);
            // A completion whose number was never opened is ignored, and a request without a
            // completion keeps the status it was constructed with.
            if (it != bySeq.end())
                requests[it->second].status = status;
            continue;
        }
        Request request;
        // The time follows the '@' directly, so conversion starts one character in.
        request.atMs = std::strtod(at.c_str() + 1, nullptr);
        request.name = name;
        // The first field was already taken from the stream while looking for "->". The remainder
        // read below starts with its separating space, so joining the two restores the original
        // text. A request without fields leaves both empty and the loop below does not run.
        std::string rest = next;
        std::string word;
        std::getline(words, word);
        rest += word;
        // key=value pairs; values may be quoted with C escapes.
        size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && rest[i] == ' ')
                i++;
            // The key is everything up to the next '=', so a bare word would become part of the
            // following key: "foo a=1" gives the key "foo a". Text after the last pair is dropped.
            size_t eq = rest.find('=', i);
            if (eq == std::string::npos)
                break;
            std::string key = rest.substr(i, eq - i);
            i = eq + 1;
            std::string value;
            if (i < rest.size() && rest[i] == '"') {
                i++;
                while (i < rest.size() && rest[i] != '"') {
                    // The backslash is dropped and the character after it is taken as it stands,
                    // so an escaped quote does not end the value.
                    if (rest[i] == '\\' && i + 1 < rest.size())
                        i++;
                    value += rest[i++];
                }
                // Steps over the closing quote. With an unterminated value this goes one past the
                // end, which the loop conditions accept as finished.
                i++;
            } else {
                while (i < rest.size() && rest[i] != ' ')
                    value += rest[i++];
            }
            request.fields[key] = value;
        }
        // Base 0 takes both decimal and 0x notation. The lookup inserts an empty "in" field when
        // the log had none, so inBytes becomes 0 and Num for "in" then gives 0 instead of -1.
        request.inBytes = std::strtoul(request.fields["in"].c_str(), nullptr, 0);
        // Must be set before the push, while the size is still the index the new request will get.
        // If a number is reused, later completions go to the newest request.
        bySeq[seq] = requests.size();
        requests.push_back(request);
    }
    return requests;
}

} // namespace

// Returns copies in log order, so index 0 is the earliest request of that name. The result is
// empty if there was none, so check its size before indexing.
std::vector<Request> RunResult::Of(const std::string& name) const {
    std::vector<Request> out;
    for (const Request& r : requests)
        if (r.name == name)
            out.push_back(r);
    return out;
}

// 16 MiB, which is 16777216 bytes.
constexpr size_t kMaxOutput = 16 << 20;

// The arguments exclude the program name, which is put in front here. The call blocks until the
// child has ended or has been killed.
RunResult RunTool(const std::vector<std::string>& args, const std::string& script,
                  const RunOptions& options) {
    RunResult result;
    std::string scriptPath = TempPath("quarngnss_script");
    std::string logPath = TempPath("quarngnss_log");
    std::string errPath = TempPath("quarngnss_err");
    // Without input the child reads end of file at once and does not share the terminal or pipe of
    // the test run.
    std::string inputPath = options.input.empty() ? "/dev/null" : TempPath("quarngnss_input");
    {
        // The enclosing block closes the stream, which flushes the script to disk before the child
        // can open it.
        std::ofstream out(scriptPath, std::ios::binary);
        out << script;
    }
    if (!options.input.empty()) {
        std::ofstream in(inputPath, std::ios::binary);
        in << options.input;
    }

    std::vector<std::string> env;
    // Inherited QUARNGNSS_ variables are dropped so that settings in the developer's shell cannot
    // alter a run. An inherited TARVEX_SCHEDULE is kept unless the options supply one, since
    // otherwise the child would get the variable twice. The lengths 10 and 16 are those of the
    // compared prefixes and must change with them.
    for (char** e = environ; *e != nullptr; e++) {
        if (std::strncmp(*e, "QUARNGNSS_", 10) != 0 &&
            (options.schedule.empty() || std::strncmp(*e, "TARVEX_SCHEDULE=", 16) != 0))
            env.emplace_back(*e);
    }
    if (!options.schedule.empty())
        env.push_back("TARVEX_SCHEDULE=" + options.schedule);
    // The built-in receiver is chosen by leaving this variable out; the script file is still
    // written but the child is not told of it.
    if (!options.builtInReceiver)
        env.push_back("QUARNGNSS_RECEIVER=" + scriptPath);
    env.push_back("QUARNGNSS_REQUEST_LOG=" + logPath);
    // These pointers refer into the strings of env, so env must not be changed between here and
    // the spawn. The same holds for argv and argvStrings below.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argvStrings{QUARNGNSS_EXE};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipefd[2];
    if (pipe(pipefd) != 0) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    // The child performs these actions in the order they are added, so the pipe has to be
    // duplicated onto descriptor 1 before its original descriptors are closed. Standard error goes
    // to a file, which leaves a single pipe to drain: the child cannot block on a second one that
    // nobody reads.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own write end, or the read loop would never see end of file
    // after the child exits.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return result;
    }

    // Virtual time makes every run quick; a run still going after a minute of wall time hangs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
        // Recomputed on each pass, so a child that keeps trickling output cannot push the deadline
        // back.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd{pipefd[0], POLLIN, 0};
        // Zero means the time ran out and a negative value can mean an interrupting signal; both
        // go back to the deadline check, which decides whether to stop.
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = read(pipefd[0], buffer, sizeof(buffer));
        // Zero is end of file: no process holds the write end any longer.
        if (n <= 0)
            break;
        result.out.append(buffer, static_cast<size_t>(n));
        // No case writes this much: a run that does writes without end (and would fill the memory).
        if (result.out.size() > kMaxOutput) {
            result.hung = true;
            kill(pid, SIGKILL);
            // Keeps the first 65536 bytes, enough to show what was repeated without flooding the
            // failure message.
            result.out.resize(kMaxOutput / 256);
            break;
        }
    }
    close(pipefd[0]);
    int status = 0;
    // Also reaps a child killed above. The log and error files are read only after this, when the
    // child can no longer be writing to them.
    waitpid(pid, &status, 0);
    // Death by signal is mapped as shells do it: SIGKILL, signal 9, gives 137. A hung run that had
    // to be killed therefore fails both expectations below.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.log = ReadFile(logPath);
    result.err = ReadFile(errPath);
    // Repeats the child's diagnostics in the test's own error stream, where they remain visible
    // after the file is removed.
    std::fputs(result.err.c_str(), stderr);
    std::remove(errPath.c_str());
    result.requests = ParseLog(result.log);
    std::remove(scriptPath.c_str());
    std::remove(logPath.c_str());
    if (!options.input.empty())
        std::remove(inputPath.c_str());
    EXPECT_FALSE(result.hung) << "quarngnss did not end; output so far:\n" << result.out;
    // The exit code is 0 in every case; anything else is a crash (or a sanitizer's report).
    EXPECT_EQ(result.exitCode, 0) << result.out;
    return result;
}

// Gives -1 for an absent field, so a logged -1 looks the same as a missing one. Base 0 reads
// "0x10" as 16 and "010" as octal 8; text that does not start with a number gives 0.
long long Num(const Request& request, const std::string& key) {
    auto it = request.fields.find(key);
    if (it == request.fields.end())
        return -1;
    return std::strtoll(it->second.c_str(), nullptr, 0);
}

// The field is read as hexadecimal with or without a 0x prefix, so "10" gives 16. An absent field
// and the placeholder "-" both give -1.
long long DataWord(const Request& request) {
    auto it = request.fields.find("data");
    if (it == request.fields.end() || it->second == "-")
        return -1;
    return std::strtoll(it->second.c_str(), nullptr, 16);
}

// Changes the text in place and returns how many pieces were taken out. Each search starts again
// from the front, so a piece formed by joining the two sides of a removal counts too: removing
// "ab" from "aabb" gives 2. The piece must not be empty, because an empty one is found forever.
int RemoveAll(std::string& text, const std::string& piece) {
    int count = 0;
    for (size_t at; (at = text.find(piece)) != std::string::npos; count++)
        text.erase(at, piece.size());
    return count;
}

// Strips the run of dots that directly touches a kDash, so expected texts need not say how many
// were printed between two reports. Dots followed by a line end, as in "..\n" before the first
// report, are not adjacent and stay.
void DropDotsBeforeReports(std::string& text) {
    for (size_t at = 0; (at = text.find(kDash, at)) != std::string::npos; at++) {
        size_t start = at;
        while (start > 0 && text[start - 1] == '.')
            start--;
        text.erase(start, at - start);
        // The erase moved the found kDash back to start. Continuing from the old position could
        // jump over a later one.
        at = start;
    }
}

// Expects at least 13 values, read by fixed position: 5 is a number, 10 and 11 are the major and
// minor version, and the others are flags. The length is not checked, so the caller has to supply
// them all.
std::string CapabilityBlock(const std::vector<unsigned long>& v) {
    const std::string dashes = "-------------------------------------\n";
    // Zero selects R and FALSE, while every other value selects G and TRUE, so a flag of 2 reads
    // the same as 1.
    auto flag = [](unsigned long value, const std::string& label) {
        return (value != 0 ? G : R) + label + (value != 0 ? "TRUE\n" : "FALSE\n");
    };
    std::string text = W + dashes + "GNSS DEVICE CAPABILITY\n" + dashes;
    text += flag(v[0], "SupportMultipleFixSessions   = ") + flag(v[1], "SupportMultipleAppSessions   = ") +
            flag(v[2], "RequireAGnssInjection        = ") + flag(v[3], "SupportDistanceTracking      = ") +
            flag(v[4], "SupportContinuousTracking    = ");
    // Printed as the number itself, which is why the flag helper is not used; the prefix still
    // follows the zero test.
    text += (v[5] != 0 ? G : R) + "GeofencingSupport            = " + std::to_string(v[5]) + "\n";
    text += flag(v[6], "SupportCpLocation        = ") + flag(v[7], "SupportUplV2             = ") +
            flag(v[8], "SupportSuplV1            = ") + flag(v[9], "SupportSuplV2            = ");
    // The minor version counts only with a major one: values 0 and 3 are shown as 0 and 0, while 2
    // and 3 are shown as 2 and 3.
    unsigned long minor = v[10] != 0 ? v[11] : 0;
    text += (v[10] != 0 ? G : R) + "SupportedSuplVersion MajorVersion = " + std::to_string(v[10]) +
            "\nSupportedSuplVersion MinorVersion = " + std::to_string(minor) + "\n";
    text += flag(v[12], "SupportMultipleSuplRootCert = ");
    return text + W + dashes;
}

// The expected text is written out in full and independently of the program, so a change of
// wording there has to be repeated here. Spelling, tabs and spaces before line ends are all part
// of the comparison text, and tidying them changes the result.
std::string UsageText() {
    // Each line with the colour set before it, as the usage table lists them.
    const std::pair<const std::string*, const char*> lines[] = {
        {&W, "Usage: QuarnGnss.exe "
             "session=single:<desired_accuracy>:<response_timeout>:<number_of_iterations>\n"},
        {&G, "\t Example: Singleshot with default accuracy, timeout\n\t\t  QuarnGnss.exe session=single\n"},
        {&G, "\t Example: Singleshot with 10 m accuracy, default timeout\n\t\t  QuarnGnss.exe "
             "session=single:10\n"},
        {&G, "\t Example: Singleshot with 10 m accuracy, 60 sec timeout\n\t\t  QuarnGnss.exe "
             "session=single:10:60\n"},
        {&G,
         "\t Example: Singleshot with 10 m accuracy, 60 sec timeout and 5 iterations\n\t\t  QuarnGnss.exe "
         "session=single:10:60:5\n"},
        {&W, "\nUsage: QuarnGnss.exe session=periodic:<desired_accuracy>:<report_interval>:<session_time>\n"},
        {&G, "\t Example: Periodic with default accuracy, default report interval\n\t\t  QuarnGnss.exe "
             "session=periodic\n"},
        {&G, "\t Example: Periodic with 25 m accuracy, default report interval\n\t\t  QuarnGnss.exe "
             "session=periodic:25\n"},
        {&G, "\t Example: Periodic with 10 m accuracy, 1 sec report interval\n\t\t  QuarnGnss.exe "
             "session=periodic:10:1\n"},
        {&G, "\t Example: Periodic with 10 m accuracy, 1 sec report interval for 5 min\n\t\t  QuarnGnss.exe "
             "session=periodic:10:1:300\n"},
        {&W, "Usage: QuarnGnss.exe "
             "geofence=add:<Alert_type>:<Initial_State>:<Latitude_Val>:<Longitude_Val>:<Radius_Meters>\n"},
        {&G, "\t Example: Add Geofence Circle with Entering Alert, Unknown state, Lat, Long, Radius\n\t\t  "
             "QuarnGnss.exe geofence=add:0:0:0:70:50:100\n"},
        {&G, "\t Example: Add Geofence Circle with Exit Alert, Unknown state, Lat, Long, Radius\n\t\t  "
             "QuarnGnss.exe geofence=add:1:0:0:50:70:100\n"},
        {&W, "\t Example: Delete Geofence with stored Geofence Id\n\t\t  QuarnGnss.exe geofence=delete\n"},
        {&W, "\t Example: Delete All Geofence already created\n\t\t  QuarnGnss.exe geofence=deleteall\n"},
        {&W, "\nUsage: QuarnGnss.exe session=lkg\n"},
        {&G, "\t Example: LKG session\n\t\t  QuarnGnss.exe session=lkg\n"},
        {&W, "Usage: QuarnGnss.exe session=modify:<wait_time_before_modify>:<session_time>\n"},
        {&W, "\nUsage: QuarnGnss.exe posmode=[msa / msb / mss / any]\n"},
        {&G, "\t Example: Operation mode MSA\n\t\t  QuarnGnss.exe posmode=msa\n"},
        {&G, "\t Example: Operation mode MSB\n\t\t  QuarnGnss.exe posmode=msb\n"},
        {&G, "\t Example: Operation mode Standalone\n\t\t  QuarnGnss.exe posmode=mss\n"},
        {&G, "\t Example: Operation mode ANY\n\t\t  QuarnGnss.exe posmode=any\n"},
        {&W, "\nUsage: QuarnGnss.exe startmode=[cold / hot / warm]\n"},
        {&G, "\t Example: Cold Start\n\t\t  QuarnGnss.exe startmode=cold\n"},
        {&G, "\t Example: Hot Start\n\t\t  QuarnGnss.exe startmode=hot\n"},
        {&G, "\t Example: Warm Start\n\t\t  QuarnGnss.exe startmode=warm\n"},
        {&W,
         "\nUsage: QuarnGnss.exe feature=[eagps / epgps / esvc / enireq / dagps / dpgps / dsvc / dnireq]\n"},
        {&G, "\t Example: Enable agps feature\n\t\t  QuarnGnss.exe feature=eagps\n"},
        {&G, "\t Example: Enable pgps feature\n\t\t  QuarnGnss.exe feature=epgps\n"},
        {&G, "\t Example: Disable agps feature\n\t\t  QuarnGnss.exe feature=dagps\n"},
        {&G, "\t Example: Disable pgps feature\n\t\t  QuarnGnss.exe feature=dpgps\n"},
        {&G, "\t Example: Enable Geo-location Service feature\n\t\t  QuarnGnss.exe feature=esvc\n"},
        {&G, "\t Example: Disable Geo-location Service feature\n\t\t  QuarnGnss.exe feature=dsvc\n"},
        {&G, "\t Example: Enable Ni Request feature\n\t\t  QuarnGnss.exe feature=enireq\n"},
        {&G, "\t Example: Disable Ni Request feature\n\t\t  QuarnGnss.exe feature=dnireq\n"},
        {&W, "\nUsage: QuarnGnss.exe log=[enmea / eatcmd / dnmea / datcmd]\n"},
        {&G, "\t Example: Enable NMEA logs\n\t\t  QuarnGnss.exe log=enmea\n"},
        {&G, "\t Example: Enable AT logs\n\t\t  QuarnGnss.exe log=eatcmd\n"},
        {&G, "\t Example: Disable NMEA logs\n\t\t  QuarnGnss.exe log=dnmea\n"},
        {&G, "\t Example: Disable AT logs\n\t\t  QuarnGnss.exe log=datcmd\n"},
        {&W, "\nUsage: QuarnGnss.exe info=[devcap / chipinfo]\n"},
        {&G, "\t Example: Query Device Capability \n\t\t  QuarnGnss.exe info=devcap\n"},
        {&G, "\t Example: Query Chip Information \n\t\t  QuarnGnss.exe info=chipinfo\n"},
        {&W, "\nUsage: QuarnGnss.exe clrass=[time / pos / alm / eph / utc / ino / svh / blob / all]\n"},
        {&G, "\t Example: Clear Time \n\t\t  QuarnGnss.exe clrass=time\n"},
        {&G, "\t Example: Clear Position\n\t\t  QuarnGnss.exe clrass=pos\n"},
        {&G, "\t Example: Clear Almanac\n\t\t  QuarnGnss.exe clrass=alm\n"},
        {&G, "\t Example: Clear Ephemeries\n\t\t  QuarnGnss.exe clrass=eph\n"},
        {&G, "\t Example: Clear UTC Model\n\t\t  QuarnGnss.exe clrass=utc\n"},
        {&G, "\t Example: Clear Inospheric Model\n\t\t  QuarnGnss.exe clrass=ino\n"},
        {&G, "\t Example: Clear SV Health\n\t\t  QuarnGnss.exe clrass=svh\n"},
        {&G,
         "\t Example: Clear Ephemeries, Almanac, UTC Model, Inospheric Model, SV Health\n\t\t  QuarnGnss.exe "
         "clrass=blob\n"},
        {&G, "\t Example: Clear all assistance data\n\t\t  QuarnGnss.exe clrass=all\n"},
        {&W, "\nUsage: QuarnGnss.exe suplver=[1 / 2 / auto]\n"},
        {&G, "\t Example: Configuring SUPL version V1 \n\t\t  QuarnGnss.exe suplver=1\n"},
        {&G, "\t Example: Configuring SUPL version V2 \n\t\t  QuarnGnss.exe suplver=2\n"},
        {&G, "\t Example: Configuring SUPL version auto (default) \n\t\t  QuarnGnss.exe suplver=auto\n"},
        {&W, "\n Usage: QuarnGnss.exe certdel=<certname>\n"},
        {&G, "\t Example: Delete certificate logs\n\t\t  QuarnGnss.exe certdel=DigiCert Global Root G2\n"},
        {&W, "\n Usage: QuarnGnss.exe certdelall\n"},
        {&W, "\nUsage: QuarnGnss.exe hslp=[fqdn:port]\n"},
        {&G, "\t Example: To set HSLP to supl.example.com and port to 7275\n\t\t  QuarnGnss.exe "
             "hslp=supl.example.com:7275\n"},
        {&W, "\nUsage: QuarnGnss.exe cep=<truth latitude>:<truth langitude>:<truth altitude>\nTo run for "
             "multiple "
             "sessions, always use along with single shot\n(for better results, use number of session in "
             "multiple "
             "of 20's), please check example for more information\n"},
        {&G, "\t Example: CEP calculation with 20 session, truth latitude 47.639548, truth longitude "
             "-122.128401, "
             "truth altitude 52.000000\n\t accuracy - 50 m, timeout - 60 sec, sessions - 100\n\t\t  "
             "QuarnGnss.exe "
             "cep=47.639548:-122.128401:52.000000 session=single:50:60:100\n"},
        {&W, "\n Usage: QuarnGnss.exe cert=<certdata>\n"},
        {&W, "Usage: QuarnGnss.exe -clrass / -reseteng / -opmode / -suplver / -hslp / -cert /- singleshot / "
             "-periodic "
             "/ -nmea / -get\n"},
    };
    std::string text;
    // The prefix is added to every line, even when it equals the previous one, and one more W
    // closes the text after the last line.
    for (const auto& [colour, line] : lines)
        text += *colour + line;
    return text + W;
}

} // namespace tooltest
