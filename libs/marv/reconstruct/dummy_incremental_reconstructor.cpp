/*
 * Paints each frame's depth in false colours and sends the picture to the hub, keeping no data
 * from one frame to the next.
 */
#include "dummy_incremental_reconstructor.h"

#include <ntk/hub/hub_functions.h>

namespace marv {

DummyIncrementalReconstructor::DummyIncrementalReconstructor()
    : IncrementalReconstructor("Dummy Reconstructor")
{
}

DummyIncrementalReconstructor::~DummyIncrementalReconstructor() = default;

bool DummyIncrementalReconstructor::addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D&)
{
    const cv::Mat& depth = frame.depth();
    const cv::Mat& mask = frame.depthMask();
    // The setTo below needs a mask of the same size as the depth.
    if (depth.empty() || mask.empty() || mask.size() != depth.size())
        return true;
    cv::Mat1f masked;
    // convertTo fills a new matrix, so zeroing pixels in it leaves the frame's own depth
    // untouched.
    depth.convertTo(masked, CV_32F);
    masked.setTo(0.0f, mask == 0);
    const double minDepth = frame.info().minDepth;
    const double maxDepth = frame.info().maxDepth;
    cv::Mat colored;
    m_colorRamp.colorize(masked, colored, &minDepth, &maxDepth);
    ntk::hub::setImage("marvfu", colored);
    return true;
}

} // namespace marv
