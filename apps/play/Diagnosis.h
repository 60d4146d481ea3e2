#pragma once

// Plain words for why a play failed: what the engine's error codes mean,
// what a local file's state says before the engine is asked, and what the
// engine's log lines tell of the cause.

#include <mutex>
#include <string>
#include <vector>

namespace zvplay {

// Words for an error code the engine reports: the player's -499xxx codes,
// the loader's -(30000 + HTTP status), FFmpeg's error codes and negative
// errno values. Empty for a code none of these explains.
std::string engineErrorText(int code);

// Words for an FFmpeg error code; HTTP statuses and socket errors in plain
// words, the rest as FFmpeg describes them.
std::string ffmpegErrorText(int code);

// Why the local file at `path` cannot be played, checked before the engine
// is asked (missing, a folder, unreadable, empty); empty when it can be read.
std::string localFileProblem(const std::string& path);

// The words of localFileProblem (and of ENOENT) for a path that does not exist.
extern const char* const kNoSuchFileText;

// A URL as the engine's log lines show it: the user information (name and
// password) as "***@", the query and fragment as "?...". A path stays as it is.
std::string urlForScreen(const std::string& source);

// The cause the log lines name for an MP4 without its index: the words of a
// damaged file, wrong for content that no format recognises.
extern const char* const kMoovMissingText;
// A refused certificate whose failed check is not known, and the start of
// the cause that names it.
extern const char* const kCertificateUnverified;
extern const char* const kCertificateRefused;

// Whether the URL carries user information (a name, a password) before its host.
bool hasCredentials(const std::string& url);

// Whether `source` names a URL (scheme "://") rather than a local path.
bool isUrl(const std::string& source);

// Collects the causes of a failure that the engine's log lines name: a
// certificate that failed verification (with the check that failed, where
// the verifier or FFmpeg names it), a refused connection, a host name
// not resolved, an HTTP status, an input cut short. Called from any thread;
// keeps each distinct cause once and at most a few.
class CauseLog {
public:
    void note(const char* line);
    std::vector<std::string> causes() const;

private:
    void add(std::string cause);

    mutable std::mutex mMutex;
    std::vector<std::string> mCauses;
};

} // namespace zvplay
