#pragma once

// The engine's error record: domain, code, description.

#include <string>

namespace ondrix {
namespace zvvideoengine {

extern const char* const ERROR_DOMAIN_VIDEO_OWNPLAYER; // "kZVVideoErrorDomainVideoOwnPlayer"
constexpr int ERROR_TYPE_PLAYER = 1002;
constexpr int ERROR_TYPE_CDN = 1003;
constexpr int ERROR_CODE_AV_HTTP_FORBIDDEN = -499897;

class Error {
public:
    Error() = default;
    Error(std::string domain, int code) : mDomain(std::move(domain)), mCode(code) {}
    Error(std::string domain, int code, std::string description)
        : mDomain(std::move(domain)), mCode(code), mDescription(std::move(description)) {}

    const std::string& getDomain() const { return mDomain; }
    int getCode() const { return mCode; }
    const std::string& getDescription() const { return mDescription; }
    void setDomain(const std::string& domain) { mDomain = domain; }
    void setCode(int code) { mCode = code; }
    void setDescription(const std::string& description) { mDescription = description; }

    // A domain other than the engine's own player domain (and not empty).
    bool isPlayerErrorDomain() const;
    // 1003 for the engine's own player domain, 1002 for any other.
    int getType() const;

private:
    std::string mDomain;
    int mCode = 0;
    std::string mDescription;
};

} // namespace zvvideoengine
} // namespace ondrix
