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
    const std::shared_ptr<CameraImage>& image =
        camera == Frame::kFrameCamera ? frame.primaryImage
                                      : frame.cameras.at(size_t(camera)).primaryImage;
    if (!image)
        return;
    // The World's detector and builder, made on the first frame that needs them.
    detectLineSegments(config, *image, world, frame, camera);
}

} // namespace slam
} // namespace bv
