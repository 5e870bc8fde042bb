// Recording of multi-camera colour frames: the writer takes a deep copy on the caller's thread, so
// the queued frame does not depend on the caller's, and serialises it on its writing queue.

#include "base/Log.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "recording/BVRFileWriter.h"

namespace KV {

void BVRFileWriter::writeMultiCameraColorFrame(const MultiCameraColorFrame& frame)
{
    if (!beginCall()) {
        BV_LOG_WARNING("Frame given to an BVRFileWriter thatis not currently writing.");
        return;
    }
    const int waiting = m_stream->imageQueueSize();
    m_multiCameraQueueLoad = float(waiting) / float(kMultiCameraBacklog);
    if (waiting > kMultiCameraBacklog) {
        ++m_droppedMultiCameraFrames;
        BV_LOG_ERROR("[BVRFileWriter] The serializer is not going fast enough, dropping a multi "
                     "camera color frame (image queue size = %d)",
                     waiting);
        endCall();
        return;
    }
    ++m_acceptedMultiCameraFrames;
    std::shared_ptr<bv::MultiCameraColorFrame> copy;
    if (const auto& source = frame.that()->frame) {
        copy = std::make_shared<bv::MultiCameraColorFrame>();
        copy->setCurrentCameraIndex(source->currentCameraIndex());
        copy->setRectificationPose(source->rectificationPose());
        source->deepCopyTo(*copy);
    }
    m_writingQueue->async([this, copy] {
        endCall();
        if (copy)
            m_stream->writeMultiCameraColorFrame(*copy);
    });
}

void writeMultiCameraColorFrame(BVRFileWriter* writer, const MultiCameraColorFrame& frame)
{
    if (writer)
        writer->writeMultiCameraColorFrame(frame);
}

} // namespace KV
