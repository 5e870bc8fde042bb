#pragma once

// The interface of the place recognisers: objects that learn where frames were seen while
// tracking goes well and, once the tracker is lost, estimate where the current frame was taken.
// The keyframe index and the forest relocaliser implement it (relocalisation, above this
// module), and so does the passive recogniser beside it, which learns nothing and answers every
// query empty. A recogniser is serialisable so that it can be saved with a scene and read back.
//
// Threads: the owner (a tracking back end) calls every operation from its own thread.

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"
#include "base/serialization/Serializable.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class CameraImage;
class DepthImage;

namespace KV {
struct SynchronizedFrameSet;
}

namespace bv {

class MeshRendererVboGLES2;
class MultiCameraColorFrame;
class Tracker;

// The outcome of one relocalisation query: the estimated camera pose with the sensor it belongs
// to, the two poses derived from the depth image's extrinsics (the fields of a tracker's
// referenced pose: pose, frame id, frame transforms 1 and 2), the image time and the key of the
// keyframe that won. A sensor code of −1 or a NaN camera pose means no result.
struct RelocalizerResult {
    static constexpr int32_t kNoSensor = -1;
    static constexpr int64_t kNoKey = -1;

    Pose3f cameraPose;                      // camera to world; NaN when unset
    int32_t sensorCode = kNoSensor;
    std::array<Pose3f, 2> extrinsicPoses{}; // NaN when unset
    double timestamp = 0.0; // seconds
    int64_t key = kNoKey;

    // The empty answer: NaN poses, zero time, sensor code and key −1.
    static RelocalizerResult empty() { return RelocalizerResult(); }
    // A usable pose: a sensor code other than −1 and a camera pose without NaN.
    bool isValid() const { return sensorCode != kNoSensor && !cameraPose.hasNaN(); }
};

class PlaceRecognizer : public Serializable
{
public:
    ~PlaceRecognizer() override = default;

    // serialize, deserialize and serializedSize come from Serializable.

    // The recogniser's file (a scene's "relocalizer.dat"): exactly the bytes serialize() writes,
    // nothing before or after them.
    //
    // Largest file either side takes: 1 GiB, some 30 million stored descriptors, far above what
    // a scan makes. A larger file is refused before its bytes are read.
    static constexpr uint64_t kMaxFileBytes = uint64_t(1) << 30;

    // Writes the file at path, creating or replacing it. False when serialisation fails, gives
    // more than kMaxFileBytes, the file cannot be opened, or its bytes do not all reach the disk
    // (a failed write, flush or close); a file that failed part-way may be left truncated and
    // must not be trusted.
    bool saveToFile(const std::string& path) const;
    // Reads the whole file and deserialises it from offset 0. False when the file cannot be
    // opened or read, holds more than kMaxFileBytes, or deserialisation consumes no byte; the
    // recogniser's own deserialize decides what a refused file leaves behind.
    bool loadFromFile(const std::string& path);

    // Forgets everything learnt.
    virtual void reset() = 0;
    // Hands the newest finished relocalisation to a lost tracker; true when the tracker was given
    // a pose. Default: nothing (false).
    virtual bool applyLatestResult(Tracker& tracker);
    // The per-frame entry point, after tracking: collects a keyframe or starts a relocalisation.
    // gravity: the gravity direction in the camera frame (all NaN when unknown); wait: return only
    // once the work it started has run. Default: nothing.
    virtual void processFrameSet(Tracker& tracker, const KV::SynchronizedFrameSet& frames,
                                 BVVector3<float> gravity, bool wait);
    // Attaches a renderer that shares the scene renderer's GL objects (for dense checks against
    // the map). Null is ignored.
    virtual void setRenderContext(MeshRendererVboGLES2* sceneRenderer) = 0;
    virtual bool hasKeyframes() const { return false; }
    virtual bool collectsKeyframes() const { return false; }
    // Time (seconds) and duration (milliseconds) of the last keyframe insertion and of the last
    // query; false (both NaN) when there was none. Defaults: false, the outputs left alone.
    virtual bool lastInsertionTiming(double& timestamp, double& durationMs) const;
    virtual bool lastQueryTiming(double& timestamp, double& durationMs) const;
    // A synchronous query: depth in millimetres registered to the grey image's camera, the grey
    // image, the colour frame, gravity as above and an optional debug image. The three shared
    // images are the query's to drop. Default: the empty result.
    virtual RelocalizerResult relocalize(const DepthImage& depth, std::shared_ptr<CameraImage> grey,
                                         std::shared_ptr<MultiCameraColorFrame> colour, BVVector3<float> gravity,
                                         std::shared_ptr<CameraImage> debugImage);
};

} // namespace bv
