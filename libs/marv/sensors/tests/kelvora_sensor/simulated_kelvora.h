#pragma once

// What the Kelvora Core end-to-end tests share: whether the shared library offers the live sensor
// source, a factory that discovers only the attached Kelvora sensors, and the simulated sensor
// plugged, booted and streaming VGA depth and the visible mosaic.

// The simulated sensor's headers come first: they use names that Qt's headers define as macros.
#include <kvtest/SimulatedSensor.h>

#include <memory>

namespace cv {
class Mat;
}

namespace kelvoratest {

// Whether a capture session can monitor the live sensor in this build.
bool liveSourceAvailable();

// Only the attached sensors: no Kinect or OpenNI2 runtime is asked while it lives.
struct KelvoraOnlyDiscovery
{
    KelvoraOnlyDiscovery();
};

// A simulated sensor of 640 x 480 frames (the grabber asks for VGA depth and colour), booted, its
// firmware listing the 8-bit mosaic so that the visible stream has a format; null when it does
// not boot. `pyramid`: a pyramid in place of the box (a scene a tracker fixes). Below the real
// sensor's 30 frames per second by default, so that a slow build (the race checker's) keeps up
// with every frame instead of dropping depth and colour apart.
std::unique_ptr<kvtest::SimulatedSensor> bootVgaSensor(bool pyramid = false, double framesPerSecond = 10);

// Checks every `step`-th pixel of `metres` (float depth, metres) that has a depth against the
// scene's true depth, within one disparity step (a sixteenth of a pixel); the pixels compared.
int expectSceneDepth(const cv::Mat& metres, const kvtest::SimulatedSensor& sensor, int step);

} // namespace kelvoratest
