// Baselines of the loader's transfer benchmarks: curl reading a URL to
// /dev/null, timed by curl itself from the start of the transfer to its last
// byte (no process start-up, as the in-process subjects), commands timed as
// whole processes, and medians.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace zvbench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Seconds of curl's transfer of `url` to /dev/null (its time_total: lookup,
// connect, request and the whole body); negative on failure.
inline double curlTransferSeconds(const std::string& url) {
    const std::string command = "curl -s -f -o /dev/null -w '%{time_total}' '" + url + "'";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    char text[64] = {0};
    const size_t n = fread(text, 1, sizeof(text) - 1, out);
    const int status = pclose(out);
    if (status != 0 || n == 0) return -1;
    text[n] = '\0';
    return std::atof(text);
}

// Seconds of a command run as a whole process; negative on failure.
inline double commandSeconds(const std::string& command) {
    const Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return secondsSince(start);
}

// Median of the positive values (0 when there is none).
inline double median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !(v > 0); }), values.end());
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline double ratio(double baseline, double subject) { return baseline > 0 && subject > 0 ? baseline / subject : 0; }

} // namespace zvbench
