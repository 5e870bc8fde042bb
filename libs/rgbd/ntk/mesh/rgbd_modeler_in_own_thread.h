#pragma once

// Runs any modeler on a thread of its own, so that whoever feeds it frames never waits for the
// model update.

#include <ntk/mesh/rgbd_modeler.h>
#include <ntk/thread/event_processing_block.h>

#include <mutex>

namespace ntk {

// Frames and commands are queued for the block's thread, which runs the wrapped modeler. The
// queue keeps one pending event per sender: frames (sent by the block itself) replace a waiting
// frame, commands (sent by the command sender) replace a waiting command, so a slow modeler drops
// frames rather than falling behind. After each command the thread copies the wrapped modeler's
// mesh under the mutex; currentMesh hands out that copy, so readers see the model as of the last
// command.
//
// The owner starts the thread (start) and stops it (stopAndWait) before destroying the wrapper;
// the destructor stops it as a last resort.
class RGBDModelerInOwnThread : public EventProcessingBlockInOwnThread, public RGBDModeler
{
    Q_OBJECT

public:
    // One queued item for the thread.
    class FrameEventData : public EventData
    {
    public:
        enum Type { Frame = 0, ComputeMesh = 1, ComputeSurfaceMesh = 2, ColorizeMesh = 3, Reset = 4 };

        FrameEventData(Type type_ = Frame) : type(type_) {}
        // Deep copy of the frame and the pose.
        Ptr<EventData> clone() const override;

        Type type;
        RGBDImage frame; // empty for commands
        Pose3D pose;
    };

    // `name` names the block's thread (owners append "::threaded_modeler" to their own name).
    RGBDModelerInOwnThread(const QString& name, const Ptr<RGBDModeler>& wrapped);
    ~RGBDModelerInOwnThread() override;

    void lock() override { m_mutex.lock(); }
    void unlock() override { m_mutex.unlock(); }
    // The mesh as of the wrapped modeler's last command (refreshed from the thread's copy when the
    // vertex count changed).
    const Mesh& currentMesh() override;

    // Called directly on the wrapped modeler, on the caller's thread.
    float resolution() const override { return m_wrapped->resolution(); }
    void setResolution(float metres) override { m_wrapped->setResolution(metres); }
    int numPoints() const override { return m_wrapped->numPoints(); }

    // Queue a deep copy of the frame and pose, or the command, and return at once (true).
    bool addNewView(const RGBDImage& frame, const Pose3D& depthPose) override;
    void computeMesh() override { queueCommand(FrameEventData::ComputeMesh); }
    void computeSurfaceMesh() override { queueCommand(FrameEventData::ComputeSurfaceMesh); }
    void colorizeMesh() override { queueCommand(FrameEventData::ColorizeMesh); }
    void reset() override { queueCommand(FrameEventData::Reset); }

protected:
    void run() override;

private:
    // Identity of commands in the queue (never broadcasts).
    class CommandSender : public EventBroadcaster
    {
    };

    void queueCommand(FrameEventData::Type type);
    void process(const FrameEventData& item);

    Ptr<RGBDModeler> m_wrapped;
    Mesh m_meshCopy;
    CommandSender m_commandSender;
    mutable std::recursive_mutex m_mutex;
};

} // namespace ntk
