/*
 * Wraps a depth frame's millimetre image in a view that borrows its pixels and hands it to the
 * visual logger with the factor to metres.
 */
#include "frames/depth/DepthFrameDisplay.h"

#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"

namespace bv {

void showMillimeterDepth(const std::shared_ptr<DepthFrameData>& frame, const std::string& label,
                         int minimumVerbosity)
{
    constexpr float kMetresPerMillimetre = 0.001f;
    VisualLogger& logger = VisualLogger::instance();
    if (!frame || logger.verbosity() < minimumVerbosity)
        return;
    // Taken as it stands: no conversion is started here, so an image not yet derived is passed on
    // empty.
    const DepthImage& image = frame->millimeterImage;
    VisualImage view;
    view.pixels = image.pixels.data();
    view.width = image.width;
    view.height = image.height;
    view.stride = image.stride;
    // The pixel pointer above borrows the frame's buffer, so the view has to share ownership of
    // the frame.
    view.owner = frame;
    logger.showDepthImage(view, label, kMetresPerMillimetre);
}

} // namespace bv
