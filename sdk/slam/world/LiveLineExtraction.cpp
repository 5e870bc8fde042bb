#include "slam/world/LiveLineExtraction.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameLineSegments.h"
#include "slam/world/World.h"

#include "frames/images/CameraImage.h"

namespace bv {
namespace slam {

namespace live_line_extraction {

// Line extraction modes: 2 extracts on keyframes only, in the keyframe job.
constexpr int32_t kKeyframeLineExtraction = 2;

} // namespace live_line_extraction

bool extractsLiveLines(const SparseConfig& config, int32_t camera)
{
    return config.liveLineExtraction &&
           config.lineExtractionMode < live_line_extraction::kKeyframeLineExtraction &&
           (camera == Frame::kFrameCamera || camera == 0);
}

void extractLiveFrameLines(const SparseConfig& config, World& world, Frame& frame,
                           int32_t camera)
{
    FrameImageData* record =
        camera == Frame::kFrameCamera ? nullptr : &frame.cameras.at(size_t(camera));
    if (!config.lineFeatures() || !world.lineDetector)
        return;
    const std::shared_ptr<CameraImage>& image = record ? record->primaryImage : frame.primaryImage;
    if (!image)
        return;
    const LineDetector detector = lineDetectorOf(world.lineDetector);
    const LineRecordBuilder builder = sideProfileBuilder();
    if (record)
        detectLineSegments(config, *image, detector, builder, *record);
    else
        detectLineSegments(config, *image, detector, builder, frame);
}

} // namespace slam
} // namespace bv
