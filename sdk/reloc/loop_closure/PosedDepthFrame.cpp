#include "reloc/loop_closure/PosedDepthFrame.h"

#include "frames/depth/DepthFrameData.h"

void PosedDepthFrame::releaseDepthPixels()
{
    if (depthFrame && depthFrame->kind)
        depthFrame->clearImages();
}

bool PosedDepthFrame::ensureDepthPixels()
{
    return depthFrame && (depthFrame->millimeterImage.width > 0 || depthFrame->prepareMillimeters());
}

bool PosedDepthFrame::hasDepthPixels() const
{
    return depthFrame && depthFrame->millimeterImage.width > 0;
}
