#pragma once

// The images of several colour cameras taken at the same moment (the stereo pair of a headset,
// for example), each a colour payload with its own metadata, in camera order. The frame converts
// all cameras at once (fisheye to pinhole, stereo rectification) and has a tagged serialised form
// whose per-camera images are encoded and decoded on two small worker pools ("seriaMCC",
// "deserMCC", two threads each, created on first use).
//
// A frame is not locked: it is filled by one thread and shared read-only afterwards.

#include "base/geometry/Pose3.h"
#include "base/serialization/Serializable.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ImageEncodingOptions.h"

#include <KV/Extrinsics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bv {
class ThreadPool;
}

// Where one camera's encoded image lies in a parsed buffer (filled while scanning a form).
struct ColorImageDecodeRecord {
    std::uint64_t cameraOffset = 0; // start of the camera's records
    std::uint64_t imageOffset = 0;  // start of its image payload; 0 when it has none
    std::uint64_t imageLength = 0;
};

namespace bv {

class MultiCameraColorFrame : public Serializable
{
public:
    using Camera = std::shared_ptr<ColorFrameData>;
    // Whether the per-camera images are coded on the worker pools or on the calling thread.
    enum class Coding { Parallel, Sequential };

    // Most cameras a parsed form may declare.
    static constexpr std::int32_t kMaxCameras = 64;

    // No cameras, index 0, identity rectification pose.
    MultiCameraColorFrame();
    ~MultiCameraColorFrame() override;

    void addCamera(const Camera& camera);
    // Before appending, stores rectificationPose · camera pose (as translation and quaternion) in
    // the camera's rectification record when it has one.
    void addCameraWithPose(const Camera& camera);
    // Throw std::out_of_range for an index outside the cameras.
    const Camera& cameraAt(std::int32_t index) const;
    const Camera& currentCameraImage() const { return cameraAt(m_currentIndex); }
    std::int32_t cameraCount() const { return m_cameraCount; }
    std::int32_t currentCameraIndex() const { return m_currentIndex; }
    void setCurrentCameraIndex(std::int32_t index) { m_currentIndex = index; }
    // The raw-from-rectified pose of camera 0 is its inverse.
    const Pose3f& rectificationPose() const { return m_rectificationPose; }
    void setRectificationPose(const Pose3f& pose) { m_rectificationPose = pose; }
    // No cameras afterwards (their payloads released); index and rectification pose stay.
    void removeAllCameras();

    // Replaces target's cameras by deep copies of these; target's current index and rectification
    // pose stay.
    void deepCopyTo(MultiCameraColorFrame& target) const;
    // Clears and fills the given vectors (any may be null) camera by camera.
    void collectCameraGeometry(std::vector<KV::Intrinsics>* pinhole,
                               std::vector<FisheyeIntrinsics>* fisheye,
                               std::vector<KV::Extrinsics>* extrinsics) const;

    // Warps every camera from its fisheye model to a pinhole model (with rectify: the rectified
    // pair of cameras 0 and 1, publishing to the calibration registry when rectificationFlag is
    // set). setPinholeIntrinsics first sets each camera's pinhole model from its fisheye model,
    // focal lengths times focalScale. Nothing happens when camera 0 is already rectified or has
    // no valid fisheye model. With a pool the cameras are warped in parallel. Throws
    // std::out_of_range without cameras.
    void convertFisheyeToPinhole(bool rectify, bool setPinholeIntrinsics, double focalScale,
                                 ThreadPool* pool, bool rectificationFlag, bool warpFlag);
    // Rectifies cameras 0 and 1 to a common distortion-free pinhole pair (publishing to the
    // registry) and warps every camera to its distortion-free model. Nothing happens with fewer
    // than two cameras or when camera 0 is already rectified. Throws std::out_of_range without
    // cameras.
    void rectifyStereo(ThreadPool* pool);

    // Appends record 1 (camera count), record 2 (current index) and each camera's colour payload
    // coded with its options entry (missing entries take the defaults). Returns the buffer's size
    // afterwards; 0 when the current index names no camera (nothing written) or a camera could
    // not be written.
    std::uint64_t serialize(SerializationBuffer& buffer,
                            const std::vector<ImageEncodingOptions>& options,
                            Coding coding = Coding::Parallel) const;
    // Parses a form at offset and appends its cameras; records is resized to the camera count.
    // Returns the offset after the form (and after records skipped behind the last camera), or 0
    // when the form is refused: count missing, negative or more than the bytes can hold, current
    // index outside the cameras, or a camera whose records or image are damaged. A refused form
    // adds no camera.
    std::uint64_t deserialize(const ByteBuffer& source, std::uint64_t offset,
                              std::vector<ColorImageDecodeRecord>& records,
                              Coding coding = Coding::Parallel);

    // The serialisable slots: default options for every camera; deserialize returns the bytes
    // consumed (0 when refused).
    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    std::uint64_t deserialize(const ByteBuffer& source, std::uint64_t offset) override;
    // count × (h·s1 + h·s2)/4 of the current camera, plus 12.
    std::uint64_t serializedSize() const override;

    MultiCameraColorFrame(const MultiCameraColorFrame&) = delete;
    MultiCameraColorFrame& operator=(const MultiCameraColorFrame&) = delete;

private:
    std::uint64_t sizeEstimate() const;
    // Whether camera 0 carries rectified images already.
    bool firstCameraIsRectified() const;
    static void forEachCamera(ThreadPool* pool, std::int32_t count,
                              const std::function<void(std::uint64_t)>& job);

    std::int32_t m_cameraCount = 0;
    std::int32_t m_currentIndex = 0;
    std::vector<Camera> m_cameras;
    Pose3f m_rectificationPose;
};

} // namespace bv
