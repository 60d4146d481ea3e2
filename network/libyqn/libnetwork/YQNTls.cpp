/*
 * Implements the URL layer's "tls" protocol with BoringSSL on top of another URL context, either
 * "tcp" or a proxy. Opening takes a library reference, opens the lower connection, builds an SSL
 * object whose I/O method reads and writes that connection, and runs the handshake. During it,
 * callbacks find the URL context through an ex-data slot to verify the server and to hand new
 * sessions to the host's session store. Parsed CA files and decoded sessions are shared between
 * connections in two locked caches. Closing undoes the layers in order and drops the library
 * reference.
 */
#include "network/libyqn/libnetwork/YQNTls.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/thread.h>
#include <pthread.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libnetwork/YQNNetwork.h"
#include "network/libyqn/libnetwork/YQNTcp.h"
#include "network/libyqn/libutil/YQNLockMgr.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"
#include "core/utils/AVLogger.h"
#include "platform/certverify/CertVerify.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#define UNIT "tls_openssl"

// Private data of one TLS connection. The class pointer must stay first for the AVOption
// functions. The SSL object's I/O method holds a pointer to this struct, so the struct has to
// outlive the SSL object.
typedef struct YQNTLSContext {
    const AVClass* av_class;
    char* ca_file;
    // Non-zero installs the verification callback before the handshake.
    int verify;
    char* cert_file;
    char* key_file;
    // Non-zero takes the server's side of the handshake, which uses neither stored sessions nor a
    // server name.
    int listen;
    // The name given to the verifier and sent as the server name; it is the URL's host unless the
    // verifyhost option sets another.
    char* host;
    // The host taken from the URL. It is the one to connect to and part of the session key,
    // whatever verifyhost says.
    char underlying_host[200];
    // Set when the URL's host is a literal address; no server name is then sent.
    int numerichost;
    int port;
    // The lower connection: "tcp" directly, or "httpproxy" when the environment asks for a proxy.
    YQNURLContext* tcp;
    SSL_CTX* ctx;
    SSL* ssl;
    int session_reuse;
    // Made per connection; it must outlive the I/O object built from it.
    BIO_METHOD* bio_method;
    int max_tls_version;
    int session_timeout;
    int tls_false_start;
    // Starts as the option and is narrowed to what the stored session allows; a rejection by the
    // server clears it.
    int early_data;
    // Read-ahead of the I/O method: TLS asks for a record header and then its
    // body; one larger read of the TCP connection serves several requests.
    uint8_t* read_ahead;
    // Bytes from read_ahead_pos up to read_ahead_len are still to be handed out; when the two are
    // equal the buffer is empty.
    int read_ahead_pos;
    int read_ahead_len;
    // No-delay was set on the TCP socket for the handshake; it is cleared
    // again after the first write.
    int nodelay_until_write;
} YQNTLSContext;

#define YQN_TLS_READ_AHEAD_SIZE (64 * 1024)

namespace {

// The library's reference count, under the transport's global lock.
int gLibraryRefs = 0;
// The ex-data slot of each connection's URL context; -1 while the library is down.
std::atomic<int> gDataIndex{-1};
// Per-lock mutexes for a TLS library that asks for locking callbacks;
// BoringSSL asks for none, so none are made.
pthread_mutex_t* gLocks = nullptr;
int gLockCount = 0;

#define OFFSET(x) offsetof(YQNTLSContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM
#define E AV_OPT_FLAG_ENCODING_PARAM
// ca_file and cafile are two names for one field, so whichever is set last counts. The entry
// without a name ends the table.
const AVOption tlsOptions[] = {
    {"ca_file", "Certificate Authority database file", OFFSET(ca_file), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     D | E, nullptr},
    {"cafile", "Certificate Authority database file", OFFSET(ca_file), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     D | E, nullptr},
    {"tls_verify", "Verify the peer certificate", OFFSET(verify), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 1, D | E, nullptr},
    {"cert_file", "Certificate file", OFFSET(cert_file), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D | E, nullptr},
    {"key_file", "Private key file", OFFSET(key_file), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D | E, nullptr},
    {"listen", "Listen for incoming connections", OFFSET(listen), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, D | E, nullptr},
    {"verifyhost", "Verify against a specific hostname", OFFSET(host), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     D | E, nullptr},
    {"max_tls_version", "highest TLS version: 3 or more allows TLS 1.3", OFFSET(max_tls_version), AV_OPT_TYPE_INT,
     {.i64 = 2}, 2, INT_MAX, D | E, nullptr},
    {"session_reuse", "fetch and store sessions through the session store", OFFSET(session_reuse), AV_OPT_TYPE_INT,
     {.i64 = 0}, 0, 1, D | E, nullptr},
    {"session_timeout", "lifetime of new sessions in seconds", OFFSET(session_timeout), AV_OPT_TYPE_INT,
     {.i64 = 3600}, 0, INT_MAX, D | E, nullptr},
    {"tls_false_start", "enable TLS false start", OFFSET(tls_false_start), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, D | E,
     nullptr},
    {"early_data", "enable TLS 1.3 early data", OFFSET(early_data), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, D | E, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET
#undef D
#undef E

const YQNAVClass tlsClass = {
    {"tls", av_default_item_name, tlsOptions, LIBAVUTIL_VERSION_INT, 0, 0, AV_CLASS_CATEGORY_NA, nullptr, nullptr,
     nullptr, nullptr},
    nullptr,
};

// Bit 0 of mode asks for locking, otherwise the lock is released. The mutexes are of the
// error-checking kind, so locking twice or unlocking from another thread returns an error and
// aborts here instead of hanging.
void yqn_openssl_lock(int mode, int n, const char*, int) {
    if (!gLocks || n < 0 || n >= gLockCount) return;
    if (mode & 1) {
        const int err = pthread_mutex_lock(&gLocks[n]);
        if (err) {
            yqn_av_logx(nullptr, AV_LOG_FATAL, "pthread_mutex_lock failed with error: %s\n", strerror(err));
            abort();
        }
    } else {
        const int err = pthread_mutex_unlock(&gLocks[n]);
        if (err) {
            yqn_av_logx(nullptr, AV_LOG_FATAL, "pthread_mutex_unlock failed with error: %s\n", strerror(err));
            abort();
        }
    }
}

// Takes one reference on the library and sets it up when it is the first. Each success needs one
// yqn_openssl_deinit; a failure takes no reference.
int yqn_openssl_init() {
    yqn_avpriv_lock_avformat();
    if (!gLibraryRefs) {
        SSL_library_init();
        SSL_load_error_strings();
        // Offer locking callbacks; only a library that takes them gets mutexes
        // (BoringSSL keeps its own locks and takes none).
        CRYPTO_set_locking_callback(yqn_openssl_lock);
        if (CRYPTO_get_locking_callback() == yqn_openssl_lock) {
            const int count = CRYPTO_num_locks();
            gLocks = static_cast<pthread_mutex_t*>(av_malloc_array(count, sizeof(pthread_mutex_t)));
            if (!gLocks) {
                // The callback is withdrawn because no mutexes exist for it; the count is still 0,
                // so a later call starts the set-up again.
                CRYPTO_set_locking_callback(nullptr);
                yqn_avpriv_unlock_avformat();
                return AVERROR(ENOMEM);
            }
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
            for (int i = 0; i < count; ++i) pthread_mutex_init(&gLocks[i], &attr);
            pthread_mutexattr_destroy(&attr);
            gLockCount = count;
        }
        // Reserves the slot in which yqn_tls_open stores the URL context for the callbacks.
        gDataIndex.store(SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr));
        YQN_LL(nullptr, AV_LOG_DEBUG, UNIT, "init lock_nums:%d\n", gLockCount);
    }
    ++gLibraryRefs;
    yqn_avpriv_unlock_avformat();
    return 0;
}

void yqn_openssl_deinit() {
    yqn_avpriv_lock_avformat();
    // The test for a positive count keeps an extra call from driving it below zero. The mutexes
    // and the slot go only with the last reference.
    if (gLibraryRefs > 0 && !--gLibraryRefs) {
        YQN_LL(nullptr, AV_LOG_DEBUG, UNIT, "dinit lock_nums:%d\n", gLockCount);
        CRYPTO_set_locking_callback(nullptr);
        for (int i = 0; i < gLockCount; ++i) pthread_mutex_destroy(&gLocks[i]);
        av_freep(&gLocks);
        gLockCount = 0;
        // From here contextOf answers null until the next set-up.
        gDataIndex.store(-1);
    }
    yqn_avpriv_unlock_avformat();
}

// The certificates of CA files, parsed once per file (and again when it
// changes): loading a file per connection costs more than a resumed
// handshake.
class CaStores {
public:
    // A reference to the store of `path`, null when it cannot be read.
    X509_STORE* get(const char* path) {
        // Runs for each connection, since the file's state decides whether the parsed store can
        // still be used.
        struct stat st;
        if (stat(path, &st) != 0) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        // Creates an empty entry for a new path. References into a std::map stay valid when other
        // entries are erased, which the clean-up below depends on.
        Entry& e = entries_[path];
        // Seconds, nanoseconds, size and inode are compared together, so a file replaced by one of
        // equal size, or rewritten within the same second, is normally noticed.
        if (!e.store || e.mtime != st.st_mtim.tv_sec || e.mtimeNs != st.st_mtim.tv_nsec || e.size != st.st_size ||
            e.inode != st.st_ino) {
            X509_STORE* fresh = X509_STORE_new();
            // The new store is filled before the old one is touched: a failed load returns null
            // and leaves the entry as it was, so the next call tries again.
            if (!fresh || X509_STORE_load_locations(fresh, path, nullptr) != 1) {
                X509_STORE_free(fresh);
                ERR_clear_error();
                return nullptr;
            }
            // Sorted once here, before the store is shared: a verification's
            // lookup sorts it under the store's lock otherwise, while the
            // verifier reads the certificates without it.
            sk_X509_OBJECT_sort(X509_STORE_get0_objects(fresh));
            // Drops only the cache's reference; contexts that use the old store hold their own.
            X509_STORE_free(e.store);
            e.store = fresh;
            e.mtime = st.st_mtim.tv_sec;
            e.mtimeNs = st.st_mtim.tv_nsec;
            e.size = st.st_size;
            e.inode = st.st_ino;
            // When a 17th path comes in, the other entries are dropped and the one just loaded
            // stays.
            if (entries_.size() > kMaxFiles) {
                // Files come from the configuration: a handful at most.
                for (auto it = entries_.begin(); it != entries_.end();) {
                    if (it->first != path) {
                        X509_STORE_free(it->second.store);
                        it = entries_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        // One reference stays with the cache and one goes to the caller, taken under the lock so
        // that another thread cannot free the store in between.
        X509_STORE_up_ref(e.store);
        return e.store;
    }

private:
    static constexpr size_t kMaxFiles = 16;
    struct Entry {
        X509_STORE* store = nullptr;
        time_t mtime = 0;
        long mtimeNs = 0;
        off_t size = 0;
        ino_t inode = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

CaStores& caStores() {
    static CaStores* stores = new CaStores; // outlives exit
    return *stores;
}

// Loads the CA file's certificates into the context's store.
bool loadCaFile(SSL_CTX* ctx, const char* path) {
    X509_STORE* store = caStores().get(path);
    if (!store) return false;
    SSL_CTX_set_cert_store(ctx, store); // takes the reference
    return true;
}

// Stored sessions decoded before, by their bytes: a resumed connect would
// otherwise parse the same session (its certificates included) again. The
// store hands out the same bytes until the server issues a new session.
class DecodedSessions {
public:
    // A reference to the session of these bytes, decoded with `decode` when
    // they are new; null when they do not decode.
    template <class Decode>
    SSL_SESSION* get(const uint8_t* data, size_t size, Decode decode) {
        // The whole byte string is the key, so a hit means an identical session. It may hold zero
        // bytes, hence the explicit size.
        std::string key(reinterpret_cast<const char*>(data), size);
        {
            // The lock is released before decoding, so a slow parse does not hold up other
            // connections.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = sessions_.find(key);
            if (it != sessions_.end()) {
                // Each caller gets a reference of its own and frees it; the map keeps the first
                // one.
                SSL_SESSION_up_ref(it->second);
                return it->second;
            }
        }
        SSL_SESSION* session = decode();
        if (!session) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        // The cache is emptied as a whole once it holds 256 sessions. Connections still using one
        // are not affected, because they have their own reference.
        if (sessions_.size() >= kMaxSessions) {
            for (auto& entry : sessions_) SSL_SESSION_free(entry.second);
            sessions_.clear();
        }
        auto inserted = sessions_.emplace(std::move(key), session);
        // decode gave one reference. If the session went into the map, that one is the map's and a
        // second is added for the caller. If another thread stored the same bytes meanwhile,
        // nothing was inserted and the single reference is the caller's.
        if (inserted.second) SSL_SESSION_up_ref(session);
        return session;
    }

private:
    static constexpr size_t kMaxSessions = 256;
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

DecodedSessions& decodedSessions() {
    static DecodedSessions* sessions = new DecodedSessions; // outlives exit
    return *sessions;
}

// Sets no-delay on the connection's socket when it is off, for the
// handshake: the handshake's last flight, and after it the first request,
// would otherwise wait for the peer's (delayed) acknowledgement of the
// flight before them. 1 when it was set here.
int nodelayForHandshake(YQNTLSContext* c) {
    const int fd = c->tcp ? yqn_url_get_file_handle(c->tcp) : -1;
    if (fd < 0) return 0;
    int on = 0;
    socklen_t len = sizeof(on);
    // A socket that already has no-delay on returns 0, so restoreNagle will not later switch off a
    // configured setting.
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0 || on) return 0;
    const int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0 ? 1 : 0;
}

// Gives the socket its configured no-delay setting back (off).
void restoreNagle(YQNTLSContext* c) {
    // Cleared first, so this is done once per handshake whether or not the socket call works.
    c->nodelay_until_write = 0;
    const int fd = c->tcp ? yqn_url_get_file_handle(c->tcp) : -1;
    const int off = 0;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off));
}

// Finds the URL context that yqn_tls_open stored with the SSL object; null when the library is
// down or nothing was stored, so callers have to check.
YQNURLContext* contextOf(const SSL* ssl) {
    const int index = gDataIndex.load();
    return index < 0 ? nullptr : static_cast<YQNURLContext*>(SSL_get_ex_data(ssl, index));
}

// "host:port" of the URL, the key of its sessions.
std::string sessionKey(const YQNTLSContext* c) {
    // The host holds at most 199 characters, so with the colon and the port the key fits 256 bytes
    // uncut. Storing and fetching both build it here, which keeps them in agreement.
    char key[256];
    snprintf(key, sizeof(key), "%s:%d", c->underlying_host, c->port);
    return key;
}

// Returns 0 for a null session as well, so it does not tell whether there is one.
int is_expired(const SSL_SESSION* session) {
    if (!session) return 0;
    // The TLS library stamps sessions from the precise wall clock (as
    // av_gettime reads it); time() reads the coarse clock, which can still
    // show the previous second for a few milliseconds after a session was
    // made and call it "created in the future".
    const long long now = av_gettime() / 1000000;
    const long long created = static_cast<long long>(SSL_SESSION_get_time(session));
    const long long timeout = static_cast<long long>(SSL_SESSION_get_timeout(session));
    YQN_LL(nullptr, AV_LOG_DEBUG, UNIT, "ssl expired nowtime:%lld session create time:%lld sessiontimeout:%lld", now,
           created, timeout);
    // A session made at 1000 with a timeout of 3600 can be used from 1000 to 4599; at 4600 it has
    // expired. A clock set back to 999 also rules it out, as its age is then unknown.
    return now >= created + timeout || now < created;
}

void yqn_print_tls_error(YQNURLContext* h, int ret) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    // Has to come before ERR_clear_error, because SSL_get_error also looks at the thread's error
    // queue.
    const int err = SSL_get_error(c->ssl, ret);
    yqn_av_net_info(h, YQN_NET_INFO_TLS_ERROR, err, nullptr);
    YQN_LL(h, AV_LOG_ERROR, UNIT, "ssl get err:%d \n", err);
    ERR_clear_error();
}

// Hands a new session, as bytes, to the host's store. With TLS 1.3 the server sends sessions after
// the handshake, so this can run inside a later SSL_read and more than once per connection.
int new_session_callback(SSL* ssl, SSL_SESSION* session) {
    YQNURLContext* h = contextOf(ssl);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "new session callback:%p ssl:%p", static_cast<void*>(session),
           static_cast<void*>(ssl));
    if (!session || !h) {
        YQN_LL(h, AV_LOG_WARNING, UNIT, "new session internal:%p h:%p", static_cast<void*>(session),
               static_cast<void*>(h));
        return 0;
    }
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    const std::string key = sessionKey(c);
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (!SSL_SESSION_to_bytes(session, &bytes, &size)) {
        YQN_LL(h, AV_LOG_WARNING, UNIT, "new session internal:%p h:%p to bytes fail:%d", static_cast<void*>(session),
               static_cast<void*>(h), 0);
        return 0;
    }
    int ret = -1;
    const AVNetIOInterruptCB& cb = h->interrupt_callback;
    if (cb.session_callback && cb.session_opaque) {
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "new session call back set");
        // The bytes are freed right after the call, so the store has to copy what it wants to
        // keep.
        ret = cb.session_callback(YQN_TLS_SESSION_STORE, cb.session_opaque, key.c_str(), &bytes, &size);
    }
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "new session for key :%s set ret:%d opaque:%p fun:%p buf:%p len:%d session:%p",
           key.c_str(), ret, cb.session_opaque, reinterpret_cast<void*>(cb.session_callback),
           static_cast<void*>(bytes), static_cast<int>(size), static_cast<void*>(session));
    // SSL_SESSION_to_bytes allocates with the TLS library's allocator, so its own free function is
    // needed here.
    OPENSSL_free(bytes);
    return 0; // the session stays the library's
}

// Called by the TLS library in the middle of the handshake. Without a URL context there is no host
// to check against, so the certificate is refused.
enum ssl_verify_result_t verify_custom_callbak(SSL* ssl, uint8_t* out_alert) {
    YQNURLContext* h = contextOf(ssl);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "try do verify call \n");
    if (!h) {
        YQN_LL(nullptr, AV_LOG_ERROR, UNIT, "verify call fail, URLContext null\n");
        *out_alert = SSL_AD_INTERNAL_ERROR;
        return ssl_verify_invalid;
    }
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    // Only 0 accepts; another value ends the handshake with a bad-certificate alert.
    if (do_yqn_custom_verify_callback(h, ssl, c->host, c->port) == 0) return ssl_verify_ok;
    *out_alert = SSL_AD_BAD_CERTIFICATE;
    return ssl_verify_invalid;
}

// The I/O method over the TCP connection.
int yqn_url_bio_create(BIO* b) {
    // The object counts as ready at once; its data stays null until yqn_tls_open sets the
    // connection's context, which must happen before the first read or write.
    BIO_set_init(b, 1);
    BIO_set_data(b, nullptr);
    return 1;
}

// Nothing is freed here: the TCP connection and the read-ahead buffer belong to the context and go
// in yqn_tls_close.
int yqn_url_bio_destroy(BIO*) { return 1; }

int yqn_url_bio_bread(BIO* b, char* buf, int len) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(BIO_get_data(b));
    if (len <= 0) return 0;
    // The connection is read only when the buffer is used up. If 1400 bytes arrive when TLS asks
    // for a 5-byte header, 1395 stay buffered, and the request for the body is served from them.
    if (c->read_ahead_pos == c->read_ahead_len) {
        if (!c->read_ahead) {
            c->read_ahead = static_cast<uint8_t*>(av_malloc(YQN_TLS_READ_AHEAD_SIZE));
            if (!c->read_ahead) return -1;
        }
        // Both are reset before the read, so a failed read leaves an empty buffer and not old
        // bytes.
        c->read_ahead_pos = c->read_ahead_len = 0;
        // Asks for up to 64 KB but takes what one read delivers, so it does not wait for the
        // buffer to fill.
        const int ret = yqn_url_read(c->tcp, c->read_ahead, YQN_TLS_READ_AHEAD_SIZE);
        if (ret <= 0) {
            // Without a retry flag TLS takes the result as final and does not report that it wants
            // to read again.
            BIO_clear_retry_flags(b);
            // An interruption reads as a closed connection.
            return ret == 0 || ret == AVERROR_EXIT ? 0 : -1;
        }
        c->read_ahead_len = ret;
    }
    // May be less than len; TLS asks again for the rest.
    const int n = FFMIN(len, c->read_ahead_len - c->read_ahead_pos);
    memcpy(buf, c->read_ahead + c->read_ahead_pos, n);
    c->read_ahead_pos += n;
    return n;
}

int yqn_url_bio_bwrite(BIO* b, const char* buf, int len) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(BIO_get_data(b));
    const int ret = yqn_url_write(c->tcp, reinterpret_cast<const unsigned char*>(buf), len);
    // A short count is a valid answer here: TLS keeps the unsent part and calls again.
    if (ret >= 0) return ret;
    BIO_clear_retry_flags(b);
    return ret == AVERROR_EXIT ? 0 : -1;
}

int yqn_url_bio_bputs(BIO* b, const char* str) { return yqn_url_bio_bwrite(b, str, static_cast<int>(strlen(str))); }

// TLS flushes after writing a handshake flight and fails when the flush does, so it has to be
// answered with 1 although nothing is buffered here. Other commands get 0, meaning not supported.
long yqn_url_bio_ctrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_FLUSH) {
        BIO_clear_retry_flags(b);
        return 1;
    }
    return 0;
}

// Fills in settings from the URL's query, then opens the lower connection with the same interrupt
// callback and protocol lists as the parent.
int yqn_tls_open_underlying(YQNTLSContext* c, YQNURLContext* parent, const char* uri, AVDictionary** options) {
    char buf[200], opts[200] = "";
    const char* p = strchr(uri, '?');
    if (p) {
        // The query only fills gaps: a file already set through the options stays. The same holds
        // for the certificate and the key.
        if (!c->ca_file && yqn_av_find_info_tag(buf, sizeof(buf), "cafile", p)) c->ca_file = av_strdup(buf);
        // verify has a default, so its value cannot show whether it was set; the option dictionary
        // is searched for tls_verify instead. A "verify" without a number counts as 1.
        if (!(options && av_dict_get(*options, "tls_verify", nullptr, 0)) &&
            yqn_av_find_info_tag(buf, sizeof(buf), "verify", p)) {
            char* end = nullptr;
            c->verify = static_cast<int>(strtol(buf, &end, 10));
            if (buf == end) c->verify = 1;
        }
        if (!c->cert_file && yqn_av_find_info_tag(buf, sizeof(buf), "cert", p)) c->cert_file = av_strdup(buf);
        if (!c->key_file && yqn_av_find_info_tag(buf, sizeof(buf), "key", p)) c->key_file = av_strdup(buf);
        if (yqn_av_find_info_tag(buf, sizeof(buf), "listen", p)) c->listen = 1;
    }
    if (p) {
        // The query is passed on, so the lower protocol sees its own settings, such as timeout. If
        // the URL has none, listening mode must be added explicitly or the lower connection would
        // try to connect.
        av_strlcpy(opts, p, sizeof(opts));
    } else if (c->listen) {
        av_strlcpy(opts, "?listen=1", sizeof(opts));
    }
    int port = -1;
    yqn_av_url_split(nullptr, 0, nullptr, 0, c->underlying_host, sizeof(c->underlying_host), &port, nullptr, 0, uri);
    c->port = port;
    char url[1024];
    yqn_url_join(url, sizeof(url), "tcp", nullptr, c->underlying_host, port, "%s", opts);

    struct addrinfo hints;
    struct addrinfo* ai = nullptr;
    memset(&hints, 0, sizeof(hints));
    // With this flag getaddrinfo only parses and sends no query, so success means that the host is
    // a literal address.
    hints.ai_flags = AI_NUMERICHOST;
    if (!getaddrinfo(c->underlying_host, nullptr, &hints, &ai)) {
        c->numerichost = 1;
        freeaddrinfo(ai);
    }
    // Needed even for literal addresses, since the verifier is given this name.
    if (!c->host && !(c->host = av_strdup(c->underlying_host))) return AVERROR(ENOMEM);

    const char* proxy = getenv("http_proxy");
    if (proxy && av_strstart(proxy, "http://", nullptr) &&
        !yqn_http_match_no_proxy(getenv("no_proxy"), c->underlying_host)) {
        char proxyHost[200], proxyAuth[200], dest[200];
        int proxyPort = -1;
        yqn_av_url_split(nullptr, 0, proxyAuth, sizeof(proxyAuth), proxyHost, sizeof(proxyHost), &proxyPort, nullptr,
                         0, proxy);
        // The target goes into the path as host:port, and the URL built before is replaced by the
        // proxy's. TLS then runs through that tunnel with the target's name unchanged.
        yqn_url_join(dest, sizeof(dest), nullptr, nullptr, c->underlying_host, port, nullptr);
        yqn_url_join(url, sizeof(url), "httpproxy", proxyAuth, proxyHost, proxyPort, "/%s", dest);
    }
    return yqn_url_open_whitelist(&c->tcp, url, YQN_URL_RDWR, &parent->interrupt_callback, options,
                                  parent->protocol_whitelist, parent->protocol_blacklist, parent);
}

// Also the clean-up of a failed open, so each part is released only if it exists. It drops one
// library reference and must therefore match exactly one successful yqn_tls_init.
int yqn_tls_close(YQNURLContext* h) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    if (c->ssl) {
        // Sends the closing alert through the I/O method, so the lower connection must still be
        // open. It is called once and does not wait for the peer's alert.
        SSL_shutdown(c->ssl);
        SSL_free(c->ssl); // and its I/O object
        c->ssl = nullptr;
    }
    if (c->ctx) {
        SSL_CTX_free(c->ctx);
        c->ctx = nullptr;
    }
    yqn_url_closep(&c->tcp);
    // Only after SSL_free, which destroys the I/O object that uses this method table.
    if (c->bio_method) {
        BIO_meth_free(c->bio_method);
        c->bio_method = nullptr;
    }
    av_freep(&c->read_ahead);
    c->read_ahead_pos = c->read_ahead_len = 0;
    ERR_clear_error();
    yqn_tls_deinit();
    return 0;
}

// Applies a usable stored session to the connection.
void applyStoredSession(YQNURLContext* h, YQNTLSContext* c) {
    const std::string key = sessionKey(c);
    const AVNetIOInterruptCB& cb = h->interrupt_callback;
    if (!cb.session_callback || !cb.session_opaque) return;
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "get session call back set");
    uint8_t* data = nullptr;
    size_t size = 0;
    // The store allocates data and this function releases it with av_free, so the memory has to
    // come from the av_malloc family.
    const int ret = cb.session_callback(YQN_TLS_SESSION_FETCH, cb.session_opaque, key.c_str(), &data, &size);
    SSL_SESSION* session = nullptr;
    if (data && size) {
        // The decoder runs only for bytes not seen before. SSL_SESSION_from_bytes needs a context,
        // so a short-lived one is made and freed again; the session does not depend on it
        // afterwards.
        session = decodedSessions().get(data, size, [&]() -> SSL_SESSION* {
            SSL_CTX* temporary = SSL_CTX_new(TLS_method());
            if (!temporary) {
                YQN_LL(h, AV_LOG_WARNING, UNIT, "get session for key :%s, create ctx fail!", key.c_str());
                return nullptr;
            }
            SSL_SESSION* decoded = SSL_SESSION_from_bytes(data, size, temporary);
            SSL_CTX_free(temporary);
            return decoded;
        });
        // Checked on each use, because a cached session grows old after it was decoded. The free
        // drops only the reference taken here.
        if (session && is_expired(session)) {
            SSL_SESSION_free(session);
            session = nullptr;
            YQN_LL(h, AV_LOG_INFO, UNIT, "session expired can not be used");
        }
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "get session for key :%s set ret:%d opaque:%p fun:%p buf:%p len:%d session:%p",
               key.c_str(), ret, cb.session_opaque, reinterpret_cast<void*>(cb.session_callback),
               static_cast<void*>(data), static_cast<int>(size), static_cast<void*>(session));
    }
    av_free(data);
    ERR_clear_error(); // a corrupt session only means a full handshake
    if (!session) return;
    const int capable = SSL_SESSION_early_data_capable(session);
    yqn_av_net_info(h, YQN_NET_INFO_TLS_SESSION_SET, capable, nullptr);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "session cable:%d enable earlydata:%d", capable, c->early_data);
    // The option and the session must both allow early data: with the option at 1 and a session
    // that is not capable, the field becomes 0 and a normal resumption follows.
    if (c->early_data) {
        c->early_data = capable;
        SSL_set_early_data_enabled(c->ssl, c->early_data);
    }
    // The connection takes its own reference, so the one from the cache is released right after.
    SSL_set_session(c->ssl, session);
    SSL_SESSION_free(session);
}

// Once the library reference is taken, failures go through the fail label, where yqn_tls_close
// releases whatever has been built so far.
int yqn_tls_open(YQNURLContext* h, const char* uri, int, AVDictionary** options) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "start tls open, uri:%s\n", yqn_url_for_log(uri).c_str());
    int ret = yqn_tls_init();
    // Must not go to the fail label: yqn_tls_close would drop a library reference that was not
    // taken.
    if (ret < 0) return ret;
    // Declared before the first goto, as C++ does not allow a jump past an initialisation. start
    // stays 0 until the lower connection is open, so the failure log then shows a cost of 0.
    int64_t start = 0;
    BIO* bio = nullptr;

    if ((ret = yqn_tls_open_underlying(c, h, uri, options)) < 0) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "underlying open error ret:%d", ret);
        goto fail;
    }
    yqn_av_net_info(h, YQN_NET_INFO_TLS_HANDSHAKE_START, 0, nullptr);
    start = av_gettime_relative();
    c->ctx = SSL_CTX_new(c->listen ? TLS_server_method() : TLS_method());
    if (!c->ctx) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "SSL_CTX_new err %s\n", ERR_error_string(ERR_get_error(), nullptr));
        ret = AVERROR(EIO);
        goto fail;
    }
    if (c->session_reuse) {
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "set new session callback");
        // Client caching has to be on for the new-session callback to run; the second flag keeps
        // the library from storing sessions itself, as the host's store does that.
        SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "session timeout is:%d", c->session_timeout);
        // 0 keeps the library's default lifetimes. There are two calls because sessions resumed
        // the TLS 1.3 way have a limit of their own.
        if (c->session_timeout > 0) {
            SSL_CTX_set_timeout(c->ctx, static_cast<uint32_t>(c->session_timeout));
            SSL_CTX_set_session_psk_dhe_timeout(c->ctx, static_cast<uint32_t>(c->session_timeout));
        }
        SSL_CTX_sess_set_new_cb(c->ctx, new_session_callback);
    }
    // Adds reserved values to the hello message, which servers must ignore.
    SSL_CTX_set_grease_enabled(c->ctx, 1);
    // Caps the version: 2 ends at TLS 1.2, 3 or more at TLS 1.3.
    SSL_CTX_set_max_proto_version(c->ctx, c->max_tls_version >= 3 ? TLS1_3_VERSION : TLS1_2_VERSION);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, " max tls version:%d", c->max_tls_version);
    if (c->ca_file && !loadCaFile(c->ctx, c->ca_file)) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "SSL_CTX_load_verify_locations %s\n", ERR_error_string(ERR_get_error(), nullptr));
    }
    if (c->cert_file && !SSL_CTX_use_certificate_chain_file(c->ctx, c->cert_file)) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "Unable to load cert file %s: %s\n", c->cert_file,
               ERR_error_string(ERR_get_error(), nullptr));
        ret = AVERROR(EIO);
        goto fail;
    }
    if (c->key_file && !SSL_CTX_use_PrivateKey_file(c->ctx, c->key_file, SSL_FILETYPE_PEM)) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "Unable to load key file %s: %s\n", c->key_file,
               ERR_error_string(ERR_get_error(), nullptr));
        ret = AVERROR(EIO);
        goto fail;
    }
    if (c->verify) {
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "set verify call back\n");
        // By default a resumed handshake skips the verification callback; this makes it run there
        // too.
        SSL_CTX_set_reverify_on_resume(c->ctx, 1);
        SSL_CTX_set_custom_verify(c->ctx, SSL_VERIFY_PEER, verify_custom_callbak);
    }
    if (c->tls_false_start) {
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "enable false start ctx\n");
        // Lets a TLS 1.2 client send data before the server's last handshake message has arrived,
        // which saves a round trip in a full handshake.
        SSL_CTX_set_mode(c->ctx, SSL_MODE_ENABLE_FALSE_START);
    }
    SSL_CTX_set_early_data_enabled(c->ctx, c->early_data);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "early data flag:%d\n", c->early_data);

    c->ssl = SSL_new(c->ctx);
    if (!c->ssl) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "SSL_new err %s\n", ERR_error_string(ERR_get_error(), nullptr));
        ret = AVERROR(EIO);
        goto fail;
    }
    // Must come before the handshake: the verification and session callbacks find their URL
    // context only through this slot.
    if (!SSL_set_ex_data(c->ssl, gDataIndex.load(), h)) YQN_LL(h, AV_LOG_WARNING, UNIT, "set ex data fail");
    if (c->session_reuse && !c->listen) {
        // The session has to be set before SSL_connect, since the client offers it in its first
        // message.
        applyStoredSession(h, c);
        const int stored = SSL_set_ex_data(c->ssl, gDataIndex.load(), h);
        YQN_LL(h, AV_LOG_DEBUG, UNIT,
               "enable session reuse get session:%p ssldataindex:%d set exdata ret:%d opque:%p fun:%p",
               static_cast<void*>(SSL_get_session(c->ssl)), gDataIndex.load(), stored,
               h->interrupt_callback.session_opaque, reinterpret_cast<void*>(h->interrupt_callback.session_callback));
    }

    c->bio_method = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "urlprotocol bio");
    if (!c->bio_method) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    BIO_meth_set_write(c->bio_method, yqn_url_bio_bwrite);
    BIO_meth_set_read(c->bio_method, yqn_url_bio_bread);
    BIO_meth_set_puts(c->bio_method, yqn_url_bio_bputs);
    BIO_meth_set_ctrl(c->bio_method, yqn_url_bio_ctrl);
    BIO_meth_set_create(c->bio_method, yqn_url_bio_create);
    BIO_meth_set_destroy(c->bio_method, yqn_url_bio_destroy);
    bio = BIO_new(c->bio_method);
    if (!bio) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    // Comes before the object is attached, because the read and write callbacks use this pointer
    // without a check.
    BIO_set_data(bio, c);
    // The SSL object now owns the I/O object, which serves both directions, so it is not freed
    // separately on later failures.
    SSL_set_bio(c->ssl, bio, bio);

    // Errors left from loading files or sessions would otherwise confuse SSL_get_error after the
    // handshake.
    ERR_clear_error();
    if (c->listen) {
        ret = SSL_accept(c->ssl);
    } else {
        // The server name extension may carry only host names, so it is left out for literal
        // addresses.
        if (!c->numerichost) SSL_set_tlsext_host_name(c->ssl, c->host);
        c->nodelay_until_write = nodelayForHandshake(c);
        ret = SSL_connect(c->ssl);
    }
    if (ret == 0) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "Unable to negotiate TLS/SSL session\n");
        ret = AVERROR(EIO);
        goto fail;
    }
    if (ret < 0) {
        yqn_print_tls_error(h, ret);
        ret = AVERROR(EIO);
        goto fail;
    }
    {
        // These constants sit in a block of their own so that the jumps to the fail label do not
        // cross their initialisation.
        const char* version = SSL_get_version(c->ssl);
        const int reused = SSL_session_reused(c->ssl);
        yqn_av_net_info(h, YQN_NET_INFO_TLS_VERSION, 0, version);
        yqn_av_net_info(h, YQN_NET_INFO_TLS_SESSION_REUSED, reused, nullptr);
        yqn_av_net_info(h, YQN_NET_INFO_TLS_HANDSHAKE_END, 0, nullptr);
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "end handshake open success cost time:%lld session reused:%d tls version:%s\n",
               static_cast<long long>(av_gettime_relative() - start), reused, version);
    }
    return 0;

fail:
    YQN_LL(h, AV_LOG_ERROR, UNIT, "tls open fail:%d cost time:%lld", ret,
           static_cast<long long>(start ? av_gettime_relative() - start : 0));
    YQN_LL(h, AV_LOG_ERROR, UNIT, "open fail\n");
    yqn_tls_close(h);
    return ret;
}

// With early data the connect returns before the server has answered, so a rejection shows up only
// in a later read or write. This finishes the handshake on the same connection without early data.
// The data already sent is lost, which is why a successful retry also returns an error code.
int try_reset_early_data(YQNURLContext* h) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    yqn_av_net_info(h, YQN_NET_INFO_TLS_EARLY_DATA_REJECTED, 1, nullptr);
    c->early_data = 0;
    YQN_LL(h, AV_LOG_INFO, UNIT, "try reset for early data reject");
    // Clears the rejected state; until then the SSL object keeps reporting the rejection.
    SSL_reset_early_data_reject(c->ssl);
    yqn_av_net_info(h, YQN_NET_INFO_TLS_HANDSHAKE_START, 0, nullptr);
    const int64_t start = av_gettime_relative();
    ERR_clear_error();
    const int ret = SSL_do_handshake(c->ssl);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "retry ssl connect ret:%d", ret);
    if (ret <= 0) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "reset ssl fail for earlydatareject, ssl err:%d", SSL_get_error(c->ssl, ret));
        ERR_clear_error();
        // The connection cannot be used any more, unlike with the code returned at the end.
        return YQN_ERROR_EARLY_DATA_RESET;
    }
    const char* version = SSL_get_version(c->ssl);
    const int reused = SSL_session_reused(c->ssl);
    yqn_av_net_info(h, YQN_NET_INFO_TLS_HANDSHAKE_END, 0, nullptr);
    yqn_av_net_info(h, YQN_NET_INFO_TLS_VERSION, 1, version);
    yqn_av_net_info(h, YQN_NET_INFO_TLS_SESSION_REUSED, reused, nullptr);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "reset ssl suc end handshake cost time:%lld session reused:%d tls version:%s\n",
           static_cast<long long>(av_gettime_relative() - start), reused, version);
    // The handshake is complete and the connection is usable, but the caller has to send its
    // request again.
    return YQN_ERROR_EARLY_DATA_REJECTED;
}

// The answer of a failed read or write.
int transferFailure(YQNURLContext* h, int ret, const char* what) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    // Asked first, while the error queue still belongs to the failed call. A rejection of early
    // data is not a broken connection and gets its own path.
    if (SSL_get_error(c->ssl, ret) == SSL_ERROR_EARLY_DATA_REJECTED) {
        YQN_LL(h, AV_LOG_INFO, UNIT, "tls %s early data rejected", what);
        return try_reset_early_data(h);
    }
    // The stream has ended, by the peer's closing alert or by the lower connection reporting a
    // close.
    if (ret == 0) {
        ERR_clear_error();
        return AVERROR_EOF;
    }
    yqn_print_tls_error(h, ret);
    return AVERROR(EIO);
}

int yqn_tls_read(YQNURLContext* h, unsigned char* buf, int size) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    // SSL_get_error is reliable only when the thread's error queue was empty before the call, and
    // other connections on this thread share that queue.
    ERR_clear_error();
    // Can return less than size, as one call delivers at most one record's data.
    const int ret = SSL_read(c->ssl, buf, size);
    return ret > 0 ? ret : transferFailure(h, ret, "read");
}

int yqn_tls_write(YQNURLContext* h, const unsigned char* buf, int size) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    ERR_clear_error();
    const int ret = SSL_write(c->ssl, buf, size);
    // Only a write that succeeded gives the setting back; a failed one leaves no-delay on for the
    // next try.
    if (ret > 0 && c->nodelay_until_write) restoreNagle(c);
    return ret > 0 ? ret : transferFailure(h, ret, "write");
}

// The descriptor of the lower connection. Data already in the read-ahead buffer or inside the SSL
// object does not show when this descriptor is polled.
int yqn_tls_get_file_handle(YQNURLContext* h) {
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    return c->tcp ? yqn_url_get_file_handle(c->tcp) : -1;
}

// Uses url_open2 and not url_open, because the open passes the option dictionary on to the lower
// connection.
constexpr YQNURLProtocol makeTlsProtocol() {
    YQNURLProtocol p{};
    p.name = "tls";
    p.url_open2 = yqn_tls_open;
    p.url_read = yqn_tls_read;
    p.url_write = yqn_tls_write;
    p.url_close = yqn_tls_close;
    p.url_get_file_handle = yqn_tls_get_file_handle;
    p.priv_data_size = sizeof(YQNTLSContext);
    p.priv_data_class = &tlsClass.av;
    p.flags = YQN_URL_PROTOCOL_FLAG_NETWORK;
    return p;
}

} // namespace

extern "C" {

const YQNURLProtocol yqn_tls_protocol = makeTlsProtocol();

int yqn_tls_init(void) { return yqn_openssl_init(); }

void yqn_tls_deinit(void) { yqn_openssl_deinit(); }

const char* yqn_tls_get_ip_addr(YQNURLContext* h) {
    if (!h || h->prot != &yqn_tls_protocol || !h->priv_data) return nullptr;
    // The lower context may be a proxy's; yqn_tcp_get_ip_addr checks the protocol and then answers
    // null.
    return yqn_tcp_get_ip_addr(static_cast<YQNTLSContext*>(h->priv_data)->tcp);
}

// The lower context holds its own copies of the log handle and the callback. When the outer ones
// are replaced, these must follow, or waits on the socket would go on using the old callback.
void yqn_tls_reset_interrupt_callback(YQNURLContext* h) {
    if (!h || h->prot != &yqn_tls_protocol || !h->priv_data) return;
    YQNTLSContext* c = static_cast<YQNTLSContext*>(h->priv_data);
    if (!c->tcp) return;
    c->tcp->log_handle = h->log_handle;
    c->tcp->interrupt_callback = h->interrupt_callback;
}

// Registers the function below as the custom verifier; its arguments are the ones that
// verify_custom_callbak hands over during the handshake.
void init_custom_verify(void) { set_yqn_custom_verify_callback(&yqn_internal_custom_verify); }

// Checks the server's certificate with the platform verifier, blocking the handshake meanwhile.
// Returns 0 to accept and 1 to refuse; failing to create the verifier or its parameters refuses as
// well, with an event value of its own.
int yqn_internal_custom_verify(void* context, void* ssl, const char* host, int port) {
    YQNURLContext* h = static_cast<YQNURLContext*>(context);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "custom_verify:start call custom verify ssl:%p host:%s port:%d\n", ssl,
           host ? host : "", port);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "custom_verify:start create verify ptr\n");
    Cronet_CertVerify* verifier = Cronet_CertVerify_Create();
    if (!verifier) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "custom_verify:create verify ptr fail\n");
        yqn_av_net_info(h, YQN_NET_INFO_CERT_VERIFY, YQN_VERIFY_NO_VERIFIER, nullptr);
        return 1;
    }
    Cronet_VerifyParams* params = Cronet_VerifyParams_Create();
    if (!params) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "custom_verify:create verify param ptr fail\n");
        Cronet_CertVerify_Destroy(verifier);
        yqn_av_net_info(h, YQN_NET_INFO_CERT_VERIFY, YQN_VERIFY_NO_PARAMS, nullptr);
        return 1;
    }
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "custom_verify:set host and ssl to param ptr\n");
    // The verifier takes a 16-bit port, so the value is narrowed here.
    Cronet_VerifyParams_port_set(params, static_cast<uint16_t>(port));
    Cronet_VerifyParams_host_set(params, host);
    Cronet_VerifyParams_ssl_set(params, static_cast<SSL*>(ssl));
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "custom_verify: start do verify\n");
    const int result = Cronet_CertVerify_DoVerify(verifier, params);
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "custom_verify: end do verify, result:%d \n", result);
    // Results 0 and 1 both accept, so the extra log line is written only for a refusal. This test
    // has to agree with the return statement.
    if (result != 0 && result != 1) {
        // The engine's own log (not only the network stack's): a host reads
        // which check refused the server.
        const std::string why = zvplatform::certverify::resultText(result);
        av_logger_cprintf(AV_LOG_LEVEL_WARN, "yqn", h, "YQNTls.cpp", __func__, __LINE__,
                          "certificate verification failed for %s:%d: %s (result %d)", host ? host : "", port,
                          why.c_str(), result);
    }
    Cronet_VerifyParams_Destroy(params);
    Cronet_CertVerify_Destroy(verifier);
    // Reports the verifier's own result and not the returned one: a result of 1 is sent as 1
    // although the function returns 0.
    yqn_av_net_info(h, YQN_NET_INFO_CERT_VERIFY, result, nullptr);
    return (result == 0 || result == 1) ? 0 : 1;
}

} // extern "C"
