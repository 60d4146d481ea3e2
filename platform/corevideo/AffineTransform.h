#pragma once

namespace zvplatform {
namespace corevideo {

// A 2-D affine transform mapping (x, y) to (a x + c y + tx, b x + d y + ty),
// in coordinates whose y axis points up.
struct AffineTransform {
    double a = 1.0;
    double b = 0.0;
    double c = 0.0;
    double d = 1.0;
    double tx = 0.0;
    double ty = 0.0;
};

struct Point {
    double x = 0.0;
    double y = 0.0;
};

inline AffineTransform affineTransformIdentity() { return AffineTransform{}; }

// Exactly the identity (no tolerance).
bool affineTransformIsIdentity(const AffineTransform& t);
// Rotates counter-clockwise by `angle` radians before t applies.
AffineTransform affineTransformRotate(const AffineTransform& t, double angle);
// Translates by (x, y) before t applies.
AffineTransform affineTransformTranslate(const AffineTransform& t, double x, double y);
// first, then second.
AffineTransform affineTransformConcat(const AffineTransform& first, const AffineTransform& second);
Point affineTransformApply(const AffineTransform& t, Point p);

} // namespace corevideo
} // namespace zvplatform
