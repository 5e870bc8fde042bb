#pragma once

// marv::SLAModelerBlock: the modelling stage of the live scanning pipeline. It owns the scanner's
// incremental reconstructor and drives it from its own thread: processed frame vectors are
// tracked and fused, and the scanner's three requests (refresh the live mesh, reset, compute the
// final model) are carried out in turn. Every result goes to the scanner as a
// marv::SLAModelerUpdate.

#include <marv/scan/scanner/scanner_block.h>
#include <marv/scan/sensor_description.h>

#include <ntk/geometry/bounding_box.h>
#include <ntk/thread/event_broadcaster.h>
#include <ntk/thread/ptr.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace marv {

class FrameVector;
class SensorPoses;
class IncrementalReconstructor;
class Mesh;

// Every use of the reconstructor happens under the block mutex: on the block thread for frames
// and requests, on the caller's thread for setReconstructor and the forwarded parameters
// ("resolution" as double, "render_mesh_as_surfels" and "filter_final_mesh" as bool).
//
// Without a reconstructor the block still answers: a frame vector with an empty event, a request
// with an update whose mesh is empty, and the final request releases its waiter.
class SLAModelerBlock : public ScannerBlock
{
public:
    SLAModelerBlock(const QString& name, ntk::ParameterSet* parameters);
    ~SLAModelerBlock() override;

    // Takes the reconstructor; "resolution" goes from the shared set to it (or from it to the set
    // when the set has none) and its required processor flags are OR-ed into "processor_flags".
    void setReconstructor(const ntk::Ptr<IncrementalReconstructor>& reconstructor);
    ntk::Ptr<IncrementalReconstructor> reconstructor();
    // Hands the sensor list to the reconstructor.
    void setSensors(const ntk::Ptr<SensorList>& sensors);
    // Passes the box to the reconstructor (under the block mutex).
    void setReconstructorBoundingBox(const ntk::BoundingBox& box);

    // Queue a request on the block's own listener and return at once.
    void requestMeshUpdate();
    void requestReset();
    // Queues the final-model request. With `wait`, blocks until the final update has been
    // broadcast; returns at once when the block thread is not running.
    void requestFinalModel(bool wait);

    void parameterUpdated(const QString& name, const QVariant& value) override;

protected:
    void run() override;

private:
    ntk::Ptr<Mesh> meshPayload();
    void handleFrames(const ntk::Ptr<ntk::EventData>& data);
    void broadcastMeshUpdate(bool isFinal);

    ntk::Ptr<IncrementalReconstructor> m_reconstructor; // m_blockMutex
    ntk::Ptr<FrameVector> m_answeredFrames;             // m_blockMutex: the newest vector handled
    ntk::Ptr<SensorPoses> m_answeredPoses;              // m_blockMutex: its poses, null when unused
    // Sender identities of the block's own requests.
    ntk::EventBroadcaster m_refreshToken;
    ntk::EventBroadcaster m_finalToken;
    ntk::EventBroadcaster m_resetToken;

    std::mutex m_requestMutex;
    std::condition_variable m_finalDone;
    uint64_t m_finalRequests = 0;  // m_requestMutex: final requests queued
    uint64_t m_finalsDone = 0;     // m_requestMutex: final updates broadcast
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_parameterUpdateBusy{false};
};

} // namespace marv
