// The reconstructor factory: which class each method gives, how it is wired, and which settings
// reach the new reconstructor.

#include <marv/reconstruct/reconstructor_factory.h>

#include <marv/reconstruct/dummy_incremental_reconstructor.h>
#include <marv/reconstruct/gpu_fusion_support.h>
#include <marv/reconstruct/kinfu_incremental_reconstructor.h>
#include <marv/reconstruct/modular_incremental_reconstructor.h>
#include <marv/reconstruct/sequence_pose_estimator_set.h>

#include <ntk/features/incremental_pose_estimator_from_rgb_features.h>

#include <ntk/mesh/surfels_rgbd_modeler.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Nothing stands both for a null pointer and for an object of a class other than the three below.
enum class Built { Nothing, Fusion, Features, Dummy };

// Tells the classes apart by dynamic_cast, so it sees what was really built and not what name or
// method the object reports. Incremental reconstructors convert to the base pointer, which lets
// both creation calls share this check.
Built kindOf(const marv::Reconstructor* r)
{
    if (!r)
        return Built::Nothing;
    if (dynamic_cast<const marv::KinfuIncrementalReconstructor*>(r))
        return Built::Fusion;
    if (dynamic_cast<const marv::ModularIncrementalReconstructor*>(r))
        return Built::Features;
    if (dynamic_cast<const marv::DummyIncrementalReconstructor*>(r))
        return Built::Dummy;
    return Built::Nothing;
}

TEST(ReconstructorFactory, BuildsTheClassOfTheMethod)
{
    // What plain kinect_fusion gives depends on the machine running the test. Without GPU support
    // the expectation is Nothing, so there is no fallback to the CPU class; the _cpu and _opencl
    // methods are expected to build on any machine.
    const bool gpu = marv::isGpuFusionSupported();
    struct Case
    {
        const char* method; // null: the default
        Built built;
    };
    const Case cases[] = {
        {nullptr, gpu ? Built::Fusion : Built::Nothing},
        {"kinect_fusion", gpu ? Built::Fusion : Built::Nothing},
        {"kinect_fusion_cpu", Built::Fusion},
        {"kinect_fusion_opencl", Built::Fusion},
        {"rgbd_slam", Built::Features},
        {"dummy_reconstructor", Built::Dummy},
        {"Kinect_fusion_cpu", Built::Nothing},
        {"icp", Built::Nothing},
    };
    // The last two cases show that a method name must match exactly: a capital K is enough to
    // build nothing, just like an unknown name.
    for (const Case& c : cases) {
        marv::ReconstructorFactoryParams params;
        // Checked before anything is set, so the case with a null method really runs on this
        // default.
        EXPECT_EQ(params.getParameter("reconstruction_method").toString(), QString("kinect_fusion"));
        if (c.method)
            params.setParameter("reconstruction_method", c.method);
        // The new object belongs to the caller. Both creation calls use the same set, so the first
        // must leave it fit for the second.
        std::unique_ptr<marv::Reconstructor> built(params.createReconstructor());
        EXPECT_EQ(kindOf(built.get()), c.built) << (c.method ? c.method : "default");
        std::unique_ptr<marv::IncrementalReconstructor> incremental(params.createIncrementalReconstructor());
        EXPECT_EQ(kindOf(incremental.get()), c.built) << (c.method ? c.method : "default");
    }
}

TEST(ReconstructorFactory, FusionReconstructorsGetTheCallersSettingsCompletedByThePresets)
{
    // The CPU method is used so that the test gives the same result with and without GPU support.
    marv::ReconstructorFactoryParams params;
    params.setParameter("reconstruction_method", "kinect_fusion_cpu");
    params.setParameter("scene_type", "body");
    params.setParameter("reconstruction_quality", "high-quality");
    // The body preset would give 0.01 here; the caller's 0.005 must survive. The 100 cells below
    // are a resolution key, so high-quality replaces them with 512.
    params.setParameter("kinect_fusion_tsdf_trunc_dist", 0.005f);
    params.setParameter("kinect_fusion_volume_size_in_cells", 100);
    params.setParameter("fill_holes_strategy", "closed_hull");
    std::unique_ptr<marv::Reconstructor> r(params.createReconstructor());
    ASSERT_TRUE(r);
    EXPECT_FLOAT_EQ(r->getParameter("kinect_fusion_tsdf_trunc_dist").toFloat(), 0.005f);
    // The caller never set this key, so 0.04 can only come from the body preset. The width of 640
    // comes from the quality in the same way.
    EXPECT_FLOAT_EQ(r->getParameter("kinect_fusion_icp_max_neighbor_distance").toFloat(), 0.04f);
    EXPECT_EQ(r->getParameter("kinect_fusion_volume_size_in_cells").toInt(), 512);
    EXPECT_EQ(r->getParameter("kinect_fusion_max_depth_image_width").toInt(), 640);
    EXPECT_EQ(r->getParameter("fill_holes_strategy").toString(), QString("closed_hull"));
    // Caller values win over presets, so preset values written back into this set would count as
    // the caller's at the next creation: after a change of scene_type, the 0.04 of body would
    // stay.
    EXPECT_FALSE(params.hasParameter("kinect_fusion_icp_max_neighbor_distance")) << "the caller's set is unchanged";

    // Without a scene type nothing is preset.
    marv::ReconstructorFactoryParams bare;
    bare.setParameter("reconstruction_method", "kinect_fusion_cpu");
    std::unique_ptr<marv::Reconstructor> plain(bare.createReconstructor());
    ASSERT_TRUE(plain);
    // The resolution depends on the scene type too: without one, not even the default medium
    // quality writes its width and cells.
    EXPECT_FALSE(plain->hasParameter("kinect_fusion_max_depth_image_width"));
    EXPECT_FALSE(plain->hasParameter("kinect_fusion_volume_size_in_cells"));
}

TEST(ReconstructorFactory, FeatureReconstructionTracksFeaturesAndKeepsSurfelPointsOnTheCallersThread)
{
    // The two scenes differ in one expected result. For open-space the caller's bounding-box
    // segmentor is replaced by none; for body it is kept.
    for (const char* scene : {"open-space", "body"}) {
        marv::ReconstructorFactoryParams params;
        params.setParameter("reconstruction_method", "rgbd_slam");
        params.setParameter("scene_type", scene);
        params.setParameter("image_segmentor", "bounding-box");
        params.setParameter("surfels_resolution", 0.004);
        std::unique_ptr<marv::Reconstructor> r(params.createReconstructor());
        // A plain view into r, which keeps the ownership; it is valid as long as r is.
        auto* modular = dynamic_cast<marv::ModularIncrementalReconstructor*>(r.get());
        ASSERT_TRUE(modular);
        EXPECT_EQ(modular->name(), QString("modular features"));
        EXPECT_FALSE(modular->threadedModeler());
        EXPECT_FALSE(modular->filterBeforePoseEstimation());
        EXPECT_EQ(r->getParameter("image_segmentor").toString(),
                  QString(std::string(scene) == "open-space" ? "none" : "bounding-box"));
        // Both scene types have a fusion preset that would write this key, so its absence shows
        // that the presets are skipped for this method.
        EXPECT_FALSE(r->hasParameter("kinect_fusion_tsdf_trunc_dist")) << "no fusion preset";

        auto* surfels = dynamic_cast<ntk::SurfelsRGBDModeler*>(modular->modeler().get());
        ASSERT_TRUE(surfels);
        EXPECT_FLOAT_EQ(surfels->resolution(), 0.004f);
        EXPECT_EQ(surfels->minViews(), 1);
        EXPECT_FALSE(surfels->meshSurfelsAsPatches());

        ASSERT_TRUE(modular->poseEstimators());
        // Pose estimators are looked up by sensor serial, so a sensor named A has to be announced
        // before estimatorFor can be asked for it. A null calibration is enough, since no frame is
        // processed here.
        auto sensors = ntk::makePtr<marv::SensorList>();
        sensors->push_back(marv::SensorDescription("openni2", "A", ntk::Ptr<ntk::RGBDCalibration>()));
        modular->poseEstimators()->setSensors(sensors);
        const auto estimator = modular->poseEstimators()->estimatorFor("A");
        ASSERT_TRUE(estimator);
        // The set hands out a wrapper per sensor; the feature tracker whose parameters are checked
        // sits inside it.
        auto* features = dynamic_cast<ntk::IncrementalPoseEstimatorFromRgbFeatures*>(estimator->estimator().get());
        ASSERT_TRUE(features);
        EXPECT_EQ(features->params().detector_type, "FAST");
        EXPECT_EQ(features->params().descriptor_type, "BRIEF64");
        EXPECT_TRUE(features->params().only_features_with_depth);
        EXPECT_FLOAT_EQ(features->params().threshold, -1.0f);
        // No frame has been added yet, so there is nothing to match against.
        EXPECT_EQ(features->numReferences(), 0u);
    }
}

TEST(ReconstructorFactory, TheDummyIgnoresEverySetting)
{
    marv::ReconstructorFactoryParams params;
    params.setParameter("reconstruction_method", "dummy_reconstructor");
    // With a fusion method, room would write a truncation distance of 0.15. The checks below find
    // neither that, nor the caller's own value, nor even the method name in the dummy.
    params.setParameter("scene_type", "room");
    params.setParameter("fill_holes_strategy", "closed_hull");
    std::unique_ptr<marv::Reconstructor> r(params.createReconstructor());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->hasParameter("fill_holes_strategy"));
    EXPECT_FALSE(r->hasParameter("reconstruction_method"));
    EXPECT_FALSE(r->hasParameter("kinect_fusion_tsdf_trunc_dist"));
}

} // namespace
