// The fusion reconstructor's set-up: where the volume goes, which back end and live modeler it
// prepares, and what happens without frames or without a GPU.

#include <marv/reconstruct/gpu_fusion_support.h>
#include <marv/reconstruct/kinect_fusion_modeler.h>
#include <marv/reconstruct/kinfu_incremental_reconstructor.h>

#include <testsupport/HubRecorder.h>

#include <ntk/camera/image_segmentor.h>
#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

// Corner and size first, then the turns about x, y and z in radians. The angles default to zero,
// so most boxes here are axis-aligned.
ntk::BoundingBox boxOf(float x, float y, float z, float w, float h, float d, float rx = 0, float ry = 0, float rz = 0)
{
    ntk::BoundingBox b;
    b.box = ntk::Box3f(x, y, z, w, h, d);
    b.rx = rx;
    b.ry = ry;
    b.rz = rz;
    return b;
}

// Copies the pose into an Eigen matrix so that the tests can transform homogeneous points and use
// isApprox. The element access takes the matrix to hold doubles.
Eigen::Matrix4d matrixOf(const ntk::Pose3D& pose)
{
    const cv::Mat m = pose.cameraTransformMatDouble();
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            e(r, c) = m.at<double>(r, c);
    return e;
}

// Each case maps a world point through the pose of its box and compares it with hand-worked volume
// coordinates. For the unturned box with its corner at (-1, -1, 0), the world origin lands at (1,
// 1, 0): the corner is subtracted. Turning the last box by +90 degrees about y takes (x, y, z) to
// (z, y, -x), so its corner (-1, -1, -1) moves to (-1, -1, 1), and that point must become the
// volume's origin. A turn the other way would put the corner at (1, -1, -1).
TEST(KinfuReconstructor, PlacesTheVolumeOnTheBoundingBox)
{
    struct Case
    {
        ntk::BoundingBox box;
        Eigen::Vector3d worldPoint;  // a world point ...
        Eigen::Vector3d volumePoint; // ... and where it lies in the volume
    };
    const Case cases[] = {
        {boxOf(0, 0, 0, 2, 1, 3), {0.3, 0.2, 0.1}, {0.3, 0.2, 0.1}},
        {boxOf(-1, -1, 0, 2, 2, 2), {0, 0, 0}, {1, 1, 0}},
        // A box turned a quarter about y keeps its centre; its corner moves.
        {boxOf(-1, -1, -1, 2, 2, 2, 0, float(M_PI / 2), 0), {0, 0, 0}, {1, 1, 1}},
        {boxOf(-1, -1, -1, 2, 2, 2, 0, float(M_PI / 2), 0), {-1, -1, 1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Eigen::Matrix4d worldToVolume = matrixOf(marv::KinfuIncrementalReconstructor::volumePoseOfBox(c.box));
        const Eigen::Vector4d p = worldToVolume * c.worldPoint.homogeneous();
        // The tolerance is absolute, in metres; the boxes and the quarter turn are floats, so an
        // exact match cannot be expected.
        EXPECT_LT((p.head<3>() - c.volumePoint).norm(), 1e-5) << p.transpose() << " vs " << c.volumePoint.transpose();
    }
    // A box with its corner at the origin and no turn gives the identity whatever its size: the
    // size does not enter the pose.
    EXPECT_TRUE(matrixOf(marv::KinfuIncrementalReconstructor::volumePoseOfBox(boxOf(0, 0, 0, 2, 1, 3)))
                    .isApprox(Eigen::Matrix4d::Identity()));
}

TEST(KinfuReconstructor, PreparesTheFusionModelerFromItsParameters)
{
    marv::KinfuIncrementalReconstructor reconstructor;
    EXPECT_EQ(reconstructor.name(), QString("KinfuIncrementalReconstructor"));
    EXPECT_EQ(reconstructor.requiredProcessorFlags(), 0);
    reconstructor.setParameter("reconstruction_method", "kinect_fusion_cpu");
    reconstructor.setParameter("kinect_fusion_volume_size_in_cells", 64);
    // These sizes are exact in binary floating point, which lets the size in metres be compared
    // below with plain equality.
    reconstructor.setBoundingBox(boxOf(-1, -1, -3, 2, 1.5f, 2.5f));
    reconstructor.initialize();

    const auto modeler = reconstructor.fusionModeler();
    // Fatal, because the next line dereferences the modeler.
    ASSERT_TRUE(modeler);
    const marv::KinectFusion::Params& params = modeler->params();
    EXPECT_TRUE(params.useCpu);
    EXPECT_FALSE(params.useOpenCL);
    EXPECT_EQ(params.volumeSizeInCells, 64);
    EXPECT_EQ(params.volumeSizeInMeters, (std::array<float, 3>{2.0f, 1.5f, 2.5f}));
    EXPECT_TRUE(matrixOf(params.volumePose).isApprox(matrixOf(marv::KinfuIncrementalReconstructor::volumePoseOfBox(
        boxOf(-1, -1, -3, 2, 1.5f, 2.5f)))));
    ASSERT_TRUE(reconstructor.imageSegmentor());
    // The cast yields null for another kind of segmentor, so this checks the concrete type and not
    // just that one exists.
    EXPECT_TRUE(dynamic_cast<ntk::ImageSegmentorFromBoundingBox*>(reconstructor.imageSegmentor().get()));
    // The default box is 4.6 m deep; surfels are off unless asked for.
    EXPECT_FALSE(reconstructor.surfelsEnabled());
    EXPECT_FALSE(reconstructor.surfelModeler());

    // reset builds a new modeler and a new segmentor from the current box.
    const auto segmentor = reconstructor.imageSegmentor();
    reconstructor.reset();
    EXPECT_NE(reconstructor.fusionModeler(), modeler);
    EXPECT_NE(reconstructor.imageSegmentor(), segmentor);
}

// Without a resolution, the expected surfel size is a hundredth of the default box's depth: 4.6 m
// / 100 = 0.046 m. A given resolution replaces it.
TEST(KinfuReconstructor, SurfelsTakeTheirSizeFromTheBoxUnlessGiven)
{
    struct Case
    {
        QVariant resolution; // invalid: not set
        float expected;
    };
    for (const Case& c : {Case{QVariant(), 0.046f}, Case{QVariant(0.01), 0.01f}}) {
        // A fresh reconstructor for each case keeps the resolution set in one from reaching the
        // other.
        marv::KinfuIncrementalReconstructor reconstructor;
        reconstructor.setParameter("reconstruction_method", "kinect_fusion_cpu");
        reconstructor.setParameter("kinfu_enable_surfels_modeler", true);
        if (c.resolution.isValid())
            reconstructor.setParameter("surfels_resolution", c.resolution);
        reconstructor.initialize();
        EXPECT_TRUE(reconstructor.surfelsEnabled());
        ASSERT_TRUE(reconstructor.surfelModeler());
        EXPECT_FLOAT_EQ(reconstructor.surfelModeler()->resolution(), c.expected);
    }
}

TEST(KinfuReconstructor, FinishWithoutFramesPublishesNothing)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"mesh", "progress"});
    marv::KinfuIncrementalReconstructor reconstructor;
    reconstructor.setParameter("reconstruction_method", "kinect_fusion_cpu");
    reconstructor.initialize();
    EXPECT_TRUE(reconstructor.finish());
    // A second finish must succeed as well and, by the checks below, still publish nothing.
    EXPECT_TRUE(reconstructor.finish());
    EXPECT_FALSE(reconstructor.updateCurrentMesh()) << "without surfels the first pass has no mesh";
    // Events are processed before the check; otherwise a message still waiting in the queue would
    // go unnoticed.
    testsupport::processHubEvents();
    EXPECT_TRUE(outlet.deliveries.empty());
    EXPECT_TRUE(reconstructor.mesh().vertices.empty());
}

// Runs only where GPU fusion is unavailable and is skipped elsewhere. It uses try and catch in
// place of EXPECT_THROW because the message is compared too.
TEST(KinfuReconstructor, GpuFusionWithoutAGpuIsRefused)
{
    if (marv::isGpuFusionSupported())
        GTEST_SKIP() << "this machine has GPU fusion";
    marv::KinfuIncrementalReconstructor reconstructor;
    reconstructor.setParameter("reconstruction_method", "kinect_fusion");
    try {
        reconstructor.initialize();
        // Reached only if initialize returns normally. FAIL returns from the test and does not
        // throw, so the handler below never sees it.
        FAIL() << "initialize must raise";
    } catch (const ntk::exception& error) {
        EXPECT_STREQ(error.what(), ": Kinfu is not supported");
    }
    // The refused set-up must leave no modeler behind.
    EXPECT_FALSE(reconstructor.fusionModeler());
}

} // namespace
