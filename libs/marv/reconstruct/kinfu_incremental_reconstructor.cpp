/*
 * Builds a mesh of the scene inside a bounding box by fusing RGB-D frames; the public class
 * forwards its work to a TwoPass object that holds the pipeline. initialize() picks the back end,
 * places the fusion volume on the box and wires up the first pass. addNewImage() then feeds
 * frames, updateCurrentMesh() publishes the mesh so far, and finish() extracts and cleans the
 * final one. Results go into the owner's mesh and sensor poses under the owner's mutex. reset()
 * ends in initialize(), so parameters and box are read anew.
 */
#include "kinfu_incremental_reconstructor.h"

#include <marv/reconstruct/gpu_fusion_check.h>
#include <marv/reconstruct/gpu_fusion_support.h>
#include <marv/reconstruct/kinect_fusion_modeler.h>
#include <marv/reconstruct/modular_incremental_reconstructor.h>
#include <marv/reconstruct/sequence_pose_estimator_set.h>

#include <ntk/camera/image_segmentor.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/mesh/rgbd_modeler_in_own_thread.h>
#include <ntk/mesh/surfels_rgbd_modeler.h>
#include <ntk/utils/debug.h>


namespace marv {

namespace {

constexpr float kDuplicateVertexTolerance = 0.00001f; // metres
constexpr float kSurfelResolutionPerBoxDepth = 0.01f; // default surfel size: 1 % of the box depth
// Progress published while the final mesh is made: surface extracted, copied, cleaned.
constexpr double kSurfaceExtractedProgress = 0.2;
constexpr double kSurfacePublishedProgress = 0.3;
constexpr double kMeshCleanedProgress = 1.0;

} // namespace

// The per-frame work is done by a modular reconstructor (the first pass) whose pose estimator is
// the fusion modeler: estimating a frame's pose tracks and fuses it. Its own modeler does nothing
// or, with surfels, feeds a surfel modeler on a thread of its own.
class KinfuIncrementalReconstructor::TwoPass
{
public:
    explicit TwoPass(KinfuIncrementalReconstructor* owner) : m_owner(owner), m_firstPass("modular kinfu") {}

    ~TwoPass()
    {
        // Stopped explicitly, because the first pass was given the same pointer and dropping this
        // one need not end the thread.
        if (!m_noSurfels && m_surfelThread)
            m_surfelThread->stopAndWait();
        m_surfelThread.reset();
        m_fusionModeler.reset();
    }

    void initialize();
    bool addNewImage(const ntk::RGBDImage& frame);
    bool updateCurrentMesh();
    bool finish();
    void reset();
    void setSensors(const ntk::Ptr<SensorList>& sensors);

    // Not owned: the owner holds this object and so outlives it.
    KinfuIncrementalReconstructor* m_owner;
    ModularIncrementalReconstructor m_firstPass;
    ntk::Ptr<KinectFusionModeler> m_fusionModeler;
    ntk::Ptr<ntk::RGBDModelerInOwnThread> m_surfelThread;
    bool m_noSurfels = true;
};

ntk::Pose3D KinfuIncrementalReconstructor::volumePoseOfBox(const ntk::BoundingBox& b)
{
    const cv::Vec3f half(b.box.width / 2, b.box.height / 2, b.box.depth / 2);
    const cv::Vec3f none(0, 0, 0);
    ntk::Pose3D boxPose; // volume coordinates to world coordinates
    // The shifts by half the extents bracket the rotation, so the box does not turn about the
    // corner at the volume's origin. With zero angles they cancel: a box at (-1, -1, 0.5) gives a
    // plain translation by that vector, and the inversion below turns it into world-to-volume.
    boxPose.applyTransformBefore(-half, none);
    boxPose.applyTransformBefore(none, cv::Vec3f(b.rx, b.ry, b.rz));
    boxPose.applyTransformBefore(half, none);
    boxPose.applyTransformBefore(cv::Vec3f(b.box.x, b.box.y, b.box.z), none);
    boxPose.invert();
    ntk::Pose3D volumePose;
    volumePose.resetCameraTransform();
    volumePose.applyPoseAfter(boxPose);
    return volumePose;
}

void KinfuIncrementalReconstructor::TwoPass::initialize()
{
    // The mutex has to be recursive: reset() already holds it when it calls this method.
    std::lock_guard<std::recursive_mutex> locker(m_owner->m_mutex);
    KinectFusion::Params params(*m_owner->parameterSet());
    const QString method = m_owner->getParameter("reconstruction_method").toString();
    params.useCpu = method == QLatin1String("kinect_fusion_cpu");
    params.useOpenCL = method == QLatin1String("kinect_fusion_opencl");
    // Any method name other than the two above selects the GPU path. The check uses default
    // parameters, not the ones being built, and a failure raises before the fusion modeler is
    // replaced.
    if (!params.useCpu && !params.useOpenCL && !checkGpuFusionSupport(KinectFusion::Params())) {
        ntk_log_warning("%s", kGpuFusionUnsupported);
        ntk_throw_exception("Kinfu is not supported");
    }
    if (m_owner->getParameter("kinfu_enable_surfels_modeler", false).toBool())
        m_noSurfels = false;

    const ntk::BoundingBox& box = m_owner->m_boundingBox;
    params.volumeSizeInMeters = {box.box.width, box.box.height, box.box.depth};
    params.volumePose = volumePoseOfBox(box);

    m_fusionModeler = ntk::makePtr<KinectFusionModeler>(params);
    const auto estimators = ntk::makePtr<KinectFusionSequencePoseEstimatorSet>(m_fusionModeler);
    // A segmentor that is already set is kept. reset() drops it beforehand, so the one made here
    // then follows the current box.
    if (!m_owner->m_imageSegmentor)
        m_owner->m_imageSegmentor = ntk::Ptr<ntk::ImageSegmentor>(new ntk::ImageSegmentorFromBoundingBox(box, false));

    if (!m_noSurfels) {
        // A repeated initialize() must end the earlier worker before its pointer is replaced.
        if (m_surfelThread)
            m_surfelThread->stopAndWait();
        auto surfels = ntk::makePtr<ntk::SurfelsRGBDModeler>();
        // Without the parameter, a box 1.5 m deep gives surfels of 0.015 m.
        surfels->setResolution(
            m_owner->getParameter("surfels_resolution", box.box.depth * kSurfelResolutionPerBoxDepth).toFloat());
        m_surfelThread = ntk::makePtr<ntk::RGBDModelerInOwnThread>(m_owner->name() + "::threaded_modeler",
                                                                  ntk::Ptr<ntk::RGBDModeler>(surfels));
        m_surfelThread->start(QThread::InheritPriority);
    }

    m_firstPass.setPoseEstimatorSet(estimators);
    if (m_noSurfels) {
        m_firstPass.setModeler(ntk::makePtr<ntk::DummyRGBDModeler>());
        m_firstPass.setThreadedModeler(false);
    } else {
        m_firstPass.setModeler(m_surfelThread);
    }
    m_firstPass.setFilterBeforePoseEstimation(true);
    m_firstPass.setImageSegmentor(m_owner->m_imageSegmentor);
    // Runs last, so that the first pass starts with the estimator, modeler and segmentor set
    // above.
    m_firstPass.initialize();
}

bool KinfuIncrementalReconstructor::TwoPass::addNewImage(const ntk::RGBDImage& frame)
{
    std::lock_guard<std::recursive_mutex> locker(m_owner->m_mutex);
    // The default pose is only a placeholder; the estimator set supplies the real one by tracking.
    const bool tracked = m_firstPass.addNewImage(frame, ntk::Pose3D());
    // After a frame that fails to track, the owner keeps the poses of the last success.
    if (tracked)
        m_owner->m_sensorPoses = m_firstPass.copySensorPoses();
    return tracked;
}

bool KinfuIncrementalReconstructor::TwoPass::updateCurrentMesh()
{
    std::lock_guard<std::recursive_mutex> locker(m_owner->m_mutex);
    if (!m_firstPass.updateCurrentMesh())
        return false;
    m_owner->m_mesh = m_firstPass.mesh();
    ntk::hub::setMesh("mesh", m_owner->m_mesh);
    return true;
}

bool KinfuIncrementalReconstructor::TwoPass::finish()
{
    std::lock_guard<std::recursive_mutex> locker(m_owner->m_mutex);
    // With nothing to extract this still counts as success, and the owner's mesh and the published
    // progress stay as they were.
    if (!m_fusionModeler || !m_fusionModeler->hasBackEnd())
        return true;
    m_fusionModeler->computeSurfaceMesh();
    ntk::hub::setProgress(kSurfaceExtractedProgress);
    // A reference, so the cleaning below edits the owner's mesh in place. The raw surface is
    // published first and replaced once cleaned.
    ntk::Mesh& mesh = m_owner->m_mesh;
    mesh = m_fusionModeler->currentMesh();
    ntk::hub::setMesh("mesh", mesh);
    ntk::hub::setProgress(kSurfacePublishedProgress);

    // Vertices are merged before faces are examined: two triangles can be recognised as sharing an
    // edge or coinciding only once their copies of a corner, up to 0.01 mm apart, are one vertex.
    mesh.removeDuplicateVertices(kDuplicateVertexTolerance);
    mesh.removeNanVertices();
    mesh.removeInvalidFaces();
    mesh.removeNonManifoldFaces();
    mesh.removeInvalidFaces();
    mesh.removeDuplicateFaces();

    ntk::hub::setMesh("mesh", mesh);
    // Must follow the assignment from currentMesh(), which took the result out of the modeler.
    m_fusionModeler->reset();
    ntk::hub::setProgress(kMeshCleanedProgress);
    return true;
}

void KinfuIncrementalReconstructor::TwoPass::reset()
{
    std::lock_guard<std::recursive_mutex> locker(m_owner->m_mutex);
    // The qualified name calls the base version; a plain virtual call would come back here through
    // the override and recurse without end. setSensors() does the same.
    m_owner->IncrementalReconstructor::reset();
    m_firstPass.reset();
    m_owner->m_imageSegmentor.reset();
    initialize();
}

void KinfuIncrementalReconstructor::TwoPass::setSensors(const ntk::Ptr<SensorList>& sensors)
{
    std::lock_guard<std::recursive_mutex> locker(m_owner->m_mutex);
    m_owner->IncrementalReconstructor::setSensors(sensors);
    m_firstPass.setSensors(sensors);
}

KinfuIncrementalReconstructor::KinfuIncrementalReconstructor()
    : IncrementalReconstructor("KinfuIncrementalReconstructor"), m_twoPass(std::make_unique<TwoPass>(this))
{
}

// Defined here because deleting TwoPass needs its complete type.
KinfuIncrementalReconstructor::~KinfuIncrementalReconstructor() = default;

void KinfuIncrementalReconstructor::initialize()
{
    m_twoPass->initialize();
}

bool KinfuIncrementalReconstructor::addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D&)
{
    return m_twoPass->addNewImage(frame);
}

void KinfuIncrementalReconstructor::reset()
{
    m_twoPass->reset();
}

bool KinfuIncrementalReconstructor::finish()
{
    return m_twoPass->finish();
}

bool KinfuIncrementalReconstructor::updateCurrentMesh()
{
    return m_twoPass->updateCurrentMesh();
}

void KinfuIncrementalReconstructor::setSensors(const ntk::Ptr<SensorList>& sensors)
{
    m_twoPass->setSensors(sensors);
}

ntk::Ptr<KinectFusionModeler> KinfuIncrementalReconstructor::fusionModeler() const
{
    // Null until initialize() has succeeded once. reset() makes a new modeler, so a pointer
    // fetched earlier then refers to the old one.
    return m_twoPass->m_fusionModeler;
}

bool KinfuIncrementalReconstructor::surfelsEnabled() const
{
    return !m_twoPass->m_noSurfels;
}

ntk::Ptr<ntk::RGBDModeler> KinfuIncrementalReconstructor::surfelModeler() const
{
    if (m_twoPass->m_noSurfels)
        return ntk::Ptr<ntk::RGBDModeler>();
    // This is the threaded wrapper, not the surfel modeler inside it.
    return m_twoPass->m_surfelThread;
}

} // namespace marv
