/*
 * Chooses a reconstructor from the "reconstruction_method" parameter and hands it a working copy
 * of the settings, so presets applied on the way leave the caller's set unchanged. The caller owns
 * the returned object; null means an unknown method or missing GPU support.
 */
#include "reconstructor_factory.h"

#include <marv/reconstruct/dummy_incremental_reconstructor.h>
#include <marv/reconstruct/gpu_fusion_support.h>
#include <marv/reconstruct/kinfu_incremental_reconstructor.h>
#include <marv/reconstruct/modular_incremental_reconstructor.h>
#include <marv/reconstruct/sequence_pose_estimator_set.h>

#include <ntk/features/incremental_pose_estimator_from_rgb_features.h>
#include <ntk/mesh/surfels_rgbd_modeler.h>

#include <memory>

namespace marv {

namespace {

constexpr float kFeatureSurfelResolution = 0.002f; // metres

// The feature-based reconstruction: feature tracking per sensor and a surfel point cloud, all on
// the caller's thread.
ModularIncrementalReconstructor* createFeatureReconstructor(const ntk::ParameterSet& callerSet,
                                                            const ntk::ParameterSet& work)
{
    auto* reconstructor = new ModularIncrementalReconstructor("modular features");
    // Threading is on by default and initialize acts on it, so it is turned off before the object
    // is handed out.
    reconstructor->setThreadedModeler(false);

    ntk::FeatureSetParams params;
    params.detector_type = "FAST";
    params.descriptor_type = "BRIEF64";
    params.only_features_with_depth = true;
    params.threshold = -1.0f;
    // This one estimator is a pattern for clones. The sensor list is still null here; the
    // reconstructor's initialize supplies the sensors.
    const SequencePoseEstimator prototype(
        ntk::Ptr<ntk::IncrementalPoseEstimator>(new ntk::IncrementalPoseEstimatorFromRgbFeatures(params, 0)));
    const ntk::Ptr<SequencePoseEstimatorSet> estimators =
        ClonedSequencePoseEstimatorSet<SequencePoseEstimator>::create(ntk::Ptr<SensorList>(), prototype);

    auto surfels = ntk::makePtr<ntk::SurfelsRGBDModeler>();
    surfels->setResolution(callerSet.getParameter("surfels_resolution", kFeatureSurfelResolution).toFloat());
    surfels->setMinViews(1);
    surfels->setMeshSurfelsAsPatches(false);

    reconstructor->setPoseEstimatorSet(estimators);
    reconstructor->setModeler(surfels);
    reconstructor->setParameters(work);
    return reconstructor;
}

} // namespace

ReconstructorFactoryParams::ReconstructorFactoryParams()
{
    setParameter("reconstruction_method", "kinect_fusion");
}

ReconstructorFactoryParams::~ReconstructorFactoryParams() = default;

Reconstructor* ReconstructorFactoryParams::createReconstructor() const
{
    const QString method = getParameter("reconstruction_method").toString();
    ReconstructorFactoryParams work;
    work.setParametersFrom(*this);

    if (method == QLatin1String("kinect_fusion") || method == QLatin1String("kinect_fusion_cpu")
        || method == QLatin1String("kinect_fusion_opencl")) {
        // Only the plain name needs GPU support; the "_cpu" and "_opencl" names skip this test.
        if (method == QLatin1String("kinect_fusion") && !isGpuFusionSupported())
            return nullptr;
        auto* reconstructor = new KinfuIncrementalReconstructor();
        // Scene values fill in only missing keys, but a known quality overwrites its two. For
        // "room" at medium quality, a truncation distance of 0.05 given by the caller stays, while
        // a depth width of 640 becomes 320. An unknown scene type changes nothing.
        if (work.hasParameter("scene_type"))
            work.applyScenePreset(work.getParameter("scene_type").toString());
        reconstructor->setParameters(work);
        return reconstructor;
    }
    if (method == QLatin1String("rgbd_slam")) {
        // "none" replaces the default box segmentor with one that keeps every pixel, so an open
        // scene is not cut at the bounding box.
        if (work.getParameter("scene_type").toString() == QLatin1String("open-space"))
            work.setParameter("image_segmentor", "none");
        return createFeatureReconstructor(*this, work);
    }
    if (method == QLatin1String("dummy_reconstructor"))
        return new DummyIncrementalReconstructor();
    return nullptr;
}

IncrementalReconstructor* ReconstructorFactoryParams::createIncrementalReconstructor() const
{
    std::unique_ptr<Reconstructor> reconstructor(createReconstructor());
    auto* incremental = dynamic_cast<IncrementalReconstructor*>(reconstructor.get());
    // The unique_ptr gives up ownership only when the cast succeeds; a reconstructor of another
    // kind is deleted on return and the caller gets null. A null from createReconstructor passes
    // through as null.
    if (incremental)
        reconstructor.release();
    return incremental;
}

} // namespace marv
