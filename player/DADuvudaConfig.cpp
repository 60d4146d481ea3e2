/*
 * Sets, restores and frees the option values behind one player. Two member lists drive it:
 * DADuvudaConfigFields.def supplies the texts to free, and DADuvudaConfigReset.def is included
 * twice, with ZV_RESET and with ZV_QUIC, to restore members. Numbers go back with relaxed stores,
 * while text pointers change hands by atomic exchange, so a buffer is deleted by the one call that
 * swapped it out.
 */
#include "player/DADuvudaConfig.h"

#include <cstring>

#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

template <class T, class V>
inline void restore(std::atomic<T>& member, V value) {
    member.store(static_cast<T>(value), std::memory_order_relaxed);
}

}  // namespace

// The member initialisers set every default; the constructor ends with the
// platform defaults.
DADuvudaConfig::DADuvudaConfig() { platformDefault(); }

DADuvudaConfig::~DADuvudaConfig() { freeAllTexts(); }

void DADuvudaConfig::platformDefault() {
    restore(i445, kDef_i445);
    restore(i550, kDef_i550);
    restore(i25136, kDef_i25136);
    restore(i25187, kDef_i25187);
    restore(ll34002, kDef_ll34002);
}

void DADuvudaConfig::reset() {
    freeText(s186);
    freeText(s457);
    freeText(s685);
    freeText(s705);
    freeText(s710);
    freeText(s713);
    freeText(s714);
    freeText(s715);
    freeText(s751);
    freeText(s752);
    freeText(s791);
    resetQuicConfig();
#define ZV_RESET(member) restore(member, kDef_##member);
#include "player/DADuvudaConfigReset.def"
}

void DADuvudaConfig::resetQuicConfig() {
    freeText(s1009);
    freeText(s1010);
    freeText(s1011);
    freeText(s1012);
    freeText(s1088);
#define ZV_QUIC(member) restore(member, kDef_##member);
#include "player/DADuvudaConfigReset.def"
    // This store comes after the list, so 43 is what stays in i25227 whatever the list did to it.
    restore(i25227, kQuicVersionAfterReset);
}

int DADuvudaConfig::globalIntValue(int key, int defaultValue) {
    return ZVGlobalConfig::singleton()->getIntValue(key, defaultValue);
}

void DADuvudaConfig::setGlobalInt(int key, int value) { ZVGlobalConfig::singleton()->setIntValue(key, value); }

int DADuvudaConfig::setText(std::atomic<char*>& text, const void* data, size_t size) {
    char* copy = nullptr;
    if (data != nullptr && size > 0) {
        // One byte more than the data for the zero: 5 bytes of input take a 6-byte buffer.
        copy = new char[size + 1];
        std::memcpy(copy, data, size);
        copy[size] = '\0';
    }
    // The old text goes only after the new one is in place, so a copy of the
    // text itself is safe.
    delete[] text.exchange(copy, std::memory_order_acq_rel);
    return copy != nullptr ? 0 : -1;
}

// The exchange leaves null behind, and deleting null does nothing, so freeing a text again is
// harmless.
void DADuvudaConfig::freeText(std::atomic<char*>& text) { delete[] text.exchange(nullptr, std::memory_order_acq_rel); }

void DADuvudaConfig::freeAllTexts() {
#define ZV_CFG_TEXT(key) freeText(s##key);
#include "player/DADuvudaConfigFields.def"
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
