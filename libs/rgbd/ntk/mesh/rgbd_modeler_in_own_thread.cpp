/*
 * Moves the work of a wrapped modeler to the block's thread. Public calls wrap a frame or a
 * command in a FrameEventData and broadcast it; run receives it and process calls the wrapped
 * modeler. Commands then copy its mesh into m_meshCopy under m_mutex, from which currentMesh
 * refreshes m_mesh for readers.
 */
#include "rgbd_modeler_in_own_thread.h"

#include <ntk/utils/time.h>


namespace ntk {

Ptr<EventData> RGBDModelerInOwnThread::FrameEventData::clone() const
{
    FrameEventData* copy = new FrameEventData(type);
    frame.copyTo(copy->frame);
    copy->pose = pose;
    return Ptr<EventData>(copy);
}

RGBDModelerInOwnThread::RGBDModelerInOwnThread(const QString& name, const Ptr<RGBDModeler>& wrapped)
    : EventProcessingBlockInOwnThread(name), m_wrapped(wrapped)
{
    setObjectName(name);
    addEventListener(this);
    // Commands go out through a second broadcaster so that a waiting command and a waiting frame
    // do not replace each other in the queue.
    m_commandSender.addEventListener(this);
}

RGBDModelerInOwnThread::~RGBDModelerInOwnThread()
{
    // The thread must end first, because run still uses the wrapped modeler and the mutex.
    stopAndWait();
    m_commandSender.removeAllEventListeners();
    removeAllEventListeners();
}

const Mesh& RGBDModelerInOwnThread::currentMesh()
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    if (m_mesh.vertices.size() != m_meshCopy.vertices.size())
        m_mesh = m_meshCopy;
    return m_mesh;
}

bool RGBDModelerInOwnThread::addNewView(const RGBDImage& frame, const Pose3D& depthPose)
{
    StepTimer timer("INOWNTHREAD", 2);
    FrameEventData* item = new FrameEventData(FrameEventData::Frame);
    frame.copyTo(item->frame);
    item->pose = depthPose;
    broadcastEvent(Ptr<EventData>(item));
    return true;
}

void RGBDModelerInOwnThread::queueCommand(FrameEventData::Type type)
{
    m_commandSender.broadcastEvent(Ptr<EventData>(new FrameEventData(type)));
}

void RGBDModelerInOwnThread::process(const FrameEventData& item)
{
    switch (item.type) {
    case FrameEventData::Frame:
        m_wrapped->addNewView(item.frame, item.pose);
        // A frame alone does not publish a mesh: readers see its effect after a later command.
        return;
    case FrameEventData::ComputeMesh:
        m_wrapped->computeMesh();
        break;
    case FrameEventData::ComputeSurfaceMesh:
        m_wrapped->computeSurfaceMesh();
        break;
    case FrameEventData::ColorizeMesh:
        m_wrapped->colorizeMesh();
        break;
    case FrameEventData::Reset:
        m_wrapped->reset();
        break;
    default:
        return;
    }
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    m_wrapped->lock();
    m_meshCopy = m_wrapped->currentMesh();
    m_wrapped->unlock();
}

void RGBDModelerInOwnThread::run()
{
    setStopRequested(false);
    while (!stopRequested()) {
        const Event event = waitForNewEvent(kEventWaitMsecs);
        // An event without data leads back to the loop test, where a stop request is noticed.
        if (!event.data)
            continue;
        const FrameEventData* item = dynamic_cast<const FrameEventData*>(event.data.get());
        if (item)
            process(*item);
        tick();
    }
}

} // namespace ntk
