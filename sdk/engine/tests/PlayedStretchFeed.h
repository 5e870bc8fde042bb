#pragma once

// A played TUM stretch handed to the live back end set by set, with the accelerometer readings the
// recording carries, as the live TUM runs feed it.

#include "PlayedStretch.h"

#include "engine/live/LiveEngineBackend.h"
#include "frames/session/CaptureSessionSample.h"
#include "frames/session/ImuEventValues.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace enginetest {

// Feeds set i of the played stretch: first the stretch's accelerometer readings up to the set's
// colour time (from nextReading on), then the set. The first true pose met starts the back end
// (first is cleared then). Returns the set's record with its true and tracked poses.
inline tumpreset::FrameRecord feedPlayedSet(bv::LiveEngineBackend& backEnd, const kvtest::TumStretch& stretch,
                                            const PlayedFrames& played, size_t i, size_t& nextReading, bool& first)
{
    tumpreset::FrameRecord frame;
    frame.time = played.colour[i]->metadata.timestamp;
    const auto& readings = stretch.accelerometerSamples();
    for (; nextReading < readings.size() && readings[nextReading].time <= frame.time; ++nextReading)
        backEnd.handleAccelerometerEvent(
            KV::makeAccelerometerEvent(kvtest::TumStretch::deviceReading(readings[nextReading])));
    Pose3f truth;
    if (stretch.groundTruthPose(frame.time, truth)) {
        frame.truth = tumpreset::isometryOf(truth);
        frame.hasTruth = true;
        if (first) {
            backEnd.setInitialPose(truth);
            first = false;
        }
    }
    TrackedPose pose;
    frame.posed = backEnd.processRgbdFrame(played.depth[i], played.colour[i], pose) && !pose.pose.hasNaN();
    if (frame.posed)
        frame.estimated = tumpreset::isometryOf(pose.pose);
    return frame;
}

// Both stretches with their ground truth and accelerometer logs, and a renderer on an offscreen
// context, for the live runs over both (the parameter: loop closing on). A case skips when the
// shared data or OpenGL is missing.
class LiveTumStretchesTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth() ||
            !fast.open(kvtest::TumStretch::fastStretchPath()) || !fast.hasGroundTruth() ||
            slow.accelerometerSamples().empty() || fast.accelerometerSamples().empty())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        if (!gl.ready() || !renderer.initialize(gl.context()))
            GTEST_SKIP() << "no OpenGL on this machine";
    }

    kvtest::CalibrationRegistryScope m_calibration; // the fixed device axes
    kvtest::TumStretch slow, fast;
    kvgltest::OffscreenGL gl{16, 16};
    bv::MeshRendererVboGLES2 renderer;
};

} // namespace enginetest
