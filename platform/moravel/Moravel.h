#pragma once

// The log-upload library's interface. The library is a shared object of its
// own that the engine loads at run time (dlopen) and reaches through the
// unmangled entry points below; the classes are used only through their
// virtual calls.
//
// This stand-in keeps log lines in files under the root path given to
// InitVarn and "uploads" by copying the files of a time range into the
// "outbox" folder under that root.

namespace moravel {

class MoravelGlobalEnvBuilder {
public:
    virtual MoravelGlobalEnvBuilder* SetHost(const char* host) = 0;
    virtual MoravelGlobalEnvBuilder* SetRootPathName(const char* path) = 0;
    virtual MoravelGlobalEnvBuilder* SetDid(const char* deviceId) = 0;
    virtual MoravelGlobalEnvBuilder* SetUid(const char* userId) = 0;
    virtual MoravelGlobalEnvBuilder* SetAppVersion(const char* version) = 0;
    virtual MoravelGlobalEnvBuilder* SetChannel(const char* channel) = 0;

protected:
    virtual ~MoravelGlobalEnvBuilder() = default;
};

class MoravelEnvBuilder {
public:
    virtual MoravelEnvBuilder* SetProcessName(const char* name) = 0;
    virtual MoravelEnvBuilder* SetPid(const char* pid) = 0;

protected:
    virtual ~MoravelEnvBuilder() = default;
};

// Upload result: success, files found, files uploaded, error text (null on
// success), the caller's context.
using UploadCallback = void (*)(bool success, int fileCount, int uploadedCount, const char* errorMessage,
                                void* context);

class MoravelWrapper {
public:
    virtual void InitGlobalEnv(MoravelGlobalEnvBuilder* builder) = 0;
    virtual void InitInstanceEnv(MoravelEnvBuilder* builder) = 0;
    // Creates the root folder (0700) and opens this process's log file.
    virtual void InitVarn(const char* rootPath, const char* processName) = 0;
    virtual void OpenCloudMessage(long intervalMs) = 0;
    virtual void UploadVarnIfCrashed() = 0;
    // Copies the log files written between from and to (seconds since the
    // epoch) to the outbox and reports through callback before returning.
    virtual void UploadVarnWithCallback(long from, long to, const char* scene, void* context,
                                        UploadCallback callback) = 0;
    // One line at level 0 (none) to 4 (error). Any thread.
    virtual void WriteVarn(int level, const char* tag, const char* text) = 0;

protected:
    virtual ~MoravelWrapper() = default;
};

extern "C" {
// The process-wide wrapper (never freed); null when it cannot be made.
MoravelWrapper* CreateMoravelWrapper();
MoravelGlobalEnvBuilder* CreateMoravelGlobalEnvBuilder(long long appId);
// Frees the builder and nulls the pointer.
void DestroyMoravelGlobalEnvBuilder(MoravelGlobalEnvBuilder*& builder);
MoravelEnvBuilder* CreateMoravelEnvBuilder(long long appId, const char* name);
void DestroyMoravelEnvBuilder(MoravelEnvBuilder*& builder);
}

// The entry points' types, for dlsym.
using CreateMoravelWrapperFn = MoravelWrapper* (*)();
using CreateMoravelGlobalEnvBuilderFn = MoravelGlobalEnvBuilder* (*)(long long);
using DestroyMoravelGlobalEnvBuilderFn = void (*)(MoravelGlobalEnvBuilder*&);
using CreateMoravelEnvBuilderFn = MoravelEnvBuilder* (*)(long long, const char*);
using DestroyMoravelEnvBuilderFn = void (*)(MoravelEnvBuilder*&);

} // namespace moravel
