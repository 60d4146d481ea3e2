/*
 * Builds one log line from the text streamed into a temporary and writes it to standard error in
 * the destructor, at the end of the full expression that logs.
 */
#include "platform/hostlog/HostLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zvplatform::hostlog {
namespace {

const char* SeverityName(Severity severity) {
  switch (severity) {
    case kSeverity_INFO:
      return "INFO";
    case kSeverity_WARNING:
      return "WARNING";
    case kSeverity_ERROR:
      return "ERROR";
  }
  // Reached by a value outside the enum, which is logged as INFO.
  return "INFO";
}

// "/src/a.cpp" gives "a.cpp"; a path without a slash is returned whole.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, Severity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  std::string line = "[";
  line += SeverityName(severity_);
  line += ':';
  line += BaseName(file_);
  line += '(';
  line += std::to_string(line_);
  line += ")] ";
  for (char c : stream_.str()) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A signal can interrupt the write before any byte is out, so it is tried again; other
      // errors drop the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zvplatform::hostlog
