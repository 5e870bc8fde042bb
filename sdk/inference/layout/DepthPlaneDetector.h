#pragma once

// The plane detector of the latest depth frame: it segments the frame's points into planar
// regions, cleans the label mask, keeps the regions that cover more than a tenth of the image and
// turns each into a world plane with a four-corner outline. A region whose normal lies within
// 15° of the world's reference direction takes that direction as its normal, through the centre
// of the region's points. Floor and wall requests give nothing.

#include "inference/layout/PlaneDetector.h"

#include "base/geometry/Pose3.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DepthImageMetadata.h"
#include "tracking/planes/PlaneSegmenter.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

class CameraImage;

namespace bv {
namespace layout {

class DepthPlaneDetector : public PlaneDetector
{
public:
    // A region is large when it covers more than this fraction of the image.
    static constexpr double kLargeRegionFraction = 0.1;
    // A box row or column needs this many pixels of the region.
    static constexpr int32_t kMinBoxLinePixels = 16;
    // Largest angle (degrees) between a region's normal and the reference direction that snaps it.
    static constexpr double kSnapAngleDegrees = 15.0;
    // Passes of the cross dilation and erosion that clean the label mask.
    static constexpr int kCleaningPasses = 2;
    // Labels are shown as label × kDebugLabelStep in the debug masks.
    static constexpr int kDebugLabelStep = 30;
    // The debug masks are logged above this visual-logger level.
    static constexpr int kDebugLevel = 1;

    struct Settings {
        // The region segmentation's record, built on the first depth-region request.
        std::shared_ptr<const PlaneSegmenterConfig> segmentation;
    };

    class Snapshot : public PlaneDetector::Snapshot
    {
    public:
        std::shared_ptr<const PlaneSegmenterConfig> segmentation;
        PointImage points;                     // camera coordinates, metres; NaN x: no depth
        Pose3f cameraPose = Pose3f::identity(); // world from camera
        KV::Intrinsics intrinsics;
        DepthImageMetadata metadata;
        // World coordinates; NaN: none.
        std::array<double, 3> referenceDirection{{std::numeric_limits<double>::quiet_NaN(),
                                                  std::numeric_limits<double>::quiet_NaN(),
                                                  std::numeric_limits<double>::quiet_NaN()}};
    };

    DepthPlaneDetector();
    ~DepthPlaneDetector() override;

    // Drops the segmentation record.
    void reset() override;
    // Nothing (null) without a sparse tracker, a live depth frame or a tracked last frame.
    std::shared_ptr<PlaneDetector::Snapshot> prepare(const std::vector<PlaneKind>& kinds,
                                                     Tracker& tracker) override;
    std::vector<DetectedPlane> detect(const std::vector<PlaneKind>& kinds,
                                      const std::shared_ptr<const PlaneDetector::Snapshot>& snapshot) override;

    const Settings& settings() const { return m_settings; }

    // The regions of one snapshot.
    static std::vector<DetectedPlane> detectRegions(const Snapshot& snapshot);
    // The box of a label in a label image: the first and last column (box[0], box[1]) and row
    // (box[2], box[3]) holding at least kMinBoxLinePixels of its pixels. False when a pair is
    // missing or collapses to one line.
    static bool regionBox(const CameraImage& labels, uint8_t label, int32_t box[4]);

private:
    Settings m_settings;
};

} // namespace layout
} // namespace bv
