/*
 * Fills a render's vertex array through a chain of decorators, each calling its inner one first
 * and then reworking the array. The plane writes the corners, the mirror exchanges texture
 * coordinates, the rotation turns positions and the optional scale resizes one axis. The order
 * matters: the mirror finds partners by exact position and the scale reads signs, so both need
 * corners standing at plus or minus 1. Settings come from integer keys of a shared source, and the
 * layout and rotation values last read are kept so that isStatusChanged can tell when the array is
 * out of date.
 */
#include "player/video/VBOGenerator.h"

#include <cmath>
#include <cstring>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr int kKeyVertexOpt = 42099;
constexpr int kKeyMirror = 351;
constexpr int kKeyStreamRotation = 35;
constexpr int kKeyPlayerRotation = 185;
constexpr int kKeyImageLayout = 237;
constexpr int kKeyScaleOn = 233;
constexpr int kKeyViewWidth = 19;
constexpr int kKeyViewHeight = 20;
constexpr int kKeyPictureWidth = 29;
constexpr int kKeyPictureHeight = 30;
constexpr int kKeyPlayer = 194;

// The buffer carries addresses, not vertices: slot 0 of its 64-bit values is the vertex array and
// slot 1 the texture rectangle. A zero slot becomes a null pointer, which the generators test
// before they write.
float* vertexArrayOf(AVBuffer* buffer) {
    return reinterpret_cast<float*>(static_cast<uintptr_t>(buffer->getInt64Value(0, 0)));
}

const float* textureRectOf(AVBuffer* buffer) {
    return reinterpret_cast<const float*>(static_cast<uintptr_t>(buffer->getInt64Value(1, 0)));
}

// A null source counts as key 42099 unset and gives 6. The choice must agree between the plane,
// which writes the array, and the later steps, which walk it.
int layoutVertexCount(const AVValue* source) {
    return (source && source->getIntValue(kKeyVertexOpt, 0) != 0) ? 4 : 6;
}

void setVertex(float* v, float x, float y, const float* corner) {
    v[0] = x;
    v[1] = y;
    v[2] = 0.0f;
    v[3] = corner[0];
    v[4] = corner[1];
}

// Each vertex takes the (u, v) of the vertex at (sx x, sy y).
void mirrorBy(float* array, int count, float sx, float sy) {
    // Partners are looked up in a copy, because the array is overwritten on the way and a later
    // vertex would otherwise read coordinates that were already exchanged. The copy holds 6
    // vertices, so count must not exceed 6.
    float copy[6 * player::kFloatsPerVertex];
    std::memcpy(copy, array, sizeof(float) * player::kFloatsPerVertex * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        float* v = array + player::kFloatsPerVertex * i;
        const float x = sx * v[0];
        const float y = sy * v[1];
        for (int j = 0; j < count; ++j) {
            const float* w = copy + player::kFloatsPerVertex * j;
            // Exact float comparison works because the positions here are still the plane's 1 and
            // -1. In a horizontal mirror the vertex at (1, -1) looks for (-1, -1) and takes the
            // bottom-left texture corner. Doubled corners of the 6-vertex list hold the same
            // coordinates, so the first match is enough.
            if (w[0] == x && w[1] == y) {
                v[3] = w[3];
                v[4] = w[4];
                break;
            }
        }
    }
}

void quarterTurn(float* array, int count) {
    for (int i = 0; i < count; ++i) {
        float* v = array + player::kFloatsPerVertex * i;
        const float x = v[0];
        const float y = v[1];
        v[0] = y;
        // One step is a clockwise quarter turn: (1, 1) goes to (1, -1), and from there to (-1,
        // -1). The test for zero keeps a negative zero out of the array.
        v[1] = (x == 0.0f) ? 0.0f : -x;
    }
}

} // namespace

RenderDecorator* createVBOGenerator(AVValue* source) {
    using namespace player;
    // Nesting fixes the order of work: plane, normal, mirror, rotation, then scale. Each
    // destructor deletes its inner decorator, so deleting the returned pointer frees the whole
    // chain.
    RenderDecorator* outer = new VBORotation(new VBOMirror(new VBONormal(new VBOPlane(source)), source), source);
    if (source && source->getIntValue(kKeyScaleOn, -1) == 1) outer = new VBOScale(outer, source);
    return outer;
}

namespace player {

// ---- plane ----

void VBOPlane::generateSetting(AVBuffer* buffer, int) {
    if (!buffer) return;
    float* array = vertexArrayOf(buffer);
    const float* rect = textureRectOf(buffer);
    if (!array || !rect) return;
    const float* br = rect;
    const float* tr = rect + 2;
    const float* tl = rect + 4;
    const float* bl = rect + 6;
    if (layoutVertexCount(mSource) == 4) {
        // Strip order: the first three vertices form one triangle, and the last three the other,
        // sharing the edge from top right to bottom left.
        setVertex(array, 1, -1, br);
        setVertex(array + 5, 1, 1, tr);
        setVertex(array + 10, -1, -1, bl);
        setVertex(array + 15, -1, 1, tl);
    } else {
        // List order: two separate triangles, so the top-right and bottom-left corners appear
        // twice.
        setVertex(array, -1, -1, bl);
        setVertex(array + 5, 1, -1, br);
        setVertex(array + 10, 1, 1, tr);
        setVertex(array + 15, 1, 1, tr);
        setVertex(array + 20, -1, 1, tl);
        setVertex(array + 25, -1, -1, bl);
    }
}

// ---- normal ----

VBONormal::~VBONormal() { delete mInner; }

void VBONormal::generateSetting(AVBuffer* buffer, int) {
    if (buffer && mInner) mInner->generateSetting(buffer, -1);
}

bool VBONormal::isStatusChanged() { return mInner && mInner->isStatusChanged(); }

int VBONormal::getRealRotationType() { return mInner ? mInner->getRealRotationType() : 0; }

int VBONormal::getRealMirrorType() { return mInner ? mInner->getRealMirrorType() : 0; }

int VBONormal::getIntValue(int key, int defaultValue) const {
    return mInner ? mInner->getIntValue(key, defaultValue) : defaultValue;
}

// ---- mirror ----

VBOMirror::~VBOMirror() { delete mInner; }

// The key holds a request, not a state: a negative value asks for nothing, 0 clears the mode, and
// a positive value toggles its bits. With mode 1, request 2 gives 3 and request 1 gives 0. At 90
// or 270 degrees request 1 becomes 2 and 2 becomes 1, since the mirror works before the turn and
// the turn exchanges the axes.
int VBOMirror::applyRequest(int rotation) {
    int r = mSource->getIntValue(kKeyMirror, -1);
    if (r == 0) {
        mMode = 0;
    } else if (r > 0) {
        if (rotation == 90 || rotation == 270) r ^= 3;
        mMode ^= r;
    }
    return mMode;
}

int VBOMirror::vertexCount() const { return layoutVertexCount(mSource); }

void VBOMirror::generateSetting(AVBuffer* buffer, int rotation) {
    if (!buffer || !mInner) return;
    if (mSource) applyRequest(rotation);
    mInner->generateSetting(buffer, -1);
    float* array = vertexArrayOf(buffer);
    if (array) {
        const int count = vertexCount();
        // Bit 1 mirrors horizontally and bit 2 vertically; mode 3 does one after the other.
        switch (mMode & 3) {
        case 1: mirrorHorizontal(array, count); break;
        case 2: mirrorVertical(array, count); break;
        case 3: mirrorHV(array, count); break;
        default: mirrorNormal(array, count); break;
        }
    }
    if (mSource) {
        Strong<AVSource> player;
        // Marks the request as done. A request left in place would toggle the mode back at the
        // next generation, and isStatusChanged would go on reporting a change.
        if (mSource->getStrong(kKeyPlayer, player) == 0 && player) player->setIntValue(kKeyMirror, -1);
    }
}

bool VBOMirror::isStatusChanged() {
    if (!mSource || !mInner) return false;
    if (mInner->isStatusChanged()) return true;
    return mSource->getIntValue(kKeyMirror, -1) != -1;
}

int VBOMirror::getRealRotationType() { return mInner ? mInner->getRealRotationType() : 0; }

int VBOMirror::getRealMirrorType() { return mSource ? applyRequest(0) : mMode; }

int VBOMirror::getMirrorType(int rotation) { return mSource ? applyRequest(rotation) : mMode; }

int VBOMirror::getIntValue(int key, int) const {
    if (key == kKeyMirror) return mMode;
    return mInner ? mInner->getIntValue(key, -1) : -1;
}

void VBOMirror::mirrorNormal(float*, int) {}

void VBOMirror::mirrorHorizontal(float* array, int count) { mirrorBy(array, count, -1.0f, 1.0f); }

void VBOMirror::mirrorVertical(float* array, int count) { mirrorBy(array, count, 1.0f, -1.0f); }

void VBOMirror::mirrorHV(float* array, int count) {
    mirrorHorizontal(array, count);
    mirrorVertical(array, count);
}

// ---- rotation ----

VBORotation::~VBORotation() { delete mInner; }

int VBORotation::readRotation() {
    // Both parts are kept as read, because isStatusChanged compares them with the source and key 0
    // of getIntValue is computed from them. Sums wrap: 270 and 180 give 90.
    mStreamRotation = mSource->getIntValue(kKeyStreamRotation, -1);
    mPlayerRotation = mSource->getIntValue(kKeyPlayerRotation, -1);
    return (mStreamRotation + mPlayerRotation) % 360;
}

void VBORotation::generateSetting(AVBuffer* buffer, int) {
    if (!buffer || !mInner) return;
    if (!mSource) {
        mInner->generateSetting(buffer, 0);
        return;
    }
    const int r = readRotation();
    // The angle goes down the chain before the turn is made, since the mirror needs it to pick its
    // axis.
    mInner->generateSetting(buffer, r);
    float* array = vertexArrayOf(buffer);
    if (!array) return;
    const int count = layoutVertexCount(mSource);
    switch (r) {
    case 90: rotation90(array, count); break;
    case 180: rotation180(array, count); break;
    case 270: rotation270(array, count); break;
    default: rotation0(array, count); break;
    }
}

bool VBORotation::isStatusChanged() {
    if (!mSource || !mInner) return false;
    if (mInner->isStatusChanged()) return true;
    return mSource->getIntValue(kKeyStreamRotation, -1) != mStreamRotation ||
           mSource->getIntValue(kKeyPlayerRotation, -1) != mPlayerRotation;
}

int VBORotation::getRealRotationType() { return getRotationType(); }

int VBORotation::getRotationType() { return mSource ? readRotation() : 0; }

int VBORotation::getRealMirrorType() { return mInner ? mInner->getRealMirrorType() : 0; }

int VBORotation::getIntValue(int key, int) const {
    if (key == 0) return (mStreamRotation + mPlayerRotation) % 360;
    return mInner ? mInner->getIntValue(key, -1) : -1;
}

void VBORotation::rotation0(float*, int) {}

void VBORotation::rotation90(float* array, int count) { quarterTurn(array, count); }

void VBORotation::rotation180(float* array, int count) {
    quarterTurn(array, count);
    quarterTurn(array, count);
}

void VBORotation::rotation270(float* array, int count) {
    rotation180(array, count);
    quarterTurn(array, count);
}

// ---- scale ----

VBOScale::~VBOScale() { delete mInner; }

int VBOScale::vertexCount() const { return layoutVertexCount(mSource); }

void VBOScale::generateSetting(AVBuffer* buffer, int) {
    if (!buffer || !mInner) return;
    // The inner chain must run first: it writes the corners that are scaled here and refreshes the
    // rotation that handleScaleAxis asks for through key 0.
    mInner->generateSetting(buffer, -1);
    float* array = vertexArrayOf(buffer);
    const float* rect = textureRectOf(buffer);
    if (!array || !rect) return;
    // These are the shares of the texture the rectangle covers: right minus left edge in u, and
    // bottom minus top edge in v. They turn the full picture size into the visible one.
    const float su = rect[2] - rect[4];
    const float sv = rect[1] - rect[3];
    const int layout = getLayoutType();
    if (layout == 2) {
        aspectFill(array, su, sv);
    } else if (layout == 1) {
        fill(array, su, sv);
    } else {
        aspectFit(array, su, sv);
    }
}

bool VBOScale::isStatusChanged() {
    if (!mSource || !mInner) return false;
    if (mInner->isStatusChanged()) return true;
    return mSource->getIntValue(kKeyImageLayout, -1) != mLayout;
}

int VBOScale::getRealRotationType() { return mInner ? mInner->getRealRotationType() : 0; }

int VBOScale::getRealMirrorType() { return mInner ? mInner->getRealMirrorType() : 0; }

int VBOScale::getLayoutType() {
    if (mSource) mLayout = mSource->getIntValue(kKeyImageLayout, -1);
    return mLayout;
}

// A 1920x1080 picture in a 1080x1080 view has a = 1.78 and b = 1. Fit gives axis y and factor
// 0.5625, leaving bars above and below; fill gives axis x and factor 1.78, pushing the sides out
// of view.
void VBOScale::handleScaleAxis(int layout, float& factor, int& axis, float su, float sv) {
    factor = 1.0f;
    axis = layout == 2 ? 0 : 1;
    if (!mSource) return;
    float pw = static_cast<float>(mSource->getIntValue(kKeyPictureWidth, 0)) * su;
    float ph = static_cast<float>(mSource->getIntValue(kKeyPictureHeight, 0)) * sv;
    const float vw = static_cast<float>(mSource->getIntValue(kKeyViewWidth, 0));
    const float vh = static_cast<float>(mSource->getIntValue(kKeyViewHeight, 0));
    const int rotation = mInner ? mInner->getIntValue(0, -1) : -1;
    // The positions are already turned, so at a quarter turn the picture's width lies along the
    // view's height.
    if (rotation == 90 || rotation == 270) std::swap(pw, ph);
    // Any size still missing leaves factor 1, which keeps the corners where they are. Written as
    // negated comparisons, the test also stops a NaN.
    if (!(pw > 0.0f) || !(ph > 0.0f) || !(vw > 0.0f) || !(vh > 0.0f)) return;
    const float a = pw / ph;
    const float b = vw / vh;
    // Fit: the longer side relative to the view is kept; fill: the shorter.
    const bool wider = a > b;
    if (layout == 2) {
        axis = wider ? 0 : 1;
        factor = wider ? a / b : b / a;
    } else {
        axis = wider ? 1 : 0;
        factor = wider ? b / a : a / b;
    }
}

void VBOScale::adjustScale(float* array, float factor, int axis) {
    const int count = vertexCount();
    for (int i = 0; i < count; ++i) {
        float& c = array[kFloatsPerVertex * i + axis];
        // The factor replaces the coordinate and is not multiplied in; this gives the right size
        // because the corner stood at plus or minus 1 before.
        c = c < 0.0f ? -factor : factor;
    }
}

void VBOScale::aspectFit(float* array, float su, float sv) {
    float factor;
    int axis;
    handleScaleAxis(0, factor, axis, su, sv);
    adjustScale(array, factor, axis);
}

void VBOScale::aspectFill(float* array, float su, float sv) {
    float factor;
    int axis;
    handleScaleAxis(2, factor, axis, su, sv);
    adjustScale(array, factor, axis);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
