// Each external library links and does real work; BoringSSL is the TLS
// library the engine library binds to.
#include <dlfcn.h>
#include <link.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

TEST(Dependencies, JsonCompactRoundTrip) {
    Json::Value root;
    root["name"] = "engine";
    root["sizes"].append(1);
    root["sizes"].append(2);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, root);
    // Json::Value keeps object members sorted by key, and an empty indentation makes the writer
    // put everything on one line without spaces; together they make the exact text predictable.
    EXPECT_EQ(text, R"({"name":"engine","sizes":[1,2]})");

    Json::CharReaderBuilder reader;
    Json::Value parsed;
    std::string errors;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(reader, in, &parsed, &errors)) << errors;
    EXPECT_EQ(parsed, root);

    std::istringstream bad("{\"name\":");
    EXPECT_FALSE(Json::parseFromStream(reader, bad, &parsed, &errors));
}

TEST(Dependencies, ZlibRoundTripAndCrc) {
    const std::string input(4096, 'z');
    // compressBound gives the worst-case size, so the output buffer cannot be too small.
    // packedSize goes in as the capacity and comes back as the length written, which uncompress
    // then needs.
    uLongf packedSize = compressBound(input.size());
    std::string packed(packedSize, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
                       reinterpret_cast<const Bytef*>(input.data()), input.size()),
              Z_OK);
    EXPECT_LT(packedSize, input.size());
    std::string output(input.size(), '\0');
    uLongf outSize = output.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&output[0]), &outSize,
                         reinterpret_cast<const Bytef*>(packed.data()), packedSize),
              Z_OK);
    EXPECT_EQ(output, input);
    // 0xCBF43926 is the well-known check value of CRC-32 over these nine digits.
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);
}

TEST(Dependencies, BoringSslContextInProcess) {
#ifndef OPENSSL_IS_BORINGSSL
    // Compiled in only when the headers lack BoringSSL's own macro, so a wrong include path fails
    // the test even if the calls below would link.
    FAIL() << "the TLS headers are not BoringSSL's";
#endif
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    SSL_free(ssl);
    SSL_CTX_free(ctx);

    Dl_info info{};
    // dladdr returns 0 on failure and otherwise finds the shared object that holds the address.
    // The headers alone do not prove which library was linked, hence the comparison of its path
    // with the BoringSSL directory.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&SSL_new), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find(ZV_BORINGSSL_LIBDIR), std::string::npos) << info.dli_fname;
}

// The engine library resolves SSL_new to BoringSSL, and BoringSSL is loaded
// before the system OpenSSL that FFmpeg pulls in.
TEST(Dependencies, EngineLibraryBindsBoringSsl) {
    // RTLD_NOW resolves functions at load time, so a missing one fails here rather than at its
    // first call; RTLD_LOCAL keeps the engine's symbols out of the global scope.
    void* engine = dlopen(ZV_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine, nullptr) << dlerror();
    // A lookup through the handle searches the engine and then its dependencies, so it yields the
    // SSL_new of the first library in that order that defines it.
    void* symbol = dlsym(engine, "SSL_new");
    ASSERT_NE(symbol, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find(ZV_BORINGSSL_LIBDIR), std::string::npos) << info.dli_fname;

    // Exported entry points leave the library; internal functions do not.
    EXPECT_NE(dlsym(engine, "yqbkit_init_logger_wrapper"), nullptr);
    EXPECT_EQ(dlsym(engine, "_ZN3com2xq6yqbkit19log_wrapper_enabledEv"), nullptr);

    struct link_map* map = nullptr;
    // dlinfo gives the engine's own entry in the loader's list, so the walk first goes back to the
    // head. The list is in load order, and the index counted along it therefore tells which
    // library came first.
    ASSERT_EQ(dlinfo(engine, RTLD_DI_LINKMAP, &map), 0);
    while (map->l_prev) map = map->l_prev;
    int index = 0, boringssl = -1, openssl = -1;
    for (; map; map = map->l_next, ++index) {
        const std::string name = map->l_name ? map->l_name : "";
        if (boringssl < 0 && name.find(std::string(ZV_BORINGSSL_LIBDIR) + "/libssl.so") != std::string::npos)
            boringssl = index;
        // Only the first match counts. OpenSSL may be absent, which leaves -1 and skips the
        // comparison of order; BoringSSL must be there.
        if (openssl < 0 && name.find("libssl.so.3") != std::string::npos) openssl = index;
    }
    ASSERT_GE(boringssl, 0);
    if (openssl >= 0) {
        EXPECT_LT(boringssl, openssl);
    }
    dlclose(engine);
}

TEST(Dependencies, OpenAlNullDevice) {
    // Must come before the first OpenAL call, because OpenAL Soft reads the variable when it sets
    // itself up. The null backend lets the test run on a machine without sound hardware.
    setenv("ALSOFT_DRIVERS", "null", 1);
    ALCdevice* device = alcOpenDevice(nullptr);
    ASSERT_NE(device, nullptr);
    ALCcontext* context = alcCreateContext(device, nullptr);
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(alcMakeContextCurrent(context));
    ALuint source = 0;
    alGenSources(1, &source);
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    EXPECT_NE(source, 0u);
    alDeleteSources(1, &source);
    // The order matters: a context should not be current when it is destroyed, and a device does
    // not close while it still has a context.
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}

// The ffmpeg command makes test media; libavformat reads it back.
TEST(Dependencies, FfmpegCommandMediaOpensInLibavformat) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zv-deps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "tone.wav").string();
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi "
                                "-i sine=frequency=440:sample_rate=8000:duration=0.5 -c:a pcm_s16le '" +
                                file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    ASSERT_EQ(format->nb_streams, 1u);
    const AVCodecParameters* par = format->streams[0]->codecpar;
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(par->sample_rate, 8000);
    EXPECT_NE(avcodec_find_decoder(par->codec_id), nullptr);
    avformat_close_input(&format);
    std::filesystem::remove_all(dir);
}

} // namespace

// A host reaches the pixel buffers it receives through the library's
// exported calls; the stand-in's internal helpers stay hidden.
TEST(Dependencies, EngineLibraryExportsThePixelBufferCalls) {
    void* engine = dlopen(ZV_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine, nullptr) << dlerror();
    using Create = int (*)(int, int, uint32_t, void**);
    using Retain = void* (*)(void*);
    using Release = void (*)(void*);
    using Count = int (*)(const void*);
    // The aliases must agree with the mangled names, where `iij` and `PP` stand for two ints, an
    // unsigned int and a pointer to a pointer. These names do not carry the return type, so dlsym
    // would still find a function whose return type had changed.
    auto create = reinterpret_cast<Create>(
        dlsym(engine, "_ZN10zvplatform9corevideo17PixelBufferCreateEiijPPNS0_11PixelBufferE"));
    auto retain = reinterpret_cast<Retain>(
        dlsym(engine, "_ZN10zvplatform9corevideo17PixelBufferRetainEPNS0_11PixelBufferE"));
    auto release = reinterpret_cast<Release>(
        dlsym(engine, "_ZN10zvplatform9corevideo18PixelBufferReleaseEPNS0_11PixelBufferE"));
    auto count = reinterpret_cast<Count>(
        dlsym(engine, "_ZN10zvplatform9corevideo25PixelBufferGetRetainCountEPKNS0_11PixelBufferE"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(retain, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_NE(dlsym(engine, "_ZN10zvplatform9corevideo32PixelBufferGetBaseAddressOfPlaneEPKNS0_11PixelBufferEm"),
              nullptr);
    // What a host reads of a delivered frame beyond its planes: lock state,
    // format support, colour attachments.
    for (const char* name : {"_ZN10zvplatform9corevideo19PixelBufferIsLockedEPKNS0_11PixelBufferE",
                             "_ZN10zvplatform9corevideo28PixelBufferFormatIsSupportedEj",
                             "_ZN10zvplatform9corevideo24PixelBufferGetAttachmentB5cxx11EPKNS0_11PixelBufferEPKc",
                             "_ZN10zvplatform9corevideo24PixelBufferSetAttachmentEPNS0_11PixelBufferEPKcS4_",
                             "_ZN10zvplatform9corevideo31PixelBufferRemoveAllAttachmentsEPNS0_11PixelBufferE"}) {
        // The B5cxx11 part of the GetAttachment name is the tag for functions that return
        // libstdc++'s newer std::string, so a build with the older string ABI would export another
        // name.
        EXPECT_NE(dlsym(engine, name), nullptr) << name;
    }
    // The test controls stay inside.
    EXPECT_EQ(dlsym(engine, "_ZN10zvplatform9corevideo6detail19failNextAllocationsEi"), nullptr);

    void* pb = nullptr;
    ASSERT_EQ(create(16, 16, 0x34323066 /* "420f" */, &pb), 0);
    // Create hands over one reference and retain adds a second on the same object, so the count is
    // 2 and two releases are needed to balance it.
    EXPECT_EQ(retain(pb), pb);
    EXPECT_EQ(count(pb), 2);
    release(pb);
    release(pb);
    // Comes last, since the function pointers lead into the library and may dangle once it is
    // unloaded.
    dlclose(engine);
}

// The engine hands a host the player client, its listener base and the
// loader's protocol entry; the client's notification wrapper stays inside.
TEST(Dependencies, EngineLibraryExportsThePlayerClient) {
    void* engine = dlopen(ZV_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine, nullptr) << dlerror();
    // C1 and D1 are the constructor and destructor for complete objects. D2 is the destructor a
    // derived class calls for its base, and _ZTI is the type information it refers to, so a host
    // needs both to derive its own listener.
    const char* const exported[] = {
        "_ZN6ondrix6player14DADuvudaClientC1Ev",
        "_ZN6ondrix6player14DADuvudaClientD1Ev",
        "_ZN6ondrix6player14DADuvudaClient4playEv",
        "_ZN6ondrix6player14DADuvudaClient14getStringValueEi",
        "_ZN6ondrix6player16DADuvudaListenerD2Ev",
        "_ZTIN6ondrix6player16DADuvudaListenerE",
    };
    for (const char* name : exported) EXPECT_NE(dlsym(engine, name), nullptr) << name;
    EXPECT_EQ(dlsym(engine, "_ZN3com2xq3zvm6player12ShellWrapper6detachEv"), nullptr);
    EXPECT_EQ(dlsym(engine, "_ZN6ondrix6player12ClientOpaque14getAudioDeviceEi"), nullptr);

    using Register = int (*)(void*);
    auto reg = reinterpret_cast<Register>(dlsym(engine, "zvmp_register_mdl_protocol"));
    ASSERT_NE(reg, nullptr);
    // A table of version 9 with eleven null functions must be refused with -1. On a 64-bit target
    // the pointers begin at offset 8, after the padding that follows the 32-bit version.
    struct {
        int32_t version;
        void* functions[11];
    } incomplete{9, {}};
    EXPECT_EQ(reg(&incomplete), -1);
    using GetTable = void* (*)();
    auto getTable = reinterpret_cast<GetTable>(dlsym(engine, "mdl_getProtocolHandle"));
    ASSERT_NE(getTable, nullptr);
    EXPECT_EQ(reg(getTable()), 0) << "the loader's own table";
    EXPECT_NE(dlsym(engine, "createMdlHandle"), nullptr);
    EXPECT_NE(dlsym(engine, "mdlStart"), nullptr);
    dlclose(engine);
}

// The engine's host surface leaves the library: the engine class, its
// listener, the log sink, the log-upload settings and the event upload;
// its implementation stays inside.
TEST(Dependencies, EngineLibraryExportsTheEngine) {
    void* engine = dlopen(ZV_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine, nullptr) << dlerror();
    const char* const exported[] = {
        "_ZN6ondrix13zvvideoengine13ZVVideoEngineC1Ev",
        "_ZN6ondrix13zvvideoengine13ZVVideoEngineD1Ev",
        "_ZN6ondrix13zvvideoengine13ZVVideoEngine7prepareEv",
        "_ZN6ondrix13zvvideoengine13ZVVideoEngine10setAppInfoERNS0_20ZVVideoEngineAppInfoE",
        "_ZTIN6ondrix13zvvideoengine22IZVVideoEngineListenerE",
        "ondrixEngineLog",
        "setEngineLogCallback",
        "varnStoragePath",
        "processName",
        "ondrixengine_moravel_host",
        "ondrixengine_tallyr_server_url",
        "_ZN6ondrix13zvvideoengine25ZVVideoEventUploadManager11getInstanceEv",
        "_ZN6ondrix13zvvideoengine25ZVVideoEventUploadManager11setUploaderEPNS0_21IZVVideoEventUploaderE",
        "_ZN6ondrix13zvvideoengine25ZVVideoEventUploadManager17setUploadByEngineEb",
        "_ZTIN6ondrix13zvvideoengine21IZVVideoEventUploaderE",
        "_ZN6ondrix13zvvideoengine14EVENT_TYPE_NETE",
    };
    // The list mixes functions, type information and variables; dlsym gives an address for each
    // kind, and EXPECT lets the loop report every missing name instead of stopping at the first.
    for (const char* name : exported) EXPECT_NE(dlsym(engine, name), nullptr) << name;
    EXPECT_EQ(dlsym(engine, "_ZN6ondrix13zvvideoengine19ZVVideoEngineOpaque7prepareEv"), nullptr);
    EXPECT_EQ(dlsym(engine, "_ZN6ondrix13zvvideoengine18ZVVideoEventLogger4stopEi"), nullptr);
    // For a variable dlsym returns the address of the variable itself, here a const char*, so one
    // more dereference is needed to reach the text.
    auto* url = static_cast<const char* const*>(dlsym(engine, "ondrixengine_tallyr_server_url"));
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(*url, "");
    auto* name = static_cast<const char* const*>(dlsym(engine, "processName"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(*name, "com.xq.zvm.zvvideoengine");
    dlclose(engine);
}
