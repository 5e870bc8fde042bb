#pragma once

// What a capture session knows of its sensor: KV::CaptureSessionSensorInfo, declared with the
// session's samples.

#include <KV/CaptureSessionSample.h>
