/*
 * Carries out the long jobs on a scan: each run takes the scan, lets its processing object work,
 * stores the result and calls finish. Results are built in new mesh objects and set on the scan
 * once complete, so the previous mesh stays in place until then. The refine, colour and I/O tasks
 * give up their object during the run, which makes them good for one run. Reconstruction creates
 * its object inside the run and shares it with onStopRequest under a mutex.
 */
#include "scan_tasks.h"

#include <algorithm>

#include <marv/mesh/mesh_refiner.h>
#include <marv/reconstruct/keyframe_extractor.h>
#include <marv/reconstruct/reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/mesh.h>
#include <marv/scan/rgbd_sequence.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/scanner/processing_services.h>
#include <marv/scan/scanner/scan_io.h>
#include <marv/scan/sensor_poses.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

namespace marv {

namespace {

// Every parameter of `from` into the set of `to`.
void copyParameters(const ntk::ParameterSet& from, ntk::ParameterSetManager& to)
{
    to.parameterSet()->setParametersFrom(from);
}

// Returns an empty mesh, never null, when the scan has no processed mesh, so the caller can use
// the result unchecked.
ntk::Ptr<Mesh> copyOfProcessedMesh(const Scan& scan)
{
    auto mesh = ntk::makePtr<Mesh>();
    if (const ntk::Ptr<Mesh> processed = scan.processedMesh())
        mesh->meshRef() = processed->mesh();
    return mesh;
}

void reportUnavailable(const std::string& action)
{
    ntk::hub::setError(QString("The command %1 is not available.").arg(QString::fromStdString(action)));
}

} // namespace

ScanTask::ScanTask() = default;

ScanTask::~ScanTask() = default;

ReconstructionTask::ReconstructionTask() = default;

ReconstructionTask::~ReconstructionTask() = default;

void ReconstructionTask::run(const TaskPtr& self)
{
    const ntk::Ptr<Scan> scan = this->scan();
    const ntk::Ptr<RgbdSequence> sequence = scan ? scan->sequence() : ntk::Ptr<RgbdSequence>();
    if (!sequence) {
        ntk::hub::setError("No recorded frames to reconstruct.");
        finish(self);
        return;
    }
    ReconstructorFactoryParams params;
    params.setParametersFrom(*this);
    // These two are set after the task's parameters are copied in, so they win over whatever the
    // task asked for.
    params.setParameter("kinect_fusion_realtime", false);
    params.setParameter("kinect_fusion_track_loss_detection", false);
    Reconstructor* reconstructor = nullptr;
    {
        // The lock covers only the creation. The replay below uses the bare pointer without it, as
        // holding it would make onStopRequest wait until the replay had ended; the pointer stays
        // valid because only this run resets it.
        std::lock_guard<std::mutex> lock(m_reconstructorMutex);
        m_reconstructor.reset(params.createReconstructor());
        reconstructor = m_reconstructor.get();
    }
    if (reconstructor) {
        reconstructor->setBoundingBox(scan->boundingBox());
        if (params.hasParameter("reconstruction_max_fps"))
            sequence->selectByMaxFrameRate(params.getParameter("reconstruction_max_fps").toFloat());
        if (reconstructor->reconstructFromSequence(*sequence)) {
            auto sensorPoses = ntk::makePtr<SensorPoses>();
            sensorPoses->setSensors(sequence->sensors());
            const std::vector<ntk::Pose3D>& poses = reconstructor->framePoses();
            // Poses match frames by their index in the sequence, and the loop ends at the shorter
            // of the two: with 10 frames and 7 poses, frames 7 to 9 keep their old info.
            // Unselected frames still take up an index but are passed over.
            for (int i = 0; i < sequence->size() && size_t(i) < poses.size(); ++i) {
                RgbdSequenceEntry entry = sequence->infoAt(i);
                if (!entry.selected)
                    continue;
                entry.info.estimatedPose = poses[size_t(i)];
                // infoAt gave a copy of the entry, so the new pose has to be written back by name.
                sequence->setInfoByName(entry.name, entry.info);
                // The sensor poses take only poses with camera parameters, while the frame's entry
                // gets its pose in either case.
                if (poses[size_t(i)].hasCameraParams())
                    sensorPoses->setPose(entry.info.serial, poses[size_t(i)], entry.info.timestamp);
            }
            scan->setSensorPoses(sensorPoses);
            // Comes after the loop, when the entries hold their new poses, and before flush, so
            // that its changes are flushed with the rest.
            propagatePosesToColorFrames(sequence);
            sequence->flush();
            auto mesh = ntk::makePtr<Mesh>(reconstructor->mesh());
            mesh->notifyCountsChanged();
            scan->setReconstructedMesh(mesh);
        }
    } else {
        ntk::hub::setError(QString("No reconstructor for %1.").arg(params.getParameter("reconstruction_method").toString()));
    }
    // From here on the steps also run after a failed replay or a missing reconstructor. Selecting
    // all frames undoes the frame rate selection made above, which would otherwise remain on the
    // scan's sequence.
    scan->setKeyframeCache(ntk::Ptr<RgbdSequenceSubset>());
    sequence->selectAll();
    {
        std::lock_guard<std::mutex> lock(m_reconstructorMutex);
        m_reconstructor.reset();
    }
    finish(self);
}

void ReconstructionTask::onStopRequest()
{
    // Keeps run from deleting the reconstructor while requestStop is being called on it.
    std::lock_guard<std::mutex> lock(m_reconstructorMutex);
    if (m_reconstructor)
        m_reconstructor->requestStop();
}

RefineTask::RefineTask(MeshRefiner* refiner, const std::string& action) : m_refiner(refiner), m_action(action) {}

RefineTask::~RefineTask() = default;

void RefineTask::run(const TaskPtr& self)
{
    const ntk::Ptr<Scan> scan = this->scan();
    if (!m_refiner) {
        reportUnavailable(m_action);
    } else if (scan) {
        const ntk::Ptr<Mesh> processed = scan->processedMesh();
        const ntk::Ptr<Mesh> reconstructed = scan->reconstructedMesh();
        // Stands in for a missing processed mesh, so the refiner then starts from no geometry.
        const ntk::Mesh empty;
        auto mesh = ntk::makePtr<Mesh>();
        QString error;
        // The result goes into a new mesh that reaches the scan only on success; after a failure
        // the scan keeps its processed mesh. A false return with an empty error ends the task
        // without a message.
        if (refineScanMesh(*m_refiner, processed ? processed->mesh() : empty,
                           reconstructed ? ntk::makePtr<ntk::Mesh>(reconstructed->mesh()) : ntk::Ptr<ntk::Mesh>(),
                           scan->processedMeshTransform(), *this, mesh->meshRef(), &error)) {
            mesh->notifyCountsChanged();
            scan->setProcessedMesh(mesh);
        } else if (!error.isEmpty()) {
            ntk::hub::setError(error);
        }
    }
    // Freed before finish, so the refiner is gone by the time the task counts as finished.
    m_refiner.reset();
    finish(self);
}

ColorizeTask::ColorizeTask(KeyframeTextureMapper* mapper, const std::string& action)
    : m_mapper(mapper), m_action(action)
{
}

ColorizeTask::~ColorizeTask() = default;

void ColorizeTask::run(const TaskPtr& self)
{
    const ntk::Ptr<Scan> scan = this->scan();
    if (!m_mapper) {
        reportUnavailable(m_action);
    } else if (scan) {
        std::vector<FrameWithPose> keyframes;
        KeyframeExtractor().extractKeyframes(*scan, keyframes);
        // Without a keyframe that has colour (none, or a recording of depth alone) the mapper
        // colours nothing and at most logs why: the user is told on screen, where the task's
        // end says "Done.".
        const bool anyColour = std::any_of(keyframes.begin(), keyframes.end(), [](const FrameWithPose& k) {
            return k.frame && (!k.frame->rgb().empty() || !k.frame->rawRgb().empty());
        });
        if (!anyColour)
            ntk::hub::setError(QString::fromLatin1(kNoKeyframes));
        // This part runs even after the error above, so the processed mesh is then replaced by its
        // copy as the mapper left it.
        const ntk::Ptr<Mesh> mesh = copyOfProcessedMesh(*scan);
        // Must precede apply, which works from the mapper's own parameter set.
        copyParameters(*this, *m_mapper);
        m_mapper->apply(keyframes, mesh->meshRef());
        mesh->notifyCountsChanged();
        scan->setProcessedMesh(mesh);
    }
    m_mapper.reset();
    finish(self);
}

ScanIOTask::ScanIOTask(ScanIO* io) : m_io(io) {}

ScanIOTask::~ScanIOTask() = default;

void ScanIOTask::run(const TaskPtr& self)
{
    if (m_io) {
        m_io->setParametersFrom(*this);
        // Released before the task finishes, even when the I/O object raises.
        std::unique_ptr<ScanIO> io = std::move(m_io);
        const ntk::Ptr<Scan> result = io->run(scan());
        // Locked only after the I/O has ended, so resultScan does not block during a long load or
        // export.
        std::lock_guard<std::mutex> lock(m_resultMutex);
        m_resultScan = result;
    }
    finish(self);
}

// Null until the run has stored a result, and also afterwards when the I/O object returned no
// scan, as a load from a missing directory does.
ntk::Ptr<Scan> ScanIOTask::resultScan() const
{
    std::lock_guard<std::mutex> lock(m_resultMutex);
    return m_resultScan;
}

} // namespace marv
