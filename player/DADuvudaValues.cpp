/*
 * Answers and sets the player's numbered values. A key is first offered to the option store in
 * mPanel; if that does not settle it, a switch sends it to the module that owns it, to an atomic
 * field of the player or to a base class. Modules are reached through held(), and each route has
 * an answer for a module that is not there. The forms ending in _l wrap the plain ones: they take
 * mSharedMutex in shared mode without waiting and give up with the default or -1 when it is not
 * free. initOwnValues sets the numbers that the player's own slots answer before anything is
 * written.
 */
#include <atomic>
#include <cstdint>

#include "core/utils/AVLogger.h"
#include "core/utils/AVNetwork.h"
#include "player/AVInteractionContainer.h"
#include "player/DADuvuda.h"
#include "player/DADuvudaSlots.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

using slots::kOwn64Keys;
using slots::kOwnIntKeys;
using slots::kStream64Keys;
using slots::slotOf;
using slots::streamIndex;

// Asks a module that may be absent. The argument is usually the temporary returned by held(),
// which lives until the call is over, so the handle stays in place while the module answers.
template <class H>
int moduleInt(const H& module, int key, int defaultValue) {
    return module ? module->getIntValue(key, defaultValue) : defaultValue;
}

// The 64-bit form carries values as unsigned; a signed number such as -1 passes through as all
// bits set and has to be cast back by the reader.
template <class H>
unsigned long long moduleInt64(const H& module, int key, unsigned long long defaultValue) {
    return module ? module->getInt64Value(key, defaultValue) : defaultValue;
}

// Without a module the answer is -1 and the value is not kept, so keys that use only this have to
// be set after their module exists.
template <class H>
int moduleSetInt(const H& module, int key, int value) {
    return module ? module->setIntValue(key, value) : -1;
}

// Both ends belong to the range: 40095 and 49998 are config keys, 40094 and 49999 are not.
bool isConfigKey(int key) { return key >= 40095 && key <= 49998; }

} // namespace

// Static, so a count set through one player applies to every player in the process. It starts at
// the capacity, which means the whole format table is searched until key 87 or
// setSupportFormatNB_l changes it.
std::atomic<int32_t> DADuvuda::kSupportFormatNB{AVInteractionContainer::kFormatCapacity};
// Shared in the same way. setSupprotSampleRates_l sets it to the number of rates it copied, key 88
// to whatever number it is given.
std::atomic<int32_t> DADuvuda::kSupportSampeRateNB{AVInteractionContainer::kSampleRateCapacity};

// Has to run before the slots are read, because their getters return the slot and ignore the
// caller's default. The loops follow the key tables, so a key added there starts at 0 unless it is
// named here.
void DADuvuda::initOwnValues() {
    for (int i = 0; i < kOwnIntCount; ++i) {
        const int key = kOwnIntKeys[i];
        // 514 starts at 1, and 336, 337 and 913 start at -1; the remaining keys start at 0.
        const int start = (key == 514) ? 1 : (key == 336 || key == 337 || key == 913) ? -1 : 0;
        mOwnInts[i].store(start, std::memory_order_relaxed);
    }
    for (int i = 0; i < kOwn64Count; ++i) mOwn64[i].store(kOwn64Keys[i] == 928 ? -1 : 0, std::memory_order_relaxed);
    for (auto& row : mStream64) {
        for (auto& slot : row) slot.store(0, std::memory_order_relaxed);
    }
    // For each stream, 933 starts at -1, while 1183 starts at 0.
    for (auto& slot : mStream933) slot.store(-1, std::memory_order_relaxed);
    for (auto& slot : mStream1183) slot.store(0, std::memory_order_relaxed);
    for (auto& slot : mFlvTagCount) slot.store(0, std::memory_order_relaxed);
}

// ---- getIntValue ----

int DADuvuda::getIntValue(int key, int defaultValue) const {
    // Only an answer that differs from the default ends the search. A stored value equal to the
    // default looks like no value: with a default of 0 and a stored 0, the switch below still runs
    // and a module may answer.
    const int stored = mPanel->getIntValue(key, defaultValue);
    if (stored != defaultValue) return stored;
    const DADuvudaConfig& v = mPanel->values();
    const int k = valueKey(key);
    // The cases match on valueKey(key), but the full key goes on to the modules and to
    // streamIndex, which needs its bits 16 to 19. A key can stand in one group only, since a
    // repeated case label does not compile.
    switch (k) {
    case 6: case 21: case 22: case 34: case 35: case 54: case 65: case 125: case 132: case 155: case 158:
    case 200: case 243: case 264: case 373: case 524: case 535: case 549: case 905:
        return moduleInt(held(mFormater), key, defaultValue);
    case 7: {
        // The player answers only while its mSetted is 2. Before that the formater is asked, and
        // without a formater the answer is -1, not the caller's default.
        const Strong<AVPlayer> player = held(mPlayer);
        if (player && player->mSetted.load(std::memory_order_relaxed) == 2) {
            return player->getIntValue(key, defaultValue);
        }
        const Strong<AVSource> formater = held(mFormater);
        return formater ? formater->getIntValue(key, defaultValue) : -1;
    }
    case 37: case 70: case 156: case 234: case 383: case 441: case 537: case 544: case 603: case 999:
    case 1065: case 1084: case 1093: case 1096: case 1149:
        return moduleInt(held(mDecoders[0]), key, defaultValue);
    case 38: case 442: case 604: case 1144:
        return moduleInt(held(mDecoders[1]), key, defaultValue);
    case 57: case 300: case 306: case 357: case 619: case 940: case 1110: case 1111: case 1143: case 1145:
        return moduleInt(held(mAudioOutlet), key, defaultValue);
    case 126: case 316: case 321: case 339: case 362: case 541: case 542: case 605: case 617: case 618:
    case 785: case 786: case 819: case 964: case 965: case 1187: case 1188: case 1189: case 1190: case 1191:
    case 1192:
        return moduleInt(held(mVideoOutlet), key, defaultValue);
    case 131: case 1083:
        return moduleInt(held(mPlayer), key, defaultValue);
    case 144:
        // 125 itself is answered by the formater above, so the outlet's value for 125 is reached
        // under the number 144.
        return moduleInt(held(mVideoOutlet), 125, defaultValue);
    case 1017: case 1018: case 1054:
        return mOsWrapper ? mOsWrapper->getIntValue(key, defaultValue) : defaultValue;
    case 1076: case 1077: case 25024: case 25028:
        // With 25310 set settingGraph builds no graph, so the audio decoder answers in its place.
        // setIntValue chooses in the same way for 1074 and the keys beside it.
        if (v.i25310.load(std::memory_order_relaxed) != 0) return moduleInt(held(mDecoders[1]), key, defaultValue);
        return moduleInt(held(mAudioGraph), key, defaultValue);
    case 1184:
        // Without a player the answer is -1, whatever default was passed.
        if (const auto module = held(mPlayer)) return module->getCurrentPosition();
        return -1;
    case 10000:
        return mMetrics->getIntValue(key, defaultValue);
    case 13:
        return mLooperReady.load(std::memory_order_acquire) ? mHandler->handlerId() : defaultValue;
    case 19:
        return mViewWidth.load(std::memory_order_relaxed);
    case 20:
        return mViewHeight.load(std::memory_order_relaxed);
    case 87:
        return kSupportFormatNB.load(std::memory_order_relaxed);
    case 88:
        return kSupportSampeRateNB.load(std::memory_order_relaxed);
    case 96:
        return mValue96.load(std::memory_order_relaxed);
    case 160: {
        // -1 stands for "not set". A live play then gets 30, and any other gets 30 on Wi-Fi and 60
        // elsewhere; a set value such as 45 is returned as it is.
        const int cache = v.i160.load(std::memory_order_relaxed);
        if (cache != -1) return cache;
        if (mIdentity == kLive) return 30;
        return utils::AVNetwork::isWifi(mOsWrapper) ? 30 : 60;
    }
    case 188:
        return mProtocolType.load(std::memory_order_relaxed);
    case 189:
        return mUserPaused.load(std::memory_order_relaxed);
    case 191:
        return mOsWrapper ? mOsWrapper->lastError() : defaultValue;
    case 205: case 206: case 207:
        return getColorInfo(key, defaultValue);
    case 250:
        return mLooping.load(std::memory_order_relaxed) ? 1 : 0;
    case 330: case 332: case 333: case 334: case 336: case 337: case 338: case 340: case 344: case 347:
    case 431: case 514: case 913: case 1206: case 1207:
        // slotOf gives -1 for a key that is not in kOwnIntKeys, and -1 would index in front of the
        // array. A label added to this group therefore needs its key in the table too.
        return mOwnInts[slotOf(kOwnIntKeys, k)].load(std::memory_order_relaxed);
    case 353:
        return mNewSource.load(std::memory_order_relaxed);
    case 360:
        return isRadioMode(0) ? 1 : 0;
    case 412:
        return mHttpReqCount.load(std::memory_order_relaxed);
    case 450:
        return mPlayerLifeId.load(std::memory_order_relaxed);
    case 554:
        return mPauseOnStart.load(std::memory_order_relaxed) ? 1 : 0;
    case 555:
        return mLoopedCount.load(std::memory_order_relaxed);
    case 933: {
        // The stream is read from the full key: 66469 is 65536 + 933, so its index is 1. An index
        // outside the slots gives the default and does not touch the array.
        const int index = streamIndex(key);
        return index < 0 ? defaultValue : mStream933[index].load(std::memory_order_relaxed);
    }
    case 1142:
        return getDataSpaceInfo(0, defaultValue);
    case 1183: {
        const int index = streamIndex(key);
        return index < 0 ? defaultValue : mStream1183[index].load(std::memory_order_relaxed);
    }
    case 1186:
        // This field and the three below are read directly, so the answer is what the field holds
        // even when the store handed back the default.
        return v.i1186.load(std::memory_order_relaxed);
    case 1200:
        return v.i1200.load(std::memory_order_relaxed);
    case 1201:
        return v.i1201.load(std::memory_order_relaxed);
    case 1202:
        return v.i1202.load(std::memory_order_relaxed);
    default:
        return AVSource::getIntValue(key, defaultValue);
    }
}

// ---- getInt64Value ----

unsigned long long DADuvuda::getInt64Value(int key, unsigned long long defaultValue) const {
    // As in getIntValue, a stored value that equals the default does not stop the search.
    const unsigned long long stored = mPanel->getInt64Value(key, defaultValue);
    if (stored != defaultValue) return stored;
    const int k = valueKey(key);
    switch (k) {
    case 44: case 51: case 161: case 162: case 164: case 165: case 166: case 167: case 169: case 254:
    case 275: case 407: case 408: case 409: case 471: case 474: case 475: case 484: case 486: case 487:
    case 493: case 494: case 495: case 497: case 525: case 527: case 528: case 534: case 655: case 674:
    case 675: case 803: case 812: case 813: case 822: case 823: case 842: case 843: case 955: case 956:
    case 988: case 1073: case 1100:
        return moduleInt64(held(mFormater), key, defaultValue);
    case 46: case 489: case 536: case 768: case 844: case 1094: case 1095:
        return moduleInt64(held(mDecoders[0]), key, defaultValue);
    case 47: case 490:
        return moduleInt64(held(mDecoders[1]), key, defaultValue);
    case 315: case 432: case 433: case 436: case 437: case 469: case 677: case 781: case 801: case 802:
    case 838: case 839: case 840: case 841: case 935:
        return moduleInt64(held(mVideoOutlet), key, defaultValue);
    case 434: case 435: case 438: case 478: case 782: case 1112:
        return moduleInt64(held(mAudioOutlet), key, defaultValue);
    case 470: case 476: case 477: case 491: case 492: case 615:
        return moduleInt64(held(mPlayer), key, defaultValue);
    case 479: case 480: case 481: {
        // The index picks the decoder, 0 for mDecoders[0] and 1 for mDecoders[1], and is checked
        // before the array is used.
        const int index = streamIndex(key);
        return index < 0 ? defaultValue : moduleInt64(held(mDecoders[index]), key, defaultValue);
    }
    case 482: case 836:
        return moduleInt64(held(mSubFormater), key, defaultValue);
    case 806: case 807: case 809:
        return moduleInt64(held(mMaskFormater), key, defaultValue);
    case 163:
        // Passes 0 on, so without a formater the answer is 0 and not the caller's default.
        return moduleInt64(held(mFormater), key, 0);
    case 887: {
        unsigned long long value = defaultValue;
        const Strong<AVPlayer> player = held(mPlayer);
        if (player && player->mSetted.load(std::memory_order_relaxed) == 2) {
            value = player->getInt64Value(key, static_cast<unsigned long long>(-1LL));
        }
        // Only the low 32 bits are kept, and their sign is extended: 4294967295 becomes -1 and
        // 4294967301 becomes 5. The default takes the same path when the player is missing or its
        // mSetted is not 2.
        return static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(value)));
    }
    case 1064:
        // Stream index 1 goes to the formater, any other index to the video decoder.
        if (((key >> 16) & 0xF) == 1) return moduleInt64(held(mFormater), key, defaultValue);
        return moduleInt64(held(mDecoders[0]), key, defaultValue);
    case 461: case 462: case 463: case 464: case 465: case 466: case 467: case 468: case 483: case 485:
    case 526: case 814: case 815: case 848: case 849: case 850: case 851: case 852: case 853: case 854:
    case 855: case 856: case 857: case 892:
        return static_cast<unsigned long long>(getInt64ValueSpecific(key, static_cast<long long>(defaultValue)));
    case 453: case 454: case 455: case 459: case 460: case 643: case 644: case 759: {
        const int index = streamIndex(key);
        if (index < 0) return defaultValue;
        // The row comes from the key and the column from the stream: 131526 is 2 * 65536 + 454,
        // and 454 is second in kStream64Keys, so it reads mStream64[1][2].
        return static_cast<unsigned long long>(
            mStream64[slotOf(kStream64Keys, k)][index].load(std::memory_order_relaxed));
    }
    case 456: case 472: case 473: case 599: case 600: case 658: case 659: case 660: case 661: case 662:
    case 663: case 664: case 670: case 671: case 672: case 673: case 788: case 789: case 825: case 826:
    case 928: case 990: case 991: case 992: case 1055:
        // The same table rule as for the int slots. 928 starts at -1, which leaves here as
        // 18446744073709551615 and is -1 again once cast to signed.
        return static_cast<unsigned long long>(mOwn64[slotOf(kOwn64Keys, k)].load(std::memory_order_relaxed));
    case 678: case 679:
        // These two live in 32-bit slots. Widening through long long keeps the sign, so a stored
        // -1 is still -1 for a reader that casts back.
        return static_cast<unsigned long long>(
            static_cast<long long>(mOwnInts[slotOf(kOwnIntKeys, k)].load(std::memory_order_relaxed)));
    case 1119:
        return static_cast<unsigned long long>(mPanel->values().ll1119.load(std::memory_order_relaxed));
    default:
        return AVSource::getInt64Value(key, defaultValue);
    }
}

// ---- setIntValue ----

int DADuvuda::setIntValue(int key, int value) {
    // -1 is taken as "not handled by the store". Any other result, 1 included, is final, and the
    // modules are not told from here.
    const int stored = mPanel->setIntValue(key, value);
    if (stored != -1) return stored;
    DADuvudaConfig& v = mPanel->values();
    const int k = valueKey(key);
    switch (k) {
    case 19:
        mViewWidth.store(value, std::memory_order_relaxed);
        return 0;
    case 20:
        mViewHeight.store(value, std::memory_order_relaxed);
        return 0;
    case 330: case 332: case 333: case 334: case 336: case 337: case 338: case 340: case 344: case 347:
    case 431: case 514: case 913: case 983: case 996: case 997: case 1206: case 1207: case 25293:
        mOwnInts[slotOf(kOwnIntKeys, k)].store(value, std::memory_order_relaxed);
        // 983 has a second copy in this field, so a write to one has to go to the other as well.
        if (k == 983) mPlayerOption983.store(value, std::memory_order_relaxed);
        return 0;
    case 933: {
        const int index = streamIndex(key);
        // Refused before the array is touched, as streamIndex answers -1 for an index outside the
        // slots.
        if (index < 0) return -1;
        mStream933[index].store(value, std::memory_order_relaxed);
        return 0;
    }
    case 87:
        // Not checked here; isSupportSampleFormat clamps the count when it reads it, and
        // isSupportSampleRate does so for key 88.
        kSupportFormatNB.store(value, std::memory_order_relaxed);
        return 0;
    case 88:
        kSupportSampeRateNB.store(value, std::memory_order_relaxed);
        return 0;
    case 152: case 25163: case 25233: case 25234:
        return setNetworkAdaptParams(key, value);
    case 153:
        // One bit for each number, in 64-bit words: 70 sets bit 6 of word 1, as 70 >> 6 is 1 and
        // 70 & 63 is 6. Numbers outside the mask are ignored but still answered with 0. This key
        // only adds bits, and fetch_or keeps those that another thread sets at the same moment.
        if (value >= 0 && value < kMaskBits) {
            mNotifyMask[value >> 6].fetch_or(1ULL << (value & 63), std::memory_order_relaxed);
        }
        return 0;
    case 185:
        // The field is written whether or not there is an outlet, and the outlet's own result is
        // not passed back.
        v.i185.store(value, std::memory_order_relaxed);
        if (const auto module = held(mVideoOutlet)) module->setIntValue(key, value);
        return 0;
    case 203:
        v.i203.store(value, std::memory_order_relaxed);
        if (const auto module = held(mVideoOutlet)) module->setIntValue(key, value);
        return 0;
    case 358:
        // settingOutlet hands i358 to a new audio outlet, so the value arrives whether it is set
        // before or after the outlet is made.
        v.i358.store(value, std::memory_order_relaxed);
        if (const auto module = held(mAudioOutlet)) module->setIntValue(key, value);
        return 0;
    case 804:
        // settingMasker reads i804 when it creates the stage, so an early value is not lost. 804,
        // 810 and 832 answer 1 where 185, 203 and 358 answer 0.
        v.i804.store(value, std::memory_order_relaxed);
        if (const auto module = held(mMaskFormater)) module->setIntValue(key, value);
        return 1;
    case 810:
        v.i810.store(value, std::memory_order_relaxed);
        if (const auto module = held(mBarrageFormater)) module->setIntValue(key, value);
        return 1;
    case 832:
        // Read again by settingSubtitle when it creates the stage.
        v.i832.store(value, std::memory_order_relaxed);
        if (const auto module = held(mSubFormater)) module->setIntValue(key, value);
        return 1;
    case 196:
        // No field keeps this one: without an audio outlet it is refused with -1.
        return moduleSetInt(held(mAudioOutlet), key, value);
    case 1074: case 1173: case 25103: case 25104: case 25290:
        if (v.i25310.load(std::memory_order_relaxed) != 0) return moduleSetInt(held(mDecoders[1]), key, value);
        return moduleSetInt(held(mAudioGraph), key, value);
    case 1153: {
        const int index = streamIndex(key);
        return index < 0 ? -1 : moduleSetInt(held(mDecoders[index]), key, value);
    }
    case 1201:
        // Stored first, so a missing formater still means success (0); if there is one, its own
        // result is the answer. 1202 does the same with the video decoder.
        v.i1201.store(value, std::memory_order_relaxed);
        if (const auto module = held(mFormater)) return module->setIntValue(key, value);
        return 0;
    case 1202:
        v.i1202.store(value, std::memory_order_relaxed);
        if (const auto module = held(mDecoders[0])) return module->setIntValue(key, value);
        return 0;
    case 1186:
        v.i1186.store(value, std::memory_order_relaxed);
        return 0;
    case 280: {
        // The low byte says on or off and bits 8 to 12 pick the flag: 0x0301 sets bit 3 of i280,
        // 0x0300 clears it. The & 31 keeps the shift inside 32 bits. The atomic or/and leave the
        // other flags alone.
        const unsigned bit = 1u << ((static_cast<unsigned>(value) >> 8) & 31);
        if ((value & 0xFF) != 0) {
            v.i280.fetch_or(static_cast<int32_t>(bit), std::memory_order_relaxed);
        } else {
            v.i280.fetch_and(static_cast<int32_t>(~bit), std::memory_order_relaxed);
        }
        return 1;
    }
    case 846:
        v.i846.store(value, std::memory_order_relaxed);
        // Zero or a negative number is only stored. The handler is touched only after mLooperReady
        // has been seen with acquire.
        if (value > 0 && mLooperReady.load(std::memory_order_acquire)) mHandler->setIdentity(kRealTime);
        return 0;
    case 450:
        mPlayerLifeId.store(value, std::memory_order_relaxed);
        return 0;
    case 554:
        mPauseOnStart.store(value != 0, std::memory_order_relaxed);
        return 0;
    case 555:
        mLoopedCount.store(value, std::memory_order_relaxed);
        return 0;
    case 236:
        return setCapturing(value);
    case 237:
        return setImageLayout(value);
    case 356:
        setAudioTrackSessionId(value);
        return 0;
    case 359:
        return setEglVersion(value);
    case 446:
        return setFRCLevel(value);
    case 449:
        return httpReqCallback(value);
    case 793: case 794: case 795: case 796: case 797: case 798:
        return setDolbyParam(key, value);
    case 833:
        switchSubtitle_l(value);
        return 0;
    case 931:
        setDynamicThreadPriority(value);
        return 0;
    case 1108:
        setAudioVolumeFadeMode(value);
        return 0;
    case 1113:
        setUseMachTime(value);
        return 0;
    case 1200:
        setPlayerZVApEffectType(value);
        return 0;
    case 25033:
        return asyncInitCodecId(value);
    case 25096:
        // Two characters share the int, the first in bits 8 to 15: 0x4142 gives 'A' and 'B'. The
        // handler gets them only if the looper is ready, the OS wrapper whenever it exists, and
        // the answer is 0 in each case.
        if (mLooperReady.load(std::memory_order_acquire)) {
            mHandler->setThreadNamePad(static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF));
        }
        if (mOsWrapper) {
            mOsWrapper->setSuffix(static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF));
        }
        return 0;
    case 25101:
        setOptimizeLivePtsRollback(value);
        return 0;
    case 25155:
        setBufferingEndMilliseconds(value);
        return 0;
    case 25176: case 25177:
        resetCmafReqSeqNo(key, value);
        return 0;
    case 25200:
        setAudioStreamType(value);
        return 0;
    case 25202:
        setPlayType(value);
        return 0;
    case 25237:
        setPositionUpdateInterval(value);
        return 0;
    default:
        return AVValue::setIntValue(key, value);
    }
}

yqbkit::String DADuvuda::getString(int key) const { return mPanel->getString(key); }

int DADuvuda::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    // 0 means found, so an object in the option store goes before the player's own.
    if (mPanel->getRefDyn(key, out) == 0) return 0;
    switch (valueKey(key)) {
    case 212: {
        // Copied under mWindowLock and wrapped after it is released. With no window set the result
        // is still 0, so a caller has to look at the handle too.
        yqbkit::RefPtr<AVWindow> window;
        {
            yqbkit::ScopedLock lock(mWindowLock);
            window = mWindow;
        }
        out.reset(yqbkit::RefDyn<AVWindow>(window.get()));
        return 0;
    }
    case 226:
        out.reset(yqbkit::RefDyn<AVThread2Factory>(mThreadFactory.get()));
        return 0;
    case 228:
        // Until the looper is ready the caller gets an empty handler handle, again with the result
        // 0.
        if (mLooperReady.load(std::memory_order_acquire)) {
            out.reset(yqbkit::RefDyn<AVHandler>(mHandler.get()));
        } else {
            out.reset(yqbkit::RefDyn<AVHandler>());
        }
        return 0;
    default:
        return AVSource::getRefDyn(key, out);
    }
}

// The same question as key 144 in getIntValue, but without asking the option store first.
int DADuvuda::getVideoType(int defaultValue) const { return moduleInt(held(mVideoOutlet), 125, defaultValue); }

int DADuvuda::setImageLayout(int layout) {
    // The layout is kept even when no window is set. The window is then tested and called under
    // one hold of mWindowLock, so it cannot be swapped between the two by code that takes the
    // lock.
    mPanel->values().i237.store(layout, std::memory_order_relaxed);
    yqbkit::ScopedLock lock(mWindowLock);
    if (mWindow) mWindow->setImageLayout(layout);
    return 0;
}

// ---- locked forms ----

int DADuvuda::getIntValue_l(int key, int defaultValue) {
    checkOpenLooperThread();
    // Config keys need no module, so they are answered without mSharedMutex, even while another
    // thread holds it exclusively.
    if (isConfigKey(key)) return configInt(key, defaultValue);
    // Tries once and does not wait, so a caller is not held up while the lock is taken
    // exclusively; it gets its default instead.
    if (!mSharedMutex.tryLockShared()) return defaultValue;
    const int value = getIntValue(key, -1);
    mSharedMutex.unlockShared();
    return value;
}

int DADuvuda::setIntValue_l(int key, int value) {
    checkOpenLooperThread();
    if (isConfigKey(key)) {
        // Config writes go to the player's own config under its own lock, and are refused with -1
        // if the player has none.
        yqbkit::ScopedLock lock(mConfigLock);
        return mOwnConfig ? mOwnConfig->setIntValue(key, value) : -1;
    }
    // A lock that is not free gives -1, the same number as a refused key, so the caller cannot
    // tell the two apart.
    if (!mSharedMutex.tryLockShared()) return -1;
    const int result = setIntValue(key, value);
    mSharedMutex.unlockShared();
    return result;
}

unsigned long long DADuvuda::getInt64Value_l(int key, unsigned long long defaultValue) {
    checkOpenLooperThread();
    if (!mSharedMutex.tryLockShared()) return defaultValue;
    const unsigned long long value = getInt64Value(key, defaultValue);
    mSharedMutex.unlockShared();
    return value;
}

int DADuvuda::setInt64Value_l(int key, unsigned long long value) {
    checkOpenLooperThread();
    if (!mSharedMutex.tryLockShared()) return -1;
    const int result = setInt64Value(key, value);
    mSharedMutex.unlockShared();
    return result;
}

int DADuvuda::setValue_l(int key, const void* data, unsigned long size) {
    checkOpenLooperThread();
    if (!mSharedMutex.tryLockShared()) return -1;
    // The shared lock lets several callers in at once, so this second lock makes the setValue
    // calls that come through here run one at a time. It is taken after the shared lock and
    // released before it; keep that order in new code that needs both.
    mValueLock.lock();
    const int result = setValue(key, data, size);
    mValueLock.unlock();
    mSharedMutex.unlockShared();
    return result;
}

// ---- platform members ----

int DADuvuda::setDolbyParam(int, int) { return -1; }
// Answers -1 for any level, and setIntValue passes that on for key 446.
int DADuvuda::setFRCLevel(int) { return -1; }
int DADuvuda::asyncInitCodecId(int) { return -1; }
int DADuvuda::setEglVersion(int) { return -1; }

int DADuvuda::httpReqCallback(int flag) {
    // Only a flag of 0 is counted. The atomic add loses no request when several threads report at
    // once, and key 412 reads the total.
    if (flag != 0) return -1;
    mHttpReqCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
