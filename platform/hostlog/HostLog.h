// Minimal stand-in for the host application's logging library: streamed log
// lines with severity, source file and line, written to stderr.
#pragma once

#include <sstream>

namespace zvplatform::hostlog {

enum Severity { kSeverity_INFO = 0, kSeverity_WARNING = 1, kSeverity_ERROR = 2 };

// Collects one line and writes it, as one write, when destroyed:
// "[INFO:file.cpp(42)] text". Line breaks inside the text are escaped so that
// every entry stays on one line.
class LogMessage {
 public:
  LogMessage(const char* file, int line, Severity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  Severity severity_;
  std::ostringstream stream_;
};

}  // namespace zvplatform::hostlog

#define HOSTLOG(severity)                                                        \
  ::zvplatform::hostlog::LogMessage(__FILE__, __LINE__,                          \
                                    ::zvplatform::hostlog::kSeverity_##severity) \
      .stream()
