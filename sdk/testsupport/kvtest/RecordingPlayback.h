#pragma once

// A recording played the way a user's program sees it: KV::CaptureSession plays the file without
// dropping or looping, and every sample it delivers until the end of file is kept.

#include <KV/CaptureSessionSample.h>

#include <chrono>
#include <string>
#include <vector>

namespace kvtest {

// The samples in the order the session delivered them; empty when the session could not start
// or the end of file did not come within `limit`. Recorded frames keep their recording times:
// the session does not judge them late by the clock.
std::vector<KV::CaptureSessionSample> playRecording(
    const std::string& path, std::chrono::milliseconds limit = std::chrono::minutes(5));

// The samples of one type among them, in order.
std::vector<KV::CaptureSessionSample> samplesOfType(const std::vector<KV::CaptureSessionSample>& samples,
                                                    KV::CaptureSessionSample::Type type);

} // namespace kvtest
