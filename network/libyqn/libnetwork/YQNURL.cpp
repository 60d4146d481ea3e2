/*
 * Opens, reads, writes, seeks and closes URLs by handing each step to the protocol whose name
 * matches the URL's scheme. yqn_url_alloc picks the protocol and builds an unconnected context,
 * yqn_url_connect applies the protocol lists and opens it, and yqn_url_open_whitelist does both
 * with the options set in between. Blocking transfers share one retry loop that handles
 * interrupts, waiting and timeouts. The context starts with an AVClass pointer so that libavutil's
 * option calls work on it, and its is_connected flag decides whether closing reaches the protocol.
 */
#include "network/libyqn/libnetwork/YQNURL.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "network/libyqn/libnetwork/YQNNetwork.h"
#include "network/libyqn/libnetwork/YQNProtocols.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#define UNIT "avio"

namespace {

const char* urlContextName(void* ptr) {
    const YQNURLContext* h = static_cast<const YQNURLContext*>(ptr);
    return h->prot ? h->prot->name : "NULL";
}

// A context has at most one option child, its private data: the first call (null prev) returns it,
// the next returns null. Private data without a priv_data_class has no AVClass pointer set at its
// start, so libavutil must not be given it.
void* urlContextChildNext(void* obj, void* prev) {
    YQNURLContext* h = static_cast<YQNURLContext*>(obj);
    if (!prev && h->priv_data && h->prot && h->prot->priv_data_class) return h->priv_data;
    return nullptr;
}

// *iter holds the next index to look at, stored in the pointer itself, so null starts at 0. If
// only entries 0 and 2 of a list of four have a class, the calls leave 1, then 3, then 4, and
// further calls keep returning null.
const AVClass* urlContextChildClassIterate(void** iter) {
    const std::vector<const YQNURLProtocol*> list = yqn_url_protocol_list();
    size_t index = reinterpret_cast<uintptr_t>(*iter);
    for (; index < list.size(); ++index) {
        if (list[index]->priv_data_class) {
            *iter = reinterpret_cast<void*>(static_cast<uintptr_t>(index + 1));
            return list[index]->priv_data_class;
        }
    }
    *iter = reinterpret_cast<void*>(static_cast<uintptr_t>(index));
    return nullptr;
}

uint64_t urlContextLogHandle(void* obj) { return static_cast<YQNURLContext*>(obj)->log_handle; }

#define OFFSET(x) offsetof(YQNURLContext, x)
#define E AV_OPT_FLAG_ENCODING_PARAM
#define D AV_OPT_FLAG_DECODING_PARAM
// yqn_url_alloc does not run av_opt_set_defaults on the context itself. Its zeroed memory already
// matches these defaults, which are all null or 0; a nonzero default added here would not take
// effect. The string fields belong to the context and are freed by av_opt_free.
const AVOption urlContextOptions[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used", OFFSET(protocol_whitelist),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"protocol_blacklist", "List of protocols that are not allowed to be used", OFFSET(protocol_blacklist),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"rw_timeout", "Timeout for IO operations (in microseconds)", OFFSET(rw_timeout), AV_OPT_TYPE_INT64,
     {.i64 = 0}, 0, static_cast<double>(INT64_MAX), AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM,
     nullptr},
    {"log_handle", "log handle", OFFSET(log_handle), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0,
     static_cast<double>(UINT64_MAX), D | E, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET
#undef E
#undef D

// Filled by position, so the order must follow libavutil's AVClass declaration. The two zeros
// after the version say that the context has no log-level offset field and no parent log context
// field.
const YQNAVClass urlContextClass = {
    {
        "YQNURLContext",
        urlContextName,
        urlContextOptions,
        LIBAVUTIL_VERSION_INT,
        0,
        0,
        AV_CLASS_CATEGORY_NA,
        nullptr,
        nullptr,
        urlContextChildNext,
        urlContextChildClassIterate,
    },
    urlContextLogHandle,
};

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The protocol whose name the URL's scheme names exactly.
const YQNURLProtocol* findProtocol(const char* filename) {
    char scheme[128];
    size_t len = 0;
    while (isSchemeChar(filename[len])) ++len;
    if (filename[len] != ':' && (strncmp(filename, "subfile,", 8) || !strchr(filename + len + 1, ':'))) {
        av_strlcpy(scheme, "file", sizeof(scheme));
    } else {
        // The size argument makes the cut: len + 1 leaves room for len characters and the
        // terminator. A scheme longer than 127 characters is truncated to fit.
        av_strlcpy(scheme, filename, FFMIN(len + 1, sizeof(scheme)));
    }
    char* comma = strchr(scheme, ',');
    if (comma) *comma = '\0';
    char nested[128];
    av_strlcpy(nested, scheme, sizeof(nested));
    char* plus = strchr(nested, '+');
    if (plus) *plus = '\0';

    for (const YQNURLProtocol* up : yqn_url_protocol_list()) {
        if (!strcmp(scheme, up->name)) return up;
        if ((up->flags & YQN_URL_PROTOCOL_FLAG_NESTED_SCHEME) && !strcmp(nested, up->name)) return up;
    }
    return nullptr;
}

// Reads or writes at least `size_min` bytes, retrying try-again answers.
int retryTransfer(YQNURLContext* h, unsigned char* buf, int size, int size_min,
                  int (*transfer)(YQNURLContext* h, unsigned char* buf, int size)) {
    // This many try-again answers are retried at once; after that each retry sleeps 1 ms so that
    // waiting does not spin the CPU.
    int fastRetries = 5;
    int64_t waitSince = 0;
    int len = 0;
    while (len < size_min) {
        // Checked on every pass, including after EINTR, so a caller can break out of a wait even
        // when no timeout is set.
        if (yqn_ff_check_interrupt(&h->interrupt_callback)) return AVERROR_EXIT;
        int ret = transfer(h, buf + len, size - len);
        if (ret == AVERROR(EINTR)) continue;
        // In non-blocking mode the first answer other than EINTR goes straight back, try-again and
        // AVERROR_EOF included, so size_min is not enforced.
        if (h->flags & YQN_URL_NONBLOCK) return ret;
        if (ret == AVERROR(EAGAIN) || ret == AVERROR(EWOULDBLOCK)) {
            ret = 0;
            if (fastRetries) {
                --fastRetries;
            } else {
                // The clock starts at the first slow retry and is cleared by progress, so
                // rw_timeout limits one stall, not the whole transfer. With 2000000 a stall fails
                // with EIO just over two seconds after that retry; with 0 the wait has no time
                // limit.
                if (h->rw_timeout) {
                    if (!waitSince) {
                        waitSince = av_gettime_relative();
                    } else if (av_gettime_relative() > waitSince + h->rw_timeout) {
                        return AVERROR(EIO);
                    }
                }
                av_usleep(1000);
            }
        } else if (ret < 1) {
            // End of stream or a 0 answer returns the bytes gathered so far, possibly fewer than
            // size_min or none. Other errors are returned alone, so bytes already moved are not
            // reported.
            return (ret < 0 && ret != AVERROR_EOF) ? ret : len;
        }
        if (ret) {
            // Progress guarantees at least two immediate retries: 0 left becomes 2, while 4 stays
            // 4.
            fastRetries = FFMAX(fastRetries, 2);
            waitSince = 0;
        }
        len += ret;
    }
    return len;
}

// Gives url_write the function type retryTransfer takes, so reads and writes share one loop.
int writeAdapter(YQNURLContext* h, unsigned char* buf, int size) { return h->prot->url_write(h, buf, size); }

} // namespace

extern "C" {

// On success the caller owns *puc and releases it with yqn_url_close or yqn_url_closep; on every
// failure *puc is null. Nothing is opened yet, so options can still be set before yqn_url_connect.
int yqn_url_alloc(YQNURLContext** puc, const char* filename, int flags, const AVNetIOInterruptCB* int_cb) {
    *puc = nullptr;
    const YQNURLProtocol* up = findProtocol(filename);
    if (!up) {
        if (av_strstart(filename, "https:", nullptr)) {
            YQN_LL(nullptr, AV_LOG_WARNING, UNIT,
                   "https protocol not found, recompile FFmpeg with openssl, gnutls or securetransport enabled.\n");
        }
        return AVERROR_PROTOCOL_NOT_FOUND;
    }
    if ((up->flags & YQN_URL_PROTOCOL_FLAG_NETWORK) && !yqn_network_init()) return AVERROR(EIO);
    if ((flags & YQN_URL_RDONLY) && !up->url_read) {
        YQN_LL(nullptr, AV_LOG_ERROR, UNIT, "Impossible to open the '%s' protocol for reading\n", up->name);
        return AVERROR(EIO);
    }
    if ((flags & YQN_URL_WRONLY) && !up->url_write) {
        YQN_LL(nullptr, AV_LOG_ERROR, UNIT, "Impossible to open the '%s' protocol for writing\n", up->name);
        return AVERROR(EIO);
    }
    const size_t nameLen = strlen(filename);
    // One block holds the context and, right behind it, its copy of the URL, so freeing the
    // context frees filename too.
    YQNURLContext* uc = static_cast<YQNURLContext*>(av_mallocz(sizeof(YQNURLContext) + nameLen + 1));
    if (!uc) return AVERROR(ENOMEM);
    uc->av_class = &urlContextClass.av;
    uc->filename = reinterpret_cast<char*>(&uc[1]);
    memcpy(uc->filename, filename, nameLen + 1);
    uc->prot = up;
    uc->flags = flags;
    uc->is_streamed = 0;
    uc->max_packet_size = 0;
    if (up->priv_data_size) {
        uc->priv_data = av_mallocz(up->priv_data_size);
        if (!uc->priv_data) {
            av_free(uc);
            if (up->flags & YQN_URL_PROTOCOL_FLAG_NETWORK) yqn_network_close();
            return AVERROR(ENOMEM);
        }
        // The class pointer must be in place before av_opt_set_defaults, which finds the option
        // table through the first field of the object.
        if (up->priv_data_class) {
            *static_cast<const AVClass**>(uc->priv_data) = up->priv_data_class;
            av_opt_set_defaults(uc->priv_data);
        }
    }
    // Options embedded in the URL ("name,..."): only a subfile protocol reads
    // them, and none is listed.
    const char* rest = nullptr;
    if (av_strstart(filename, up->name, &rest) && *rest == ',') {
        YQN_LL(uc, AV_LOG_ERROR, UNIT, "Error parsing options string %s\n", rest + 1);
        if (uc->priv_data) {
            if (up->priv_data_class) av_opt_free(uc->priv_data);
            av_freep(&uc->priv_data);
        }
        av_free(uc);
        if (up->flags & YQN_URL_PROTOCOL_FLAG_NETWORK) yqn_network_close();
        return AVERROR(EINVAL);
    }
    // The record is copied, so the caller's struct need not outlive this call, but the opaque
    // pointer inside it must stay valid while the context is used.
    if (int_cb) uc->interrupt_callback = *int_cb;
    *puc = uc;
    return 0;
}

int yqn_url_connect(YQNURLContext* uc, AVDictionary** options) {
    AVDictionary* tmp = nullptr;
    AVDictionaryEntry* e;
    if (!options) options = &tmp;

    // A list given in the options must be the context's own.
    av_assert0(!(e = av_dict_get(*options, "protocol_whitelist", nullptr, 0)) ||
               (uc->protocol_whitelist && !strcmp(uc->protocol_whitelist, e->value)));
    av_assert0(!(e = av_dict_get(*options, "protocol_blacklist", nullptr, 0)) ||
               (uc->protocol_blacklist && !strcmp(uc->protocol_blacklist, e->value)));

    // An unset whitelist allows the protocol here; the default list chosen below is not checked
    // against this protocol's own name.
    if (uc->protocol_whitelist && av_match_name(uc->prot->name, uc->protocol_whitelist) <= 0) {
        YQN_LL(uc, AV_LOG_ERROR, UNIT, "Protocol not on whitelist '%s'!\n", uc->protocol_whitelist);
        return AVERROR(EINVAL);
    }
    if (uc->protocol_blacklist && av_match_name(uc->prot->name, uc->protocol_blacklist) > 0) {
        YQN_LL(uc, AV_LOG_ERROR, UNIT, "Protocol blacklisted '%s'!\n", uc->protocol_blacklist);
        return AVERROR(EINVAL);
    }
    if (!uc->protocol_whitelist && uc->prot->default_whitelist) {
        YQN_LL(uc, AV_LOG_DEBUG, UNIT, "Setting default whitelist '%s'\n", uc->prot->default_whitelist);
        uc->protocol_whitelist = av_strdup(uc->prot->default_whitelist);
        if (!uc->protocol_whitelist) return AVERROR(ENOMEM);
    } else if (!uc->protocol_whitelist) {
        YQN_LL(uc, AV_LOG_DEBUG, UNIT, "No default whitelist set\n");
    }

    // The lists travel in the options so that url_open2 can see them; a null list removes the
    // entry instead. They are taken out again after the open, so the caller does not find them
    // among its leftover options.
    int err = av_dict_set(options, "protocol_whitelist", uc->protocol_whitelist, 0);
    if (err < 0) {
        av_dict_free(&tmp);
        return err;
    }
    err = av_dict_set(options, "protocol_blacklist", uc->protocol_blacklist, 0);
    if (err < 0) {
        av_dict_free(&tmp);
        return err;
    }
    err = uc->prot->url_open2 ? uc->prot->url_open2(uc, uc->filename, uc->flags, options)
                              : uc->prot->url_open(uc, uc->filename, uc->flags);
    av_dict_set(options, "protocol_whitelist", nullptr, 0);
    av_dict_set(options, "protocol_blacklist", nullptr, 0);
    av_dict_free(&tmp);
    // is_connected is still unset here, so yqn_url_closep will not call url_close: a protocol
    // whose open fails must release what it acquired itself.
    if (err) return err;

    uc->is_connected = 1;
    // A writer, or a file, that cannot seek is streamed.
    if (((uc->flags & YQN_URL_WRONLY) || !strcmp(uc->prot->name, "file")) && !uc->is_streamed) {
        // The probe seeks to the start. Readers of protocols other than "file" are not probed and
        // keep the is_streamed value their open left.
        if (!uc->prot->url_seek || uc->prot->url_seek(uc, 0, SEEK_SET) < 0) uc->is_streamed = 1;
    }
    return 0;
}

int yqn_url_open_whitelist(YQNURLContext** puc, const char* filename, int flags, const AVNetIOInterruptCB* int_cb,
                           AVDictionary** options, const char* whitelist, const char* blacklist,
                           YQNURLContext* parent) {
    AVDictionary* tmp = nullptr;
    int ret = yqn_url_alloc(puc, filename, flags, int_cb);
    if (ret < 0) return ret;
    // Copied first so that the caller's options override the parent's. The interrupt callback is
    // not an option and is not inherited; it comes only from int_cb.
    if (parent) av_opt_copy(*puc, parent);
    if (options && (ret = av_opt_set_dict(*puc, options)) < 0) goto fail;
    // av_opt_set_dict removes the entries it recognises, so this call sees what the context did
    // not take, and what remains is passed on to the protocol's open.
    if (options && (*puc)->prot->priv_data_class && (ret = av_opt_set_dict((*puc)->priv_data, options)) < 0) {
        goto fail;
    }
    if (!options) options = &tmp;

    {
        AVDictionaryEntry* e;
        av_assert0(!whitelist || !(e = av_dict_get(*options, "protocol_whitelist", nullptr, 0)) ||
                   !strcmp(whitelist, e->value));
        av_assert0(!blacklist || !(e = av_dict_get(*options, "protocol_blacklist", nullptr, 0)) ||
                   !strcmp(blacklist, e->value));
    }
    // A non-null list is applied last and so overrides one from the parent or the options. A null
    // argument only removes the entry and leaves the context's list as it is.
    if ((ret = av_dict_set(options, "protocol_whitelist", whitelist, 0)) < 0) goto fail;
    if ((ret = av_dict_set(options, "protocol_blacklist", blacklist, 0)) < 0) goto fail;
    if ((ret = av_opt_set_dict(*puc, options)) < 0) goto fail;

    ret = yqn_url_connect(*puc, options);
    if (!ret) {
        av_dict_free(&tmp);
        return 0;
    }
fail:
    // The close result is dropped so that ret keeps the original error. yqn_url_close gets the
    // pointer by value, so *puc has to be cleared separately.
    yqn_url_close(*puc);
    *puc = nullptr;
    av_dict_free(&tmp);
    return ret;
}

// Returns after the first bytes arrive, possibly fewer than size. A blocking read reports end of
// stream as 0.
int yqn_url_read(YQNURLContext* h, unsigned char* buf, int size) {
    if (!(h->flags & YQN_URL_RDONLY)) return AVERROR(EIO);
    return retryTransfer(h, buf, size, 1, h->prot->url_read);
}

// Keeps reading until size bytes are in; a shorter count from a blocking read means the stream
// ended.
int yqn_url_read_complete(YQNURLContext* h, unsigned char* buf, int size) {
    if (!(h->flags & YQN_URL_RDONLY)) return AVERROR(EIO);
    return retryTransfer(h, buf, size, size, h->prot->url_read);
}

int yqn_url_write(YQNURLContext* h, const unsigned char* buf, int size) {
    if (!(h->flags & YQN_URL_WRONLY)) return AVERROR(EIO);
    // A max_packet_size of 0 means no limit; larger writes are refused, not split.
    if (h->max_packet_size && size > h->max_packet_size) return AVERROR(EIO);
    // The write entry never modifies the buffer.
    return retryTransfer(h, const_cast<unsigned char*>(buf), size, size, writeAdapter);
}

int64_t yqn_url_seek(YQNURLContext* h, int64_t pos, int whence) {
    if (!h->prot->url_seek) return AVERROR(ENOSYS);
    return h->prot->url_seek(h, pos, whence & ~YQN_SEEK_FORCE);
}

// The order matters: the protocol closes while its private data and the network are still there,
// and av_opt_free reads the class through the context before that memory goes. A null context
// returns 0, and *hh is null afterwards.
int yqn_url_closep(YQNURLContext** hh) {
    YQNURLContext* h = *hh;
    int ret = 0;
    if (!h) return 0;
    if (h->is_connected && h->prot->url_close) ret = h->prot->url_close(h);
    if (h->prot->flags & YQN_URL_PROTOCOL_FLAG_NETWORK) yqn_network_close();
    if (h->prot->priv_data_size) {
        if (h->prot->priv_data_class) av_opt_free(h->priv_data);
        av_freep(&h->priv_data);
    }
    av_opt_free(h);
    av_freep(hh);
    return ret;
}

int yqn_url_close(YQNURLContext* h) { return yqn_url_closep(&h); }

int yqn_url_accept(YQNURLContext* s, YQNURLContext** c) {
    av_assert0(!*c);
    if (s->prot->url_accept) return s->prot->url_accept(s, c);
    return AVERROR(EBADF);
}

// Marks the context connected once the handshake returns 0, which lets yqn_url_closep call
// url_close. Any nonzero result is passed up and leaves the flag as it was.
int yqn_url_handshake(YQNURLContext* c) {
    if (c->prot->url_handshake) {
        const int ret = c->prot->url_handshake(c);
        if (ret) return ret;
    }
    c->is_connected = 1;
    return 0;
}

int yqn_url_shutdown(YQNURLContext* h, int flags) {
    if (!h || !h->prot || !h->prot->url_shutdown) return AVERROR(ENOSYS);
    return h->prot->url_shutdown(h, flags);
}

int yqn_url_get_file_handle(YQNURLContext* h) {
    if (!h || !h->prot || !h->prot->url_get_file_handle) return -1;
    return h->prot->url_get_file_handle(h);
}

int yqn_url_get_short_seek(YQNURLContext* h) {
    if (!h || !h->prot || !h->prot->url_get_short_seek) return AVERROR(ENOSYS);
    return h->prot->url_get_short_seek(h);
}

// The zeroed extra slot ends the array with null. The caller frees the array, not the protocols it
// points to. A null or empty list filters nothing.
const YQNURLProtocol** yqn_url_get_protocols(const char* whitelist, const char* blacklist) {
    const std::vector<const YQNURLProtocol*> list = yqn_url_protocol_list();
    const YQNURLProtocol** ret =
        static_cast<const YQNURLProtocol**>(av_calloc(list.size() + 1, sizeof(const YQNURLProtocol*)));
    if (!ret) return nullptr;
    size_t count = 0;
    for (const YQNURLProtocol* up : list) {
        if (whitelist && *whitelist && !av_match_name(up->name, whitelist)) continue;
        if (blacklist && *blacklist && av_match_name(up->name, blacklist)) continue;
        ret[count++] = up;
    }
    return ret;
}

// *opaque carries the next index as in urlContextChildClassIterate, but is reset to null at the
// end, so another call starts over.
const char* yqn_avio_enum_protocols(void** opaque, int output) {
    const std::vector<const YQNURLProtocol*> list = yqn_url_protocol_list();
    size_t index = reinterpret_cast<uintptr_t>(*opaque);
    for (; index < list.size(); ++index) {
        const YQNURLProtocol* up = list[index];
        if ((output && up->url_write) || (!output && up->url_read)) {
            *opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(index + 1));
            return up->name;
        }
    }
    *opaque = nullptr;
    return nullptr;
}

const AVClass* yqn_url_context_class(void) { return &urlContextClass.av; }

// A missing record or callback counts as not interrupted; a nonzero answer means stop.
int yqn_ff_check_interrupt(const AVNetIOInterruptCB* cb) {
    if (cb && cb->callback) {
        const int ret = cb->callback(cb->opaque);
        if (ret) return ret;
    }
    return 0;
}

} // extern "C"
