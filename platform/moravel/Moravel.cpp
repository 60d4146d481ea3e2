// The log-upload stand-in: log lines go to one file per process under the
// root folder; an upload copies the files of a time range to "outbox".

#include "platform/moravel/Moravel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// Serves the log interface through one process-wide Wrapper and small builder objects, reached by
// C entry points that this macro keeps visible to dlsym even in a build that hides symbols. The
// builders collect settings, which the Init calls copy into the wrapper. InitVarn then opens the
// log and writes a header from those settings, so both environment calls must come before it to
// show up there. WriteVarn appends to that file, and an upload picks files from the same root
// folder by modification time. One mutex guards the wrapper's fields and the open file.
#define MORAVEL_API __attribute__((visibility("default")))

namespace moravel {
namespace {

// Creates each missing parent in turn. The search starts one past the last slash, so a leading
// slash is skipped: "/a/b" makes "/a", then "/a/b".
bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty()) continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // mkdir also reports EEXIST for a plain file, so only this check proves that the result is a
    // directory.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens a file of ours for writing: made 0600 (an existing one too), never
// through a link in its place. Appends, or starts it empty.
FILE* openPrivate(const std::string& path, bool append) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return nullptr;
    // The mode given to open applies only to a new file and is narrowed by the umask; this sets it
    // in either case.
    fchmod(fd, 0600);
    FILE* f = fdopen(fd, append ? "a" : "w");
    // A failed fdopen leaves the descriptor with us, so it must be closed here.
    if (f == nullptr) close(fd);
    return f;
}

bool copyFile(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return false;
    FILE* out = openPrivate(to, false);
    if (out == nullptr) {
        std::fclose(in);
        return false;
    }
    char buf[8192];
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    // Buffered bytes may reach the file only at fclose, so a full disk can first show up here.
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

class GlobalEnvBuilder : public MoravelGlobalEnvBuilder {
public:
    explicit GlobalEnvBuilder(long long id) : appId(id) {}
    ~GlobalEnvBuilder() override = default;
    MoravelGlobalEnvBuilder* SetHost(const char* v) override { return set(host, v); }
    MoravelGlobalEnvBuilder* SetRootPathName(const char* v) override { return set(root, v); }
    MoravelGlobalEnvBuilder* SetDid(const char* v) override { return set(did, v); }
    MoravelGlobalEnvBuilder* SetUid(const char* v) override { return set(uid, v); }
    MoravelGlobalEnvBuilder* SetAppVersion(const char* v) override { return set(version, v); }
    MoravelGlobalEnvBuilder* SetChannel(const char* v) override { return set(channel, v); }

    long long appId;
    std::string host, root, did, uid, version, channel;

private:
    // Stores null as an empty string and returns the builder so that calls can be chained.
    MoravelGlobalEnvBuilder* set(std::string& field, const char* v) {
        field = v != nullptr ? v : "";
        return this;
    }
};

class EnvBuilder : public MoravelEnvBuilder {
public:
    EnvBuilder(long long id, const char* n) : appId(id), name(n != nullptr ? n : "") {}
    ~EnvBuilder() override = default;
    MoravelEnvBuilder* SetProcessName(const char* v) override {
        process = v != nullptr ? v : "";
        return this;
    }
    MoravelEnvBuilder* SetPid(const char* v) override {
        pid = v != nullptr ? v : "";
        return this;
    }

    long long appId;
    std::string name, process, pid;
};

class Wrapper : public MoravelWrapper {
public:
    void InitGlobalEnv(MoravelGlobalEnvBuilder* builder) override {
        // The cast gives null for a null pointer or a foreign builder, and the call is then
        // ignored.
        auto* b = dynamic_cast<GlobalEnvBuilder*>(builder);
        if (b == nullptr) return;
        std::lock_guard<std::mutex> lock(mMutex);
        // A copy, so the caller may destroy its builder right afterwards.
        mGlobal = *b;
        mHaveGlobal = true;
    }
    void InitInstanceEnv(MoravelEnvBuilder* builder) override {
        auto* b = dynamic_cast<EnvBuilder*>(builder);
        if (b == nullptr) return;
        std::lock_guard<std::mutex> lock(mMutex);
        mInstanceName = b->name;
    }
    void InitVarn(const char* rootPath, const char* process) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Once a log file is open, later calls change nothing; after a failed open, another call
        // may try again.
        if (mFile != nullptr || rootPath == nullptr || *rootPath == '\0') return;
        mRoot = rootPath;
        if (!makeDirs(mRoot)) return;
        std::string name = process != nullptr && *process != '\0' ? process : "process";
        for (char& c : name) {
            // A slash would point into another folder: "a/b" becomes "a_b".
            if (c == '/') c = '_';
        }
        const std::string path =
            mRoot + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr)) + ".varn";
        mFile = openPrivate(path, true);
        if (mFile != nullptr) {
            std::fprintf(mFile, "# app %lld instance %s\n", mHaveGlobal ? mGlobal.appId : 0LL, mInstanceName.c_str());
            std::fflush(mFile);
        }
    }
    void OpenCloudMessage(long) override {}
    void UploadVarnIfCrashed() override {}
    void UploadVarnWithCallback(long from, long to, const char* scene, void* context,
                                UploadCallback callback) override {
        std::vector<std::string> names;
        std::string root;
        {
            // Held only to copy the root and flush pending lines. The scan, the copying and the
            // callback run unlocked, so other threads can go on logging and the callback may call
            // the wrapper again.
            std::lock_guard<std::mutex> lock(mMutex);
            root = mRoot;
            if (mFile != nullptr) std::fflush(mFile);
        }
        if (!root.empty()) {
            if (DIR* dir = opendir(root.c_str())) {
                while (dirent* entry = readdir(dir)) {
                    const std::string name = entry->d_name;
                    // ".varn" has 5 characters, so 6 demands at least one before it.
                    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".varn") != 0) continue;
                    struct stat st {};
                    // lstat does not follow links, so a symbolic link is skipped, as is a folder.
                    if (lstat((root + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                    // Tests the last write, not when the file was begun. With from 100 and to 200,
                    // times 100 to 201 pass.
                    if (st.st_mtime < from || st.st_mtime > to + 1) continue;
                    names.push_back(name);
                }
                closedir(dir);
            }
        }
        int uploaded = 0;
        const char* error = nullptr;
        if (names.empty()) {
            error = "no log files in the time range";
        } else if (!makeDirs(root + "/outbox")) {
            error = "cannot create the outbox";
        } else {
            const std::string prefix = scene != nullptr && *scene != '\0' ? std::string(scene) + "-" : "";
            for (const auto& name : names) {
                // A failed copy does not stop the others. Repeating an upload with the same scene
                // overwrites the earlier copies, as copyFile starts its target empty.
                if (copyFile(root + "/" + name, root + "/outbox/" + prefix + name)) ++uploaded;
            }
            if (uploaded != static_cast<int>(names.size())) error = "a file could not be copied";
        }
        if (callback != nullptr) {
            // The error text is a string literal or null, so it stays valid after the callback
            // returns.
            callback(error == nullptr, static_cast<int>(names.size()), uploaded, error, context);
        }
    }
    void WriteVarn(int level, const char* tag, const char* text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Lines written before InitVarn has opened a file are dropped.
        if (mFile == nullptr) return;
        std::fprintf(mFile, "%ld %d [%s] %s", static_cast<long>(std::time(nullptr)), level,
                     tag != nullptr ? tag : "", text != nullptr ? text : "");
        // Flushing every line hands it to the system at once, so it survives a crash of the
        // process.
        std::fflush(mFile);
    }

private:
    // Private, so code outside the class cannot delete the shared instance.
    ~Wrapper() override = default;

    std::mutex mMutex;
    GlobalEnvBuilder mGlobal{0};
    bool mHaveGlobal = false;
    std::string mInstanceName;
    std::string mRoot;
    FILE* mFile = nullptr;
};

} // namespace

extern "C" {

MORAVEL_API MoravelWrapper* CreateMoravelWrapper() {
    // Created on the first call, with thread-safe initialisation, and never destroyed, so threads
    // still logging during process exit keep a valid object.
    static Wrapper* wrapper = new Wrapper;
    return wrapper;
}

MORAVEL_API MoravelGlobalEnvBuilder* CreateMoravelGlobalEnvBuilder(long long appId) {
    return new GlobalEnvBuilder(appId);
}

MORAVEL_API void DestroyMoravelGlobalEnvBuilder(MoravelGlobalEnvBuilder*& builder) {
    // The interface's destructor is protected, so deletion goes through the concrete type; the
    // pointer must come from the matching create function or be null.
    delete static_cast<GlobalEnvBuilder*>(builder);
    builder = nullptr;
}

MORAVEL_API MoravelEnvBuilder* CreateMoravelEnvBuilder(long long appId, const char* name) {
    return new EnvBuilder(appId, name);
}

MORAVEL_API void DestroyMoravelEnvBuilder(MoravelEnvBuilder*& builder) {
    delete static_cast<EnvBuilder*>(builder);
    builder = nullptr;
}

} // extern "C"

} // namespace moravel
