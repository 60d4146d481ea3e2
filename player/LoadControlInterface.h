#pragma once

// The interface lives in the media core so that the reader stage below player
// control can call it.
#include "core/zvm/LoadControlInterface.h"
