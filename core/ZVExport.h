#pragma once

// Symbols of the engine library are hidden unless marked here.
#define ZV_EXPORT __attribute__((visibility("default")))
