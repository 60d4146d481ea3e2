/*
 * Gives pipeline modules default answers to keyed reads and writes. AVValue refuses them with -1,
 * the given default, 0 or an empty text. AVSource overrides the reads and the pointer and object
 * writes to ask its parent instead, until a source overrides the method or the chain ends. Reads
 * add a hop to the key at each step, while writes carry it unchanged. The lifecycle methods only
 * record a state, and the data methods refuse.
 */
#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {

AVValue::~AVValue() = default;
int AVValue::setValue(int, const void*, unsigned long) { return -1; }
int AVValue::setIntValue(int, int) { return -1; }
int AVValue::setInt64Value(int, unsigned long long) { return -1; }
int AVValue::setPtrValue(int, long) { return -1; }
int AVValue::setStrong(int, const Strong<BaseRef>&) { return -1; }
// The rvalue is not moved from, so a refused object stays with the caller.
int AVValue::setRefDyn(int, yqbkit::RefDyn<yqbkit::BaseRef>&&) { return -1; }
int AVValue::getValue(int, void*, unsigned long) const { return -1; }
int AVValue::getIntValue(int, int defaultValue) const { return defaultValue; }
unsigned long long AVValue::getInt64Value(int, unsigned long long defaultValue) const { return defaultValue; }
long AVValue::getPtrValue(int) const { return 0; }
int AVValue::getStrong(int, Strong<BaseRef>& out) const {
    // Clears what the caller's holder had, so no stale object can pass for a result.
    out.drop();
    return -1;
}
int AVValue::getRefDyn(int, yqbkit::RefDyn<yqbkit::BaseRef>&) const { return -1; }
yqbkit::String AVValue::getString(int) const { return yqbkit::String(); }


namespace utils {
AVState::~AVState() = default;
}

AVSource::AVSource(int sourceId, int features, int ownerId, AVSource* parent)
    : mParent(parent), mSourceId(sourceId), mFeatures(features), mOwnerId(ownerId) {}

AVSource::~AVSource() = default; // name, then handler, then the parent box

int AVSource::setPtrValue(int key, long value) { return mParent ? mParent->setPtrValue(key, value) : -1; }

int AVSource::setStrong(int key, const Strong<BaseRef>& object) {
    return mParent ? mParent->setStrong(key, object) : -1;
}

int AVSource::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    return mParent ? mParent->setRefDyn(key, std::move(object)) : -1;
}

int AVSource::getValue(int key, void* out, unsigned long size) const {
    // A key below 0x100000 takes eight hops at most: 0x12 reaches the first parent as 0x100012 and
    // the eighth as 0x800012, whose stop bit makes forwardTarget return null there.
    AVSource* p = forwardTarget(key);
    return p ? p->getValue(key + kForwardHop, out, size) : -1;
}

int AVSource::getIntValue(int key, int defaultValue) const {
    AVSource* p = forwardTarget(key);
    return p ? p->getIntValue(key + kForwardHop, defaultValue) : defaultValue;
}

unsigned long long AVSource::getInt64Value(int key, unsigned long long defaultValue) const {
    AVSource* p = forwardTarget(key);
    return p ? p->getInt64Value(key + kForwardHop, defaultValue) : defaultValue;
}

long AVSource::getPtrValue(int key) const {
    AVSource* p = forwardTarget(key);
    return p ? p->getPtrValue(key + kForwardHop) : 0;
}

int AVSource::getStrong(int key, Strong<BaseRef>& out) const {
    // Without a target out keeps what it had, unlike in AVValue::getStrong, so go by the result.
    AVSource* p = forwardTarget(key);
    return p ? p->getStrong(key + kForwardHop, out) : -1;
}

int AVSource::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    AVSource* p = forwardTarget(key);
    return p ? p->getRefDyn(key + kForwardHop, out) : -1;
}

yqbkit::String AVSource::getString(int key) const {
    AVSource* p = forwardTarget(key);
    return p ? p->getString(key + kForwardHop) : yqbkit::String();
}

int AVSource::getType() const {
    if (mSourceId >= 1 && mSourceId <= 199) return kSourceVideo;
    if (mSourceId >= 201 && mSourceId <= 399) return kSourceAudio;
    if (mSourceId >= 401 && mSourceId <= 599) return kSourceOther;
    // Ids between or beyond the ranges, such as 0, 200 or 400, count as video.
    return kSourceVideo;
}

int AVSource::open() {
    setState(kOpened);
    return 0;
}

void AVSource::close() { setState(kClosed); }

int AVSource::start() {
    setState(kStarted);
    return 0;
}

void AVSource::stop() { setState(kStopped); }

int AVSource::read(AVBuffer*& out, int) {
    out = nullptr;
    return -1;
}

int AVSource::read(AVBuffer*& out, AVBufferCallback*, int) {
    out = nullptr;
    return -1;
}

int AVSource::write(AVBuffer*) { return -1; }

int AVSource::addSource(AVSource* parent) {
    // Stores a plain pointer and leaves the parent box alone, so the new parent must outlive its
    // use here.
    mParent = parent;
    return 0;
}

int AVSource::setHandler(const yqbkit::RefPtr<AVHandler>& handler) {
    // handler() returns a reference to mHandler, so a caller may pass the member back to itself.
    if (&handler == &mHandler) return 0;
    mHandler = handler;
    return 0;
}

void AVSource::setName(const char* name) {
    // A null name keeps the former one.
    if (name) mName = yqbkit::String::fromChars(name);
}

} // namespace zvm
} // namespace xq
} // namespace com
