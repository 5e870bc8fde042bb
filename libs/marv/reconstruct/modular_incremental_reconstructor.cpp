/*
 * Runs a scan through three exchangeable parts that share m_currentImage: the segmentor masks the
 * frame, the sensor's own estimator tracks it, and the modeler adds it at the tracked pose. The
 * parts are set first, then initialize connects them, and addNewImage takes the frames. During the
 * scan updateCurrentMesh copies the growing model into m_mesh; finish writes the final one there
 * and empties the modeler and the estimators. With threading on, views pass through a thread
 * object that wraps m_modeler, so code that touches m_modeler directly depends on whether that
 * thread runs.
 */
#include "modular_incremental_reconstructor.h"

#include <marv/mesh/poisson_mesh_filler.h>
#include <marv/reconstruct/sequence_pose_estimator_set.h>

#include <ntk/camera/image_segmentor.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/mesh/rgbd_modeler_in_own_thread.h>
#include <ntk/mesh/surfels_rgbd_modeler.h>
#include <ntk/utils/debug.h>


namespace marv {

namespace {

constexpr double kCreatingMeshProgress = 0.9;

} // namespace

// The surfel modeler is a default. A replacement has to be set before initialize, which hands the
// current m_modeler to the thread object.
ModularIncrementalReconstructor::ModularIncrementalReconstructor(const QString& name)
    : IncrementalReconstructor(name), m_modeler(ntk::makePtr<ntk::SurfelsRGBDModeler>())
{
}

ModularIncrementalReconstructor::~ModularIncrementalReconstructor()
{
    // The thread works on m_modeler, so it is stopped and released before the modeler goes.
    stopModelerThread();
    m_modelerThread.reset();
    m_poseEstimators.reset();
    m_modeler.reset();
}

void ModularIncrementalReconstructor::stopModelerThread()
{
    if (m_modelerThread)
        m_modelerThread->stopAndWait();
}

void ModularIncrementalReconstructor::startModelerThread()
{
    if (m_modelerThread)
        m_modelerThread->start(QThread::InheritPriority);
}

ntk::Ptr<ntk::RGBDModeler> ModularIncrementalReconstructor::liveModeler() const
{
    // Both conditions count: threading is on by default, but until initialize has built the thread
    // object calls go straight to m_modeler.
    if (m_threadedModeler && m_modelerThread)
        return m_modelerThread;
    return m_modeler;
}

void ModularIncrementalReconstructor::initialize()
{
    if (!m_poseEstimators) {
        ntk_log_error("ModularIncrementalReconstructor::initialize: no pose estimator set.");
        return;
    }
    m_poseEstimators->setSensors(sensors());

    // A segmentor that is already present is kept, so neither the parameter nor m_boundingBox is
    // read again while one exists.
    if (!m_imageSegmentor) {
        const QString kind = getParameter("image_segmentor", "bounding-box").toString();
        if (kind == QLatin1String("bounding-box"))
            m_imageSegmentor = ntk::Ptr<ntk::ImageSegmentor>(new ntk::ImageSegmentorFromBoundingBox(m_boundingBox, false));
        else
            m_imageSegmentor = ntk::makePtr<ntk::ImageSegmentor>();
    }

    // An earlier thread must have ended before a new one is built around the same m_modeler.
    stopModelerThread();
    if (m_threadedModeler) {
        m_modelerThread = ntk::makePtr<ntk::RGBDModelerInOwnThread>(m_name + "::threaded_modeler", m_modeler);
        startModelerThread();
    }
}

// 1. A deep copy of the frame is segmented, tracked and modelled.
// 2. The pose hint: the given one when it has intrinsics, else the calibration's depth pose.
// 3. The first frame initialises the segmentor, whose reference pose starts the tracking; a
//    sensor tracked for the first time later starts from its calibration's depth pose placed on
//    the rig's base (the segmentor's sensor-base pose).
// 4. The segmentor runs before or after tracking (filterBeforePoseEstimation); the modeler always
//    sees the segmented frame.
bool ModularIncrementalReconstructor::addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint)
{
    if (!m_poseEstimators || !m_imageSegmentor)
        return false;
    // The segmentor changes the image it is given, and the caller's frame is const, so the work is
    // done on the copy. `info` below refers to that copy as well.
    frame.copyTo(m_currentImage);
    const ntk::RGBDImageInfo& info = m_currentImage.info();
    const bool hasDepthPose = info.calibration && info.calibration->depth_pose;

    ntk::Pose3D hint;
    if (poseHint.hasCameraParams()) {
        hint = poseHint;
    } else if (hasDepthPose) {
        hint = *info.calibration->depth_pose;
    } else {
        ntk_log_warning("ModularIncrementalReconstructor::addNewImage: No pose hint.");
    }

    // Looked up by serial, so each sensor continues from its own last pose.
    const ntk::Ptr<SequencePoseEstimator> estimator = m_poseEstimators->estimatorFor(info.serial);
    if (!estimator)
        return false;

    // m_firstImage is cleared only once the segmentor has accepted a frame; after a failure the
    // next frame tries the initialisation again.
    if (m_firstImage) {
        if (!m_imageSegmentor->initializeFromFirstImage(m_currentImage, hint)) {
            reportProgress("Could not initialize the segmentor", 0.0f, "scanning-failed");
            return false;
        }
        estimator->estimator()->setCurrentPose(info.serial, m_imageSegmentor->referencePose());
        m_firstImage = false;
    } else if (!estimator->currentPose().hasCameraParams()) {
        if (!hasDepthPose)
            return false;
        ntk::Pose3D start = *info.calibration->depth_pose;
        start.applyPoseAfter(m_imageSegmentor->sensorBasePose());
        estimator->estimator()->setCurrentPose(info.serial, start);
    }

    // Before tracking, this frame's pose is not known yet, so the mask is placed with the sensor's
    // previous or starting pose. The later branch uses the pose just estimated.
    if (m_filterBeforePoseEstimation)
        m_imageSegmentor->filterImage(m_currentImage, estimator->currentPose());
    // A frame that cannot be tracked stops here, so it neither enters the model nor moves the
    // published sensor pose.
    if (!estimator->estimatePose(m_currentImage))
        return false;
    const ntk::Pose3D pose = estimator->currentPose();
    if (!m_filterBeforePoseEstimation)
        m_imageSegmentor->filterImage(m_currentImage, pose);

    // Through the modeler thread when there is one, so that the modeler is only ever touched by
    // that thread.
    if (!liveModeler()->addNewView(m_currentImage, pose))
        return false;
    setSensorPose(info.serial, pose, info.timestamp);
    return true;
}

bool ModularIncrementalReconstructor::updateCurrentMesh()
{
    std::lock_guard<std::mutex> locker(m_meshMutex);
    const ntk::Ptr<ntk::RGBDModeler> modeler = liveModeler();
    modeler->computeMesh();
    // `current` refers to the modeler's own mesh, so the lock is held until the comparison and the
    // copy are over.
    modeler->lock();
    const ntk::Mesh& current = modeler->currentMesh();
    bool changed = true;
    // The vertex count stands for a change. Going from 5000 to 5100 vertices copies the mesh; 5000
    // vertices that merely moved leave m_mesh as it was and give false.
    if (m_copyOnlyOnVertexCountChange)
        changed = m_mesh.vertices.size() != current.vertices.size();
    if (changed)
        m_mesh = current;
    modeler->unlock();
    return changed;
}

void ModularIncrementalReconstructor::reset()
{
    // Estimators and model are emptied while the thread is stopped, and it starts again only after
    // both are done. A thread that finish left stopped is started here too.
    const bool restartThread = m_threadedModeler && m_modelerThread;
    if (restartThread)
        stopModelerThread();
    IncrementalReconstructor::reset();
    if (m_poseEstimators)
        m_poseEstimators->resetAll();
    liveModeler()->reset();
    if (restartThread)
        startModelerThread();
}

bool ModularIncrementalReconstructor::finish()
{
    // The second pass rebuilds the model from nothing: each frame the estimators still hold is
    // added at its stored pose, one estimator after the other. Entries without a frame are
    // skipped.
    if (m_poseEstimators && m_poseEstimators->needsSecondPass()) {
        m_modeler->reset();
        for (int i = 0; i < m_poseEstimators->size(); ++i) {
            const ntk::Ptr<SequencePoseEstimator> estimator = m_poseEstimators->estimatorAt(i);
            for (int j = 0; j < estimator->poseCount(); ++j) {
                const ntk::Ptr<ntk::RGBDImage> frame = estimator->frameAt(j);
                if (frame)
                    m_modeler->addNewView(*frame, estimator->poseAt(j));
            }
        }
        m_modeler->computeMesh();
    }

    // From here on m_modeler is used directly, so its thread has to be finished. It stays stopped
    // until reset or initialize starts one again.
    if (m_threadedModeler)
        stopModelerThread();
    m_modeler->colorizeMesh();
    m_modeler->computeSurfaceMesh();
    // Copied out before the modeler is reset, since m_mesh is what remains of the scan.
    m_mesh = m_modeler->currentMesh();
    m_modeler->reset();
    if (m_poseEstimators)
        m_poseEstimators->resetAll();
    if (m_threadedModeler && m_modelerThread)
        m_modelerThread->reset();

    // Only a cloud with one normal per vertex goes on to be closed: 1000 vertices, 1000 normals
    // and no faces do, while the same cloud without normals is returned as it is. An empty mesh
    // still counts as finished.
    if (!m_mesh.faces.empty() || m_mesh.vertices.empty() || m_mesh.normals.size() != m_mesh.vertices.size())
        return true;
    closePointCloud();
    return true;
}

void ModularIncrementalReconstructor::closePointCloud()
{
    ntk::hub::setStatusAndProgress("Creating a mesh...", kCreatingMeshProgress);
    const QString strategy = getParameter("fill_holes_strategy", "none").toString();
    if (strategy != QLatin1String("none")) {
        PoissonMeshFiller filler;
        filler.setParameter("fill_holes_strategy", strategy);
        filler.refine(m_mesh);
        // A closed mesh leaves without colours, including those from colorizeMesh; with "none" the
        // point cloud keeps them.
        m_mesh.colors.clear();
    }
    m_mesh.faceLabels.clear();
}

} // namespace marv
