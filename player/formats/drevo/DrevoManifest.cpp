// The drevo manifest: reading it whole, tokenising it, and the request URLs
// and bitrate choice built from it.

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVUrlLog.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/drevo/DrevoPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {

// Braces and brackets are deliberately absent, so they stay inside tokens: {"id":3} yields "{",
// "id" and "3}". The manifest parser relies on that to see where entries open and close.
constexpr const char* kDelimiters = " \"\n\t\r,:/";

// The manifest's tokens: runs of non-delimiters; a quoted value is taken
// whole by quoted().
class Tokens {
public:
    // Keeps only the pointer, so the text must outlive this object. Scanning is bounded by size,
    // not by a terminator.
    Tokens(const char* text, size_t size) : mText(text), mSize(size) {}

    // Skips leading delimiters, then takes the run up to the next one. Returns false, leaving out
    // untouched, when only delimiters remain.
    bool next(std::string* out) {
        while (mPos < mSize && isDelimiter(mText[mPos])) ++mPos;
        if (mPos >= mSize) return false;
        const size_t begin = mPos;
        while (mPos < mSize && !isDelimiter(mText[mPos])) ++mPos;
        out->assign(mText + begin, mPos - begin);
        // Stepping over it matters to quoted(): after the key in "url":"x", the position is past
        // the key's closing quote, so the next quote found is the one opening the value. Otherwise
        // quoted() would return ":".
        if (mPos < mSize) ++mPos; // the delimiter that ended the token
        return true;
    }

    // The text between the next pair of double quotes; false when there is
    // no such pair. The position moves past the closing quote.
    bool quoted(std::string* out) {
        // Works on a local index, so a failed search leaves mPos where it was. Backslashes get no
        // special treatment here; the first quote after the opening one closes the value.
        size_t open = mPos;
        while (open < mSize && mText[open] != '"') ++open;
        if (open >= mSize) return false;
        size_t close = open + 1;
        while (close < mSize && mText[close] != '"') ++close;
        if (close >= mSize) return false;
        out->assign(mText + open + 1, close - open - 1);
        mPos = close + 1;
        return true;
    }

    size_t position() const { return mPos; }
    void rewind(size_t pos) { mPos = pos; }

private:
    // strchr also matches the terminating NUL of its search string, so '\0' is excluded first;
    // otherwise a NUL byte in the text would count as a delimiter.
    static bool isDelimiter(char c) { return c != '\0' && std::strchr(kDelimiters, c) != nullptr; }

    const char* mText;
    size_t mSize;
    size_t mPos = 0;
};

// Accepts a numeric prefix and ignores what follows, which is needed because the last value of an
// entry arrives as "1000}" and must give 1000. False, with out unchanged, when no digits lead the
// token, as in "true". strtoll saturates on overflow.
bool parseNumber(const std::string& token, long long* out) {
    const char* p = token.c_str();
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p) return false;
    *out = v;
    return true;
}

// Clamps instead of truncating, so 3000000000 becomes 2147483647 rather than wrapping to a
// negative number.
int toInt(long long v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
}

// Keys match whatever their letter case, but the whole token must match.
bool keyIs(const std::string& token, const char* key) { return strcasecmp(token.c_str(), key) == 0; }

enum class EntryEnd { kNone, kEntry, kList };

// The longer "}]" is tested first because such a token also contains '}': "5}]" closes both the
// entry and the list, "5}" only the entry.
EntryEnd endOf(const std::string& token) {
    if (token.find("}]") != std::string::npos) return EntryEnd::kList;
    if (token.find('}') != std::string::npos) return EntryEnd::kEntry;
    return EntryEnd::kNone;
}

} // namespace

// Resets out, reads the scalar keys up to "representation", then the entries. Returns 0 only when
// at least one entry was read and none lacked a url. On that last failure, entries read earlier
// remain in out.
int drevo_parse_manifest(const char* text, size_t size, DrevoManifest* out) {
    if (!out) return AVERROR(EINVAL);
    *out = DrevoManifest();
    if (!text) return AVERROR_INVALIDDATA;
    Tokens tokens(text, size);
    std::string token;
    int ret = 0;
    bool listSeen = false;
    // Runs only until the list key, so scalar keys placed after "representation" are not picked
    // up.
    while (!listSeen && tokens.next(&token)) {
        long long v = 0;
        if (keyIs(token, "gopDuration")) {
            if (tokens.next(&token) && parseNumber(token, &v)) out->gopDuration = toInt(v);
        } else if (keyIs(token, "defaultIndex")) {
            if (tokens.next(&token) && parseNumber(token, &v)) out->defaultIndex = toInt(v);
        } else if (keyIs(token, "curPlayCount")) {
            if (tokens.next(&token) && parseNumber(token, &v)) out->curPlayCount = toInt(v);
        } else if (keyIs(token, "defaultAbrPts")) {
            // Set even when no number follows, so a caller can tell a key present without a value
            // (flag true, AV_NOPTS_VALUE) from an absent key.
            out->hasDefaultAbrPts = true;
            out->defaultAbrPts = AV_NOPTS_VALUE;
            const size_t at = tokens.position();
            if (tokens.next(&token) && parseNumber(token, &v)) {
                out->defaultAbrPts = v;
            } else {
                // With an empty value the token just read may be the next key, even
                // "representation"; consuming it would lose the list.
                tokens.rewind(at); // no value: the token belongs to what follows
            }
        } else if (keyIs(token, "representation")) {
            listSeen = true;
        }
    }
    if (!listSeen) return AVERROR_INVALIDDATA;

    // Entries: each opens at "[{" or "{".
    bool listEnded = false;
    while (!listEnded) {
        bool opened = false;
        while (tokens.next(&token)) {
            // An empty list shows up as a token such as "[]}". Stopping here leaves entries empty,
            // which the final return turns into an error.
            if (token.find("[]") != std::string::npos) {
                av_log(nullptr, AV_LOG_ERROR, " error ret:%d\n", AVERROR_INVALIDDATA);
                listEnded = true;
                break;
            }
            if (token == "[{" || token == "{") {
                opened = true;
                break;
            }
        }
        if (!opened) break;

        DrevoManifestEntry entry;
        EntryEnd end = EntryEnd::kNone;
        bool more = true;
        // more turns false when the text runs out inside an entry; that entry is still kept if it
        // has a url, and the list then ends.
        while (end == EntryEnd::kNone && (more = tokens.next(&token))) {
            // Holds the token to be checked for a closing brace. For numeric keys it is replaced
            // by the value, since "7}" both carries the number and ends the entry.
            std::string last = token;
            long long v = 0;
            std::string value;
            if (keyIs(token, "url") || keyIs(token, "codec") || keyIs(token, "format") || keyIs(token, "qualityType")) {
                const bool isUrl = keyIs(token, "url");
                std::string* field = isUrl ? &entry.url
                                           : keyIs(token, "codec") ? &entry.codec
                                                                   : keyIs(token, "format") ? &entry.format
                                                                                            : &entry.qualityType;
                if (tokens.quoted(&value)) {
                    if (isUrl) {
                        std::string clean;
                        clean.reserve(value.size());
                        for (char c : value) {
                            // JSON may escape slashes, so a\/b is stored as a/b.
                            if (c != '\\') clean += c;
                        }
                        value.swap(clean);
                    }
                    *field = value;
                }
                last.clear(); // a quoted value ends nothing
            } else if (keyIs(token, "id") || keyIs(token, "bitrate") || keyIs(token, "hidden") ||
                       keyIs(token, "enableAdaptive") || keyIs(token, "defaultSelect")) {
                int* field = keyIs(token, "id")        ? &entry.id
                             : keyIs(token, "bitrate") ? &entry.bitrate
                             : keyIs(token, "hidden")  ? &entry.hidden
                             : keyIs(token, "enableAdaptive") ? &entry.adaptive
                                                              : &entry.defaultSelect;
                if (tokens.next(&last) && parseNumber(last, &v)) *field = toInt(v);
            }
            end = endOf(last);
        }
        const int index = static_cast<int>(out->entries.size());
        if (entry.url.empty()) {
            av_log(nullptr, AV_LOG_ERROR, " index:%d bitrate:%d missing url\n", index, entry.bitrate);
            ret = AVERROR_INVALIDDATA;
            break;
        }
        // A nonzero defaultSelect overrides the top-level defaultIndex; if several entries set it,
        // the last wins. The index is taken before push_back, so it is this entry's own position.
        if (entry.defaultSelect) out->defaultIndex = index;
        out->entries.push_back(entry);
        if (end == EntryEnd::kList || !more) listEnded = true;
    }
    if (ret < 0) return ret;
    return out->entries.empty() ? AVERROR_INVALIDDATA : 0;
}

// Appends abr_pts and params to the url as a query: "a.flv" with pts 5000 gives
// "a.flv?abr_pts=5000", and "a.flv?k=1" gives "a.flv?k=1&abr_pts=5000". AV_NOPTS_VALUE leaves
// abr_pts out, while 0 is still sent. A null url gives an empty string, and a url without ".flv"
// comes back unchanged.
std::string url_with_abr_pts(const char* url, int64_t pts, const char* params) {
    if (!url) return std::string();
    const std::string base = url;
    const bool hasParams = params && params[0];
    std::string suffix;
    if (pts != AV_NOPTS_VALUE) {
        suffix = "abr_pts=" + std::to_string(pts);
        if (hasParams) suffix += std::string("&") + params;
    } else if (hasParams) {
        suffix = params;
    }
    if (suffix.empty()) return base;
    const size_t flv = base.find(".flv");
    if (flv == std::string::npos) {
        av_log(nullptr, AV_LOG_WARNING, "url illegal, url: %s\n", utils::av_url_for_log(base.c_str()).c_str());
        return base;
    }
    const bool endsWithFlv = base.size() >= 4 && base.compare(base.size() - 4, 4, ".flv") == 0;
    return base + (endsWithFlv ? "?" : "&") + suffix;
}

// Returns the index of the bitrate closest to wanted, or -1 for a null or empty array. Ties keep
// the earlier index: for 500, 1000, 2000 and wanted 1500, the distances are 1000, 500, 500, so the
// result is 1.
int drevo_nearest_index(const int* bitrates, int count, int wanted) {
    int best = -1;
    int64_t bestDistance = 0;
    for (int i = 0; bitrates && i < count; ++i) {
        // Widened first, because the difference of two ints can overflow an int.
        const int64_t d = static_cast<int64_t>(bitrates[i]) - wanted;
        const int64_t distance = d < 0 ? -d : d;
        if (best < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// On success the caller owns the buffer and releases it with av_free. On failure out stays null
// and size 0.
int drevo_read_all(AVIOContext* pb, char** out, int64_t* size) {
    *out = nullptr;
    *size = 0;
    const int64_t known = avio_size(pb);
    // A size that is told and within the cap is read at once; otherwise the
    // input is read to its end into a growing buffer, up to the cap.
    int64_t capacity = known > 0 && known <= kDrevoManifestCap ? known : 64 * 1024;
    // The extra byte, here and when growing, leaves room for the terminator, which size does not
    // count.
    char* buffer = static_cast<char*>(av_malloc(static_cast<size_t>(capacity) + 1));
    if (!buffer) return AVERROR(ENOMEM);
    int64_t used = 0;
    for (;;) {
        if (used == capacity) {
            if (known > 0 && known <= kDrevoManifestCap) break; // all that was announced
            if (capacity >= kDrevoManifestCap) {
                // Is there more than the cap allows?
                uint8_t probe = 0;
                // Reading one more byte tells an input of exactly the cap, which is accepted, from
                // a longer one, which is rejected.
                if (avio_read(pb, &probe, 1) > 0) {
                    av_free(buffer);
                    return AVERROR_INVALIDDATA;
                }
                break;
            }
            const int64_t grown = capacity * 2 > kDrevoManifestCap ? kDrevoManifestCap : capacity * 2;
            char* bigger = static_cast<char*>(av_realloc(buffer, static_cast<size_t>(grown) + 1));
            if (!bigger) {
                // A failed av_realloc leaves the old block allocated, so it has to be freed here.
                av_free(buffer);
                return AVERROR(ENOMEM);
            }
            buffer = bigger;
            capacity = grown;
        }
        const int64_t want = capacity - used;
        const int n = avio_read(pb, reinterpret_cast<unsigned char*>(buffer) + used,
                                static_cast<int>(want > INT32_MAX ? INT32_MAX : want));
        // A short read just loops again; end of input arrives as a negative AVERROR_EOF, so it
        // leaves the loop here too.
        if (n <= 0) break;
        used += n;
    }
    buffer[used] = '\0';
    *out = buffer;
    *size = used;
    return 0;
}

int drevo_open_byte_input(AVFormatContext* s, const char* url, AVDictionary* opts, AVIOContext** pb) {
    *pb = nullptr;
    AVDictionary* copy = nullptr;
    // Opening may consume entries from the dictionary it is given, so a copy is passed and the
    // caller's opts stay intact.
    av_dict_copy(&copy, opts, 0);
    // Set after the copy, so the format context's lists replace any same-named entries from opts.
    if (s->protocol_whitelist) av_dict_set(&copy, "protocol_whitelist", s->protocol_whitelist, 0);
    if (s->protocol_blacklist) av_dict_set(&copy, "protocol_blacklist", s->protocol_blacklist, 0);
    int ret;
    if (zvplatform::ffext::zv_find_url_protocol(url)) {
        ret = zvplatform::ffext::zv_avio_open(pb, url, AVIO_FLAG_READ, &s->interrupt_callback, &copy);
    } else {
        ret = avio_open2(pb, url, AVIO_FLAG_READ, &s->interrupt_callback, &copy);
    }
    // Frees whatever options the open left unused, whether it succeeded or not.
    av_dict_free(&copy);
    return ret;
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
