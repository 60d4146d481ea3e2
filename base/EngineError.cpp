/*
 * Sorts errors by domain alone; an empty domain fails isPlayerErrorDomain, yet getType still gives
 * ERROR_TYPE_PLAYER.
 */
#include "base/EngineError.h"

namespace ondrix {
namespace zvvideoengine {

const char* const ERROR_DOMAIN_VIDEO_OWNPLAYER = "kZVVideoErrorDomainVideoOwnPlayer";

bool Error::isPlayerErrorDomain() const { return !mDomain.empty() && mDomain != ERROR_DOMAIN_VIDEO_OWNPLAYER; }

int Error::getType() const { return mDomain == ERROR_DOMAIN_VIDEO_OWNPLAYER ? ERROR_TYPE_CDN : ERROR_TYPE_PLAYER; }

} // namespace zvvideoengine
} // namespace ondrix
