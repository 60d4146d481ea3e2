/*
 * Affine arithmetic in which points act as row vectors, so a product reads left to right in order
 * of application. Rotate and translate build a simple transform and put it in front of t through
 * affineTransformConcat.
 */
#include "platform/corevideo/AffineTransform.h"

#include <cmath>

namespace zvplatform {
namespace corevideo {

bool affineTransformIsIdentity(const AffineTransform& t) {
    return t.a == 1.0 && t.b == 0.0 && t.c == 0.0 && t.d == 1.0 && t.tx == 0.0 && t.ty == 0.0;
}

AffineTransform affineTransformConcat(const AffineTransform& first, const AffineTransform& second) {
    AffineTransform r;
    r.a = first.a * second.a + first.b * second.c;
    r.b = first.a * second.b + first.b * second.d;
    r.c = first.c * second.a + first.d * second.c;
    r.d = first.c * second.b + first.d * second.d;
    // The first translation passes through the second linear part: moving by 2, then scaling by 3,
    // gives tx = 2 * 3 + 0 = 6.
    r.tx = first.tx * second.a + first.ty * second.c + second.tx;
    r.ty = first.tx * second.b + first.ty * second.d + second.ty;
    return r;
}

AffineTransform affineTransformRotate(const AffineTransform& t, double angle) {
    AffineTransform rotation;
    // A quarter turn gives a = 0, b = 1 up to rounding, so (1, 0) goes to (0, 1).
    rotation.a = std::cos(angle);
    rotation.b = std::sin(angle);
    rotation.c = -rotation.b;
    rotation.d = rotation.a;
    return affineTransformConcat(rotation, t);
}

AffineTransform affineTransformTranslate(const AffineTransform& t, double x, double y) {
    AffineTransform translation;
    translation.tx = x;
    translation.ty = y;
    return affineTransformConcat(translation, t);
}

Point affineTransformApply(const AffineTransform& t, Point p) {
    return Point{t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

} // namespace corevideo
} // namespace zvplatform
