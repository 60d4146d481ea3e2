/*
 * Checks that the factory's createVoicer turns each supported type number into a voice of the
 * matching class, and that it refuses other numbers with -1 while emptying the caller's holder.
 * One factory and one AVSource serve both loops. The cast helpers identify the class, and the
 * reference counts show who still holds a voice after a successful or refused call.
 */
#include <gtest/gtest.h>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVSource.h"
#include "player/AVFactoryImpl.h"
#include "player/audio/AGVoice.h"
#include "player/audio/ALVoice.h"
#include "player/audio/AQVoice.h"
#include "player/audio/AUVoice.h"
#include "player/audio/AVDummyVoice.h"
#include "player/audio/AVExternVoice.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVSource;
using com::xq::zvm::Light;
using com::xq::zvm::player::AGVoice;
using com::xq::zvm::player::ALVoice;
using com::xq::zvm::player::AQVoice;
using com::xq::zvm::player::AUVoice;
using com::xq::zvm::player::AVDummyVoice;
using com::xq::zvm::player::AVExternVoice;
using com::xq::zvm::player::AVFactory;
using com::xq::zvm::player::AVFactoryImpl;
using com::xq::zvm::player::AVVoice;

// A cast is used because voiceType() only reports a number, which a voice of the wrong class could
// report too. dynamic_cast also accepts subclasses of the named class.
bool isAL(AVVoice* v) { return dynamic_cast<ALVoice*>(v) != nullptr; }
bool isAQ(AVVoice* v) { return dynamic_cast<AQVoice*>(v) != nullptr; }
bool isAG(AVVoice* v) { return dynamic_cast<AGVoice*>(v) != nullptr; }
bool isAU(AVVoice* v) { return dynamic_cast<AUVoice*>(v) != nullptr; }
bool isDummy(AVVoice* v) { return dynamic_cast<AVDummyVoice*>(v) != nullptr; }
bool isExtern(AVVoice* v) { return dynamic_cast<AVExternVoice*>(v) != nullptr; }

TEST(AVFactoryVoicerTest, VoiceTypesAndTheirClasses) {
    RefPtr<AVFactory> factory = RefPtr<AVFactory>::makeNew<AVFactoryImpl>(nullptr);
    Light<AVSource> outlet = Light<AVSource>::makeNew(301, 6, 0, nullptr);
    struct Case {
        int type;
        bool (*is)(AVVoice*);
    };
    const Case made[] = {{304, &isAL}, {305, &isAQ}, {306, &isAU},
                         {308, &isAG}, {309, &isDummy}, {312, &isExtern}};
    for (const Case& c : made) {
        Light<AVVoice> voice;
        ASSERT_EQ(factory->createVoicer(c.type, outlet.get(), voice), 0) << c.type;
        ASSERT_TRUE(voice) << c.type;
        EXPECT_TRUE(c.is(voice.get())) << c.type;
        EXPECT_EQ(voice->voiceType(), c.type);
        EXPECT_EQ(voice->parent(), outlet.get());
        EXPECT_EQ(voice->refCount(), 1); // the holder's reference only
    }
    // Each round starts from a filled holder, so finding it empty afterwards proves that the
    // refusal cleared it.
    for (int type : {307, 310, 311, -1, 0}) {
        Light<AVVoice> voice;
        ASSERT_EQ(factory->createVoicer(306, outlet.get(), voice), 0);
        // This second reference keeps the voice alive through the refused call; a count of 1 then
        // shows that the first holder let go.
        Light<AVVoice> old = voice;
        EXPECT_EQ(factory->createVoicer(type, outlet.get(), voice), -1) << type;
        EXPECT_FALSE(voice) << type; // the holder is emptied
        EXPECT_EQ(old->refCount(), 1);
    }
}

} // namespace
