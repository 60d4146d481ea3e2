/*
 * Passes each lifecycle call and key lookup straight to the AVSource base under source type 951,
 * and leaves the display-link and update hooks empty, so that it drives no drawing of its own.
 */
#include "player/video/AVVsync.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

AVVsync::AVVsync(AVSource*) : AVSource(951, -1, -1, nullptr) {}

AVVsync::~AVVsync() = default;

int AVVsync::getIntValue(int key, int defaultValue) const { return AVSource::getIntValue(key, defaultValue); }

int AVVsync::open() { return AVSource::open(); }

void AVVsync::close() { AVSource::close(); }

int AVVsync::start() { return AVSource::start(); }

void AVVsync::stop() { AVSource::stop(); }

bool AVVsync::postsVsyncMessages() const { return false; }

void AVVsync::handleDisplayLink() {}

void AVVsync::update() {}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
