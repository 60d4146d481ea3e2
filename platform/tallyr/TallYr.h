#pragma once

// The analytics library's interface: a shared object of its own that the
// engine loads at run time (dlopen) and reaches through these unmangled
// entry points. Results: 0 on success, -1 otherwise.
//
// This stand-in writes each event as one line ("name<TAB>json") to the file
// "events.log" under its database directory and, when the engine's
// ondrixengine_tallyr_server_url names an http:// address, also POSTs the
// event's JSON there with the header "X-TallYr-Event: <name>".

extern "C" {
int TallYr_setLogEnabled(int enabled);
int TallYr_setDeviceId(long long deviceId);
int TallYr_setDbDir(const char* dir);
int TallYr_init(const char* appId, const char* region);
int TallYr_addCustomHeader(const char* name, const char* value);
int TallYr_launch(void);
int TallYr_onEvent(const char* name, const char* json);
int TallYr_terminate(void);
}

namespace tallyr {

using SetLogEnabledFn = int (*)(int);
using SetDeviceIdFn = int (*)(long long);
using SetDbDirFn = int (*)(const char*);
using InitFn = int (*)(const char*, const char*);
using AddCustomHeaderFn = int (*)(const char*, const char*);
using LaunchFn = int (*)();
using OnEventFn = int (*)(const char*, const char*);
using TerminateFn = int (*)();

} // namespace tallyr
