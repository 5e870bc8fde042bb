/*
 * Takes frame vectors off the block's event queue, processes their frames in place and broadcasts
 * the same vector. The loop in run calls processFrame, which asks processorFor for the processor
 * of the frame's grabber type, built on first use. parameterUpdated empties the processor map they
 * share under m_blockMutex, so new settings take effect by rebuilding.
 */
#include "rgbd_processor_block.h"

#include <marv/scan/scan_payloads.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <exception>

namespace marv {

namespace {

const char* const kProcessorFlags = "processor_flags";
const char* const kMinDepth = "min_depth";
const char* const kMaxDepth = "max_depth";

} // namespace

RGBDProcessorBlock::RGBDProcessorBlock(const QString& name, ntk::ParameterSet* parameters)
    : ScannerBlock(name, parameters)
{
}

RGBDProcessorBlock::~RGBDProcessorBlock()
{
    // The block's thread uses m_processors through run, so it must have ended before the members
    // are destroyed.
    stopAndWait();
}

void RGBDProcessorBlock::parameterUpdated(const QString& name, const QVariant&)
{
    if (name != kMinDepth && name != kMaxDepth && name != kProcessorFlags)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    m_processors.clear();
}

ntk::RGBDProcessor* RGBDProcessorBlock::processorFor(const std::string& grabberType)
{
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    std::unique_ptr<ntk::RGBDProcessor>& slot = m_processors[grabberType];
    if (slot)
        return slot.get();
    ntk::RGBDProcessorParams params;
    params.grabberType = grabberType;
    slot = ntk::createRGBDProcessor(params);
    slot->setProcessorFlags(slot->processorFlags() | getParameter(kProcessorFlags, 0).toInt());
    // A min_depth of 0 becomes 0.00001 here; without the parameter the processor keeps its own
    // minimum.
    if (hasParameter(kMinDepth))
        slot->setMinDepth(std::max(getParameter(kMinDepth).toFloat(), kMinDepthFloor));
    if (hasParameter(kMaxDepth))
        slot->setMaxDepth(getParameter(kMaxDepth).toFloat());
    return slot.get();
}

int RGBDProcessorBlock::numProcessors()
{
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    return int(m_processors.size());
}

void RGBDProcessorBlock::processFrame(ntk::RGBDImage& frame)
{
    // Held for the whole frame so that parameterUpdated cannot delete the processor in use.
    // processorFor locks it again, which needs the recursive mutex.
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    try {
        processorFor(frame.info().grabberType)->processImage(frame);
    } catch (const std::exception& error) {
        ntk_log_warning("Could not process frame %s: %s", frame.frameName().c_str(), error.what());
    }
}

void RGBDProcessorBlock::run()
{
    setStopRequested(false);
    while (!stopRequested()) {
        const ntk::Event event = waitForNewEvent(kEventWaitMsecs);
        if (event.isNull())
            continue;
        const auto vector = ntk::dynamicPtrCast<FrameVector>(event.data);
        if (!vector)
            continue;
        for (const ntk::Ptr<ntk::RGBDImage>& frame : vector->frames)
            if (frame)
                processFrame(*frame);
        // Sent on even when a frame failed, so one bad frame does not cost the whole vector.
        broadcastEvent(vector);
        tick();
    }
}

} // namespace marv
