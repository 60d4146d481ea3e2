#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Strong.h"
#include "player/video/VBOGenerator.h"

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;

// The player: records the mirror request reset.
class FakePlayer : public AVSource {
public:
    FakePlayer() : AVSource(1, 0, 0, nullptr) {}
    int setIntValue(int key, int value) override {
        sets[valueKey(key)].push_back(value);
        if (sourceInts) (*sourceInts)[valueKey(key)] = value;
        return 0;
    }
    std::map<int, std::vector<int>> sets;
    std::map<int, int>* sourceInts = nullptr;
};

// The render as its generator sees it: int keys and the player at strong key 194.
struct Source : public AVSource {
    Source() : AVSource(2, 0, 0, nullptr) {}
    int getIntValue(int key, int defaultValue) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int getStrong(int key, Strong<BaseRef>& out) const override {
        if (valueKey(key) != 194 || !player) return -1;
        Strong<AVSource> p(player);
        out.reset(p);
        return 0;
    }
    std::map<int, int> ints;
    AVSource* player = nullptr;
};

struct V {
    float x, y, u, v;
};

// A texture rectangle distinct per corner: u 0.1 (left) to 0.9 (right),
// v 0.2 (top) to 0.8 (bottom).
constexpr float kLeft = 0.1f, kRight = 0.9f, kTop = 0.2f, kBottom = 0.8f;

class VBOGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        player.incRef(true);
        source.incRef(true);
        source.player = &player;
        player.sourceInts = &source.ints;
    }

    // Builds the generator now (key 233 is read at construction).
    void build() { generator.reset(createVBOGenerator(&source)); }

    std::vector<V> generate() {
        const int n = source.getIntValue(42099, 0) ? 4 : 6;
        float array[30] = {};
        const float rect[8] = {kRight, kBottom, kRight, kTop, kLeft, kTop, kLeft, kBottom};
        AVCtl64Pack2 buffer(-1, 0, reinterpret_cast<uintptr_t>(array), 1, reinterpret_cast<uintptr_t>(rect));
        generator->generateSetting(&buffer, -1);
        std::vector<V> out;
        for (int i = 0; i < n; ++i) {
            const float* p = array + 5 * i;
            EXPECT_EQ(p[2], 0.0f);
            out.push_back({p[0], p[1], p[3], p[4]});
        }
        return out;
    }

    // The texture coordinate shown at a screen corner (sx, sy in {-1, 1}).
    static std::pair<float, float> uvAt(const std::vector<V>& vs, float sx, float sy) {
        for (const V& v : vs) {
            if (v.x == sx && v.y == sy) return {v.u, v.v};
        }
        ADD_FAILURE() << "no vertex at " << sx << "," << sy;
        return {-1, -1};
    }

    FakePlayer player;
    Source source;
    std::unique_ptr<RenderDecorator> generator;
};

TEST_F(VBOGeneratorTest, PlaneLayoutsCarryTheTextureRectangle) {
    for (int opt : {1, 0}) {
        source.ints[42099] = opt;
        build();
        const std::vector<V> vs = generate();
        if (opt) {
            const std::vector<V> want = {
                {1, -1, kRight, kBottom}, {1, 1, kRight, kTop}, {-1, -1, kLeft, kBottom}, {-1, 1, kLeft, kTop}};
            ASSERT_EQ(vs.size(), 4u);
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(vs[i].x, want[i].x);
                EXPECT_EQ(vs[i].y, want[i].y);
                EXPECT_FLOAT_EQ(vs[i].u, want[i].u);
                EXPECT_FLOAT_EQ(vs[i].v, want[i].v);
            }
        } else {
            ASSERT_EQ(vs.size(), 6u);
            // Two triangles covering the quad, duplicated corners equal.
            EXPECT_EQ(uvAt(vs, -1, 1), std::make_pair(kLeft, kTop));
            EXPECT_EQ(uvAt(vs, 1, -1), std::make_pair(kRight, kBottom));
            EXPECT_EQ(vs[2].x, vs[3].x);
            EXPECT_EQ(vs[0].u, vs[5].u);
        }
        EXPECT_FALSE(generator->isStatusChanged());
    }
}

// Where the picture's top-left texel shows, per mirror mode and rotation:
// the quarter turn is clockwise on screen, mirroring works in picture space.
TEST_F(VBOGeneratorTest, RotationsAndMirrorsAtTheCorners) {
    struct Case {
        int stream, playerRotation, request;
        float sx, sy; // screen corner showing the picture's top-left
        int rotation, mirror;
    };
    const Case cases[] = {
        {0, 0, -1, -1, 1, 0, 0},     // as is
        {90, 0, -1, 1, 1, 90, 0},    // top-left goes to the top-right
        {0, 180, -1, 1, -1, 180, 0}, // bottom-right
        {270, 0, -1, -1, -1, 270, 0},
        {90, 270, -1, -1, 1, 0, 0},  // sums to 0
        {-1, -1, -1, -1, 1, 358, 0}, // both unset: -2, no turn
        {0, 0, 1, 1, 1, 0, 1},       // horizontal: top-right
        {0, 0, 2, -1, -1, 0, 2},     // vertical: bottom-left
        {0, 0, 3, 1, -1, 0, 3},
        // Horizontal request after a quarter turn: the picture's vertical bit,
        // a left-right flip on screen (top-left shows at the top-left).
        {90, 0, 1, -1, 1, 90, 2},
    };
    for (int opt : {1, 0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "opt " << opt << " rot " << c.stream << "+" << c.playerRotation
                                            << " req " << c.request);
            source.ints = {{42099, opt}, {35, c.stream}, {185, c.playerRotation}, {351, c.request}};
            player.sets.clear();
            build();
            // A fresh chain holds rotation 0 and no request.
            EXPECT_EQ(generator->isStatusChanged(), c.stream != 0 || c.playerRotation != 0 || c.request != -1);
            const std::vector<V> vs = generate();
            EXPECT_EQ(uvAt(vs, c.sx, c.sy), std::make_pair(kLeft, kTop));
            const int rotation = generator->getRealRotationType();
            EXPECT_EQ(rotation, c.rotation == 358 ? -2 : c.rotation);
            EXPECT_EQ(generator->getRealMirrorType(), c.mirror);
            EXPECT_EQ(player.sets[351], std::vector<int>{-1});
            EXPECT_FALSE(generator->isStatusChanged());
        }
    }
}

TEST_F(VBOGeneratorTest, MirrorRequestsToggleAndZeroClears) {
    source.ints = {{42099, 1}, {35, 0}, {185, 0}, {351, 1}};
    build();
    generate();
    EXPECT_EQ(generator->getRealMirrorType(), 1);
    source.ints[351] = 1; // the player asks again
    EXPECT_TRUE(generator->isStatusChanged());
    std::vector<V> vs = generate();
    EXPECT_EQ(generator->getRealMirrorType(), 0);
    EXPECT_EQ(uvAt(vs, -1, 1), std::make_pair(kLeft, kTop));
    source.ints[351] = 3;
    generate();
    EXPECT_EQ(generator->getRealMirrorType(), 3);
    source.ints[351] = 0;
    vs = generate();
    EXPECT_EQ(generator->getRealMirrorType(), 0);
    EXPECT_EQ(uvAt(vs, -1, 1), std::make_pair(kLeft, kTop));
    // A rotation change alone is a change too.
    EXPECT_FALSE(generator->isStatusChanged());
    source.ints[185] = 90;
    EXPECT_TRUE(generator->isStatusChanged());
}

TEST_F(VBOGeneratorTest, AspectFitAndFillScaleOneAxis) {
    struct Case {
        int layout;
        int rotation;
        int pictureW, pictureH, viewW, viewH;
        float x, y; // |x| and |y| of the corners
    };
    const Case cases[] = {
        {0, 0, 1920, 1080, 1080, 1920, 1.0f, 0.5625f / 1.7777778f},
        {0, 90, 1920, 1080, 1080, 1920, 1.0f, 1.0f},
        {2, 0, 1920, 1080, 1080, 1920, 1.7777778f / 0.5625f, 1.0f},
        {1, 0, 1920, 1080, 1080, 1920, 1.0f, 1.0f},
        {0, 0, 1080, 1920, 1920, 1080, 0.5625f / 1.7777778f, 1.0f},
        {2, 0, 1080, 1920, 1920, 1080, 1.0f, 1.7777778f / 0.5625f},
        {-1, 0, 640, 480, 640, 480, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout << " rotation " << c.rotation);
        // Full texture rectangle: spans 0.8 and 0.6 shrink the picture size.
        source.ints = {{42099, 1}, {233, 1}, {35, c.rotation}, {185, 0}, {237, c.layout},
                       {29, c.pictureW},  {30, c.pictureH}, {19, c.viewW}, {20, c.viewH}};
        // Compensate the rectangle spans so that the picture keeps its size.
        source.ints[29] = static_cast<int>(c.pictureW / (kRight - kLeft) + 0.5f);
        source.ints[30] = static_cast<int>(c.pictureH / (kBottom - kTop) + 0.5f);
        build();
        const std::vector<V> vs = generate();
        for (const V& v : vs) {
            EXPECT_NEAR(std::abs(v.x), c.x, 1e-3);
            EXPECT_NEAR(std::abs(v.y), c.y, 1e-3);
        }
        EXPECT_FALSE(generator->isStatusChanged());
        source.ints[237] = c.layout + 1;
        EXPECT_TRUE(generator->isStatusChanged());
    }
}

TEST_F(VBOGeneratorTest, WithoutTheScaleDecoratorTheQuadCoversTheView) {
    source.ints = {{42099, 0}, {233, 0}, {237, 0}, {29, 1920}, {30, 1080}, {19, 1080}, {20, 1920}};
    build();
    for (const V& v : generate()) {
        EXPECT_EQ(std::abs(v.x), 1.0f);
        EXPECT_EQ(std::abs(v.y), 1.0f);
    }
}

TEST(VBOGenerator, DecoratorsWithoutSourceOrInner) {
    std::unique_ptr<RenderDecorator> chain(new VBORotation(new VBOMirror(new VBONormal(new VBOPlane(nullptr)), nullptr),
                                                           nullptr));
    float array[30] = {};
    const float rect[8] = {1, 1, 1, 0, 0, 0, 0, 1};
    AVCtl64Pack2 buffer(-1, 0, reinterpret_cast<uintptr_t>(array), 1, reinterpret_cast<uintptr_t>(rect));
    chain->generateSetting(&buffer, -1);
    EXPECT_EQ(array[0], -1.0f); // list layout written, nothing turned
    EXPECT_EQ(array[20], -1.0f);
    EXPECT_EQ(array[21], 1.0f);
    EXPECT_FALSE(chain->isStatusChanged());
    EXPECT_EQ(chain->getRealRotationType(), 0);
    EXPECT_EQ(chain->getRealMirrorType(), 0);
    chain->generateSetting(nullptr, -1);

    VBOMirror lonely(nullptr, nullptr);
    lonely.generateSetting(&buffer, -1);
    EXPECT_FALSE(lonely.isStatusChanged());
}

} // namespace
