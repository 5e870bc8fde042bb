// The modular reconstructor: segmentation before or after tracking, the start of each sensor's
// tracking, the live mesh copy, and the end of a point-cloud reconstruction.

#include <marv/reconstruct/modular_incremental_reconstructor.h>
#include <marv/reconstruct/sequence_pose_estimator_set.h>

#include <testsupport/ProcessedFrames.h>

#include <ntk/camera/image_segmentor.h>
#include <ntk/mesh/rgbd_modeler.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QObject>

#include <vector>

namespace {

// The image has 16 x 12 = 192 pixels. With cx = 7.5 the optical axis falls between columns 7 and
// 8, so exactly 8 columns, or 96 pixels, lie on each side of it.
testsupport::CameraIntrinsics smallCamera()
{
    testsupport::CameraIntrinsics k;
    k.fx = k.fy = 20.0;
    k.cx = 7.5;
    k.cy = 5.5;
    k.width = 16;
    k.height = 12;
    return k;
}

// Records how many depth pixels each frame it tracks still has, and the pose it started from.
struct Observations
{
    std::vector<int> maskedPixels;
    std::vector<ntk::Pose3D> startPoses;
};

// Stands in for a tracker: it leaves the pose as it found it and only writes down what it was
// given.
class ObservingEstimator : public ntk::IncrementalPoseEstimatorFromImage
{
public:
    explicit ObservingEstimator(Observations* seen) : m_seen(seen) {}
    bool estimateCurrentPose() override
    {
        m_seen->maskedPixels.push_back(cv::countNonZero(m_currentImage.depthMask()));
        m_seen->startPoses.push_back(m_currentPose);
        // A negative timestamp is the tests' way to make tracking fail. The observations above are
        // recorded even for a frame that is then refused.
        return m_currentImage.info().timestamp >= 0;
    }
    // The copy keeps the same m_seen pointer, so the estimators cloned for several sensors all
    // write into one record, in the order their frames are tracked.
    ObservingEstimator* clone() const override { return new ObservingEstimator(*this); }

private:
    // Not owned; the record must outlive the estimator and its clones.
    Observations* m_seen;
};

// A point-cloud modeler that counts the depth pixels of the frames it is given.
class CountingModeler : public ntk::RGBDModeler
{
public:
    bool addNewView(const ntk::RGBDImage& frame, const ntk::Pose3D& pose) override
    {
        // Counted before the base class sees the view, while the base class still builds the point
        // cloud that the mesh tests read.
        maskedPixels.push_back(cv::countNonZero(frame.depthMask()));
        return ntk::RGBDModeler::addNewView(frame, pose);
    }
    std::vector<int> maskedPixels;
};

// Sets up a reconstructor with the observing estimator and the counting modeler, ready to take
// frames.
struct Fixture
{
    // Declared ahead of the reconstructor so that it is destroyed after it: the estimators inside
    // hold a pointer to this record.
    Observations seen;
    ntk::Ptr<CountingModeler> modeler = ntk::makePtr<CountingModeler>();
    marv::ModularIncrementalReconstructor reconstructor{"modular test"};

    explicit Fixture(bool filterFirst, std::initializer_list<const char*> serials = {"PLANE"})
    {
        const marv::SequencePoseEstimator prototype(
            ntk::Ptr<ntk::IncrementalPoseEstimator>(new ObservingEstimator(&seen)));
        // The set is created without a sensor list; the sensors are handed to the reconstructor
        // further down, before initialize().
        reconstructor.setPoseEstimatorSet(
            marv::ClonedSequencePoseEstimatorSet<marv::SequencePoseEstimator>::create(ntk::Ptr<marv::SensorList>(),
                                                                                       prototype));
        reconstructor.setModeler(modeler);
        // Modelling on the calling thread lets a test read the modeler's counts as soon as
        // addNewImage returns.
        reconstructor.setThreadedModeler(false);
        reconstructor.setFilterBeforePoseEstimation(filterFirst);
        // The right half of the plane at 1 m lies in the box.
        ntk::BoundingBox box;
        // Spans x from 0 to 1, y from -1 to 1 and z from -2 to 0. Of the plane's 16 columns, those
        // with x > 0 remain, which gives the 96 pixels expected below.
        box.box = ntk::Box3f(0, -1, -2, 1, 2, 2);
        reconstructor.setBoundingBox(box);
        auto list = ntk::makePtr<marv::SensorList>();
        for (const char* serial : serials)
            list->push_back(marv::SensorDescription("openni2", serial, ntk::Ptr<ntk::RGBDCalibration>()));
        reconstructor.setSensors(list);
        reconstructor.initialize();
    }
};

// The serial decides which sensor a frame belongs to, so one helper can play known and unknown
// sensors.
ntk::RGBDImage frameOf(const char* serial, int timestamp)
{
    ntk::RGBDImage frame = testsupport::planeFrame(smallCamera(), 1.0f, cv::Vec3b(5, 6, 7), timestamp);
    frame.infoRef().serial = serial;
    return frame;
}

TEST(ModularReconstructor, SegmentsBeforeOrAfterTrackingAndModelsTheSegmentedFrame)
{
    for (const bool filterFirst : {false, true}) {
        Fixture f(filterFirst);
        ASSERT_TRUE(f.reconstructor.addNewImage(frameOf("PLANE", 0), ntk::Pose3D()));
        ASSERT_EQ(f.seen.maskedPixels.size(), 1u);
        // The tracker sees 96 pixels when segmentation comes first and all 192 when it comes
        // after, while the modeler gets 96 either way.
        EXPECT_EQ(f.seen.maskedPixels[0], filterFirst ? 96 : 192);
        EXPECT_EQ(f.modeler->maskedPixels, std::vector<int>({96}));
        // Tracking started from the segmentor's reference pose: the calibration's depth pose.
        EXPECT_TRUE(f.seen.startPoses[0].hasCameraParams());
        EXPECT_EQ(f.reconstructor.copySensorPoses().frameIndex, 0);

        EXPECT_FALSE(f.reconstructor.addNewImage(frameOf("PLANE", -5), ntk::Pose3D())) << "refused by the tracker";
        // The refused frame must not reach the modeler, or a badly placed view would end up in the
        // model.
        EXPECT_EQ(f.modeler->maskedPixels.size(), 1u);
        EXPECT_FALSE(f.reconstructor.addNewImage(frameOf("UNKNOWN", 10), ntk::Pose3D())) << "no estimator for it";
    }
}

TEST(ModularReconstructor, AnUncalibratedFirstFrameIsRefusedAndTheNextOneStarts)
{
    Fixture f(false);
    std::vector<QString> reports;
    // Connected without a receiver object, so the lambda runs directly inside the emitting call
    // and the reports can be checked right after addNewImage.
    QObject::connect(f.reconstructor.progressiveImpl(), &ntk::ProgressiveImpl::progressChanged,
                     [&](const QString& step, float value, const QString& message) {
                         reports.push_back(step + "|" + QString::number(value) + "|" + message);
                     });
    ntk::RGBDImage uncalibrated = frameOf("PLANE", 0);
    uncalibrated.setCalibration(ntk::Ptr<ntk::RGBDCalibration>());
    EXPECT_FALSE(f.reconstructor.addNewImage(uncalibrated, ntk::Pose3D()));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Could not initialize the segmentor|0|scanning-failed");
    // The frame was turned away before tracking, so the estimator holds no trace of it.
    EXPECT_TRUE(f.seen.maskedPixels.empty());

    EXPECT_TRUE(f.reconstructor.addNewImage(frameOf("PLANE", 1), ntk::Pose3D()));
    // A successful start adds no report, and the earlier failure does not stick.
    EXPECT_EQ(reports.size(), 1u);
}

TEST(ModularReconstructor, ASecondSensorStartsFromItsPlaceOnTheRig)
{
    Fixture f(false, {"PLANE", "SECOND"});
    ASSERT_TRUE(f.reconstructor.addNewImage(frameOf("PLANE", 0), ntk::Pose3D()));
    // The second sensor's depth camera sits 10 cm to the left of the first's.
    ntk::RGBDImage second = frameOf("SECOND", 33);
    // The shift goes into a calibration object of its own, which then replaces the one the frame
    // came with.
    auto calibration = ntk::makePtr<ntk::RGBDCalibration>();
    second.calibration()->copyTo(*calibration);
    calibration->depth_pose->applyTransformBefore(cv::Vec3f(0.1f, 0, 0), cv::Vec3f(0, 0, 0));
    second.setCalibration(calibration);
    ASSERT_TRUE(f.reconstructor.addNewImage(second, ntk::Pose3D()));
    ASSERT_EQ(f.seen.startPoses.size(), 2u);
    // The pose passed to addNewImage is a default one, so the 0.1 m can only come from the second
    // sensor's calibration.
    EXPECT_NEAR(f.seen.startPoses[1].cameraTranslation()[0], 0.1f, 1e-6);
    EXPECT_TRUE(f.seen.startPoses[1].hasCameraParams());
}

TEST(ModularReconstructor, CopiesTheLiveMeshOnlyWhenItGrew)
{
    for (const bool onlyOnChange : {true, false}) {
        Fixture f(false);
        f.reconstructor.setCopyOnlyOnVertexCountChange(onlyOnChange);
        f.reconstructor.addNewImage(frameOf("PLANE", 0), ntk::Pose3D());
        EXPECT_TRUE(f.reconstructor.updateCurrentMesh());
        EXPECT_EQ(f.reconstructor.mesh().vertices.size(), 96u);
        // No frame was added since the first copy, so the vertex count is still 96: the call
        // declines when copying is tied to growth and copies again otherwise.
        EXPECT_EQ(f.reconstructor.updateCurrentMesh(), !onlyOnChange);
    }
}

TEST(ModularReconstructor, FinishClosesAPointCloudOnlyWhenAskedTo)
{
    // Leaving the strategy unset must behave like "none"; only "closed_hull" may add faces.
    struct Case
    {
        const char* strategy; // null: not set
        bool expectFaces;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"none", false}, Case{"closed_hull", true}}) {
        Fixture f(false);
        f.reconstructor.setParameter("image_segmentor", "none");
        if (c.strategy)
            f.reconstructor.setParameter("fill_holes_strategy", c.strategy);
        // A cube of points with outward normals, as a surfel modeler would leave it.
        class CubeModeler : public ntk::RGBDModeler
        {
        public:
            void computeSurfaceMesh() override
            {
                // Starts from an empty mesh, so computing it more than once does not pile up
                // points.
                m_mesh.clear();
                for (int i = 0; i <= 10; ++i)
                    for (int j = 0; j <= 10; ++j)
                        for (int axis = 0; axis < 3; ++axis)
                            for (const float side : {-0.1f, 0.1f}) {
                                // An 11 x 11 grid with 2 cm spacing for each of the 6 sides, 726
                                // points in all. The swap moves the grid coordinate out of the
                                // slot that side then fills: for axis 0, (a, b, 0) becomes (0, b,
                                // a) and then (side, b, a).
                                float p[3] = {-0.1f + 0.02f * i, -0.1f + 0.02f * j, 0};
                                std::swap(p[2], p[axis]);
                                p[axis] = side;
                                cv::Point3f n(0, 0, 0);
                                (&n.x)[axis] = side > 0 ? 1.0f : -1.0f;
                                m_mesh.vertices.push_back({p[0], p[1], p[2]});
                                m_mesh.normals.push_back(n);
                                m_mesh.colors.push_back(cv::Vec3b(1, 2, 3));
                            }
                // Labels without any faces, to see that finish() clears them whichever strategy is
                // set.
                m_mesh.faceLabels = {1, 2};
            }
        };
        f.reconstructor.setModeler(ntk::makePtr<CubeModeler>());
        EXPECT_TRUE(f.reconstructor.finish());
        const ntk::Mesh& mesh = f.reconstructor.mesh();
        EXPECT_EQ(!mesh.faces.empty(), c.expectFaces) << (c.strategy ? c.strategy : "unset");
        EXPECT_TRUE(mesh.faceLabels.empty());
        // The points' colours survive only when the cloud is left open; the closed mesh has none.
        EXPECT_EQ(mesh.hasColors(), !c.expectFaces);
        if (!c.expectFaces) {
            EXPECT_EQ(mesh.vertices.size(), 6u * 121);
        }
    }

    // A result with faces is handed out as the modeler made it.
    Fixture f(false);
    class TriangleModeler : public ntk::RGBDModeler
    {
    public:
        void computeSurfaceMesh() override
        {
            m_mesh.clear();
            m_mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
            m_mesh.faces = {ntk::Face(0, 1, 2)};
            m_mesh.faceLabels = {4};
        }
    };
    // Hole filling is asked for here too, yet the mesh already has a face, so its single triangle
    // and its label 4 must come through unchanged.
    f.reconstructor.setParameter("fill_holes_strategy", "closed_hull");
    f.reconstructor.setModeler(ntk::makePtr<TriangleModeler>());
    EXPECT_TRUE(f.reconstructor.finish());
    EXPECT_EQ(f.reconstructor.mesh().faces.size(), 1u);
    EXPECT_EQ(f.reconstructor.mesh().faceLabels, std::vector<int>({4}));
}

} // namespace
