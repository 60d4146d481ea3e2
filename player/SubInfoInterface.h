#pragma once

// The interface lives in the media core so that the side stages below player
// control can call it.
#include "core/zvm/SubInfoInterface.h"
