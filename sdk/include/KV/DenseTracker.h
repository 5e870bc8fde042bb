#pragma once

// Tracks the camera from synchronised depth and colour frames against the model in a KV::Scene
// (the mesh a KV::DenseMapper on the same scene builds), frame to frame while the scene holds
// no model. Colour wider than 1280 pixels is halved until it is narrower; 640 × 480 depth is
// tracked at 320 × 240. Poses are camera-to-world matrices. Calls come from one thread, on which
// the scene's GL context may be made current.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <memory>
#include <string>

namespace KV {

class Scene;

struct KV_EXPORT DenseTrackerOptions
{
    DenseTrackerOptions();
    DenseTrackerOptions(const DenseTrackerOptions& other);
    DenseTrackerOptions(DenseTrackerOptions&& other) noexcept;
    DenseTrackerOptions& operator=(const DenseTrackerOptions& other);
    DenseTrackerOptions& operator=(DenseTrackerOptions&& other) noexcept;

    // Whether a tracker type is chosen.
    bool isValid() const;

    // The tracker type the client selects (kept; the dense depth tracker is built for every
    // type); −1: not set.
    int trackerType = -1;
};

class KV_EXPORT DenseTracker
{
public:
    struct That;

    DenseTracker(std::shared_ptr<Scene> scene, const DenseTrackerOptions& options);
    // Adopts a private record (tests give one with their own tracker).
    explicit DenseTracker(That* that);
    ~DenseTracker();
    DenseTracker(const DenseTracker&) = delete;
    DenseTracker& operator=(const DenseTracker&) = delete;

    // Tracks one pair of frames. False with errorText set when a frame is not valid or the
    // tracker cannot track yet; false with errorText untouched when tracking itself fails or
    // loses the camera (also for depth neither 320 nor 640 pixels wide).
    bool updateCameraPoseWithSynchronizedDepthAndColorFrame(DepthFrame depthFrame, ColorFrame colorFrame,
                                                            std::string& errorText);
    // The pose tracking starts from, and the pose of the last tracked frame (NaN values while
    // there is none); the bottom row is always 0, 0, 0, 1.
    Matrix4 initialCameraPose() const;
    Matrix4 lastFrameCameraPose() const;
    // The pose tracking starts from after the next reset (upper 3 × 4 part read).
    void setInitialCameraPose(const Matrix4& cameraPose);
    void reset();

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
