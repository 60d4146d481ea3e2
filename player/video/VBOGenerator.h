#pragma once

#include "core/zvm/AVRender.h"

namespace com {
namespace xq {
namespace zvm {

// The vertex generator of a Metal render: plane, normal, mirror, rotation
// and, when the source's key 233 is 1, scale. Returns the outermost
// decorator, owned by the caller.
RenderDecorator* createVBOGenerator(AVValue* source);

namespace player {

// Vertex arrays: five floats a vertex (x, y, z, u, v); 4 vertices (strip)
// when the source's key 42099 is non-zero, else 6 (list). The texture
// rectangle: (u, v) of the bottom-right, top-right, top-left and
// bottom-left corners.
constexpr int kFloatsPerVertex = 5;

// Each decorator owns its inner decorator; the source is not owned (the
// render that owns the chain). Threads: used by the render's intake and
// drawing under its render mutex.
class VBOPlane : public RenderDecorator {
public:
    explicit VBOPlane(AVValue* source) : mSource(source) {}
    void generateSetting(AVBuffer* buffer, int rotation) override;
    int getRealRotationType() override { return 0; }
    int getRealMirrorType() override { return 0; }

private:
    AVValue* mSource;
};

class VBONormal : public RenderDecorator {
public:
    explicit VBONormal(RenderDecorator* inner) : mInner(inner) {}
    ~VBONormal() override;
    void generateSetting(AVBuffer* buffer, int rotation) override;
    bool isStatusChanged() override;
    int getRealRotationType() override;
    int getRealMirrorType() override;
    int getIntValue(int key, int defaultValue) const override;

private:
    RenderDecorator* mInner;
};

class VBOMirror : public RenderDecorator {
public:
    VBOMirror(RenderDecorator* inner, AVValue* source) : mInner(inner), mSource(source) {}
    ~VBOMirror() override;
    void generateSetting(AVBuffer* buffer, int rotation) override;
    bool isStatusChanged() override;
    int getRealRotationType() override;
    int getRealMirrorType() override;
    // Applies a pending request with the axis exchange of rotations 90 and 270.
    int getMirrorType(int rotation);
    // Key 351: the mirror mode; other keys: the inner decorator's.
    int getIntValue(int key, int defaultValue) const override;

    // Texture-coordinate rewrites of a vertex array of `count` vertices.
    static void mirrorNormal(float* array, int count);
    static void mirrorHorizontal(float* array, int count);
    static void mirrorVertical(float* array, int count);
    static void mirrorHV(float* array, int count);

private:
    int applyRequest(int rotation);
    int vertexCount() const;

    RenderDecorator* mInner;
    AVValue* mSource;
    int mMode = 0;
};

class VBORotation : public RenderDecorator {
public:
    VBORotation(RenderDecorator* inner, AVValue* source) : mInner(inner), mSource(source) {}
    ~VBORotation() override;
    void generateSetting(AVBuffer* buffer, int rotation) override;
    bool isStatusChanged() override;
    int getRealRotationType() override;
    int getRealMirrorType() override;
    int getRotationType();
    // Key 0: (stream + player rotation) mod 360; other keys: the inner decorator's.
    int getIntValue(int key, int defaultValue) const override;

    // Position turns of a vertex array of `count` vertices; the quarter turn
    // moves (x, y) to (y, -x).
    static void rotation0(float* array, int count);
    static void rotation90(float* array, int count);
    static void rotation180(float* array, int count);
    static void rotation270(float* array, int count);

private:
    int readRotation();

    RenderDecorator* mInner;
    AVValue* mSource;
    int mStreamRotation = 0;
    int mPlayerRotation = 0;
};

class VBOScale : public RenderDecorator {
public:
    VBOScale(RenderDecorator* inner, AVValue* source) : mInner(inner), mSource(source) {}
    ~VBOScale() override;
    void generateSetting(AVBuffer* buffer, int rotation) override;
    bool isStatusChanged() override;
    int getRealRotationType() override;
    int getRealMirrorType() override;
    int getLayoutType();

    void aspectFit(float* array, float su, float sv);
    void aspectFill(float* array, float su, float sv);
    void fill(float*, float, float) {}
    // The factor and the axis (0 = x, 1 = y) for a layout (2 fill, else fit).
    void handleScaleAxis(int layout, float& factor, int& axis, float su, float sv);
    // Sets that axis of every vertex to -factor or factor by its sign.
    void adjustScale(float* array, float factor, int axis);

private:
    int vertexCount() const;

    RenderDecorator* mInner;
    AVValue* mSource;
    int mLayout = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
