#pragma once

// The recording writer (exported; declared in the public header) with what its implementation
// and the library's own callers use beside it.

#include "frames/session/CaptureSessionSample.h"
#include "recording/BVRStreamWriter.h"

#include <KV/BVRFileWriter.h>
