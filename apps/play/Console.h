#pragma once

#include <cstdio>
#include <string>

namespace zvplay {

// The program's own output, kept apart from the process's standard streams.
// Libraries in the process print to file descriptors 1 and 2 on their own
// (the network stack's HTTP client to stdout, FFmpeg's default log to
// stderr); none of that may land in what zvplay prints. After `open`,
// descriptors 1 and 2 lead to the log file (or nowhere), and `out()` and
// `err()` write to the original stdout and stderr.
class Console {
public:
    // logPath empty: no log file; then, with `verbose`, what libraries print
    // goes to the original stderr, else nowhere. False with `error` set when
    // the log file cannot be opened or the descriptors cannot be moved.
    bool open(const std::string& logPath, bool verbose, std::string* error);

    FILE* out() const { return mOut; }
    FILE* err() const { return mErr; }
    // The log file; null without one.
    FILE* log() const { return mLog; }
    bool errIsTerminal() const { return mErrIsTerminal; }

private:
    FILE* mOut = stdout;
    FILE* mErr = stderr;
    FILE* mLog = nullptr;
    bool mErrIsTerminal = false;
};

} // namespace zvplay
