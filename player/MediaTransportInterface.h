#pragma once

// The interface lives in the media core so that the codecers below player
// control can call it.
#include "core/zvm/MediaTransportInterface.h"
