// Pose-estimator sets: one cloned estimator per sensor, or the fusion modeler's one estimator for
// every sensor; and the pose history of a sequence estimator.

#include <marv/reconstruct/kinect_fusion_modeler.h>
#include <marv/reconstruct/sequence_pose_estimator_set.h>

#include <testsupport/ProcessedFrames.h>

#include <gtest/gtest.h>

namespace {

// Each estimated frame moves the camera by 1 m along x; clones count their generation.
class StepEstimator : public ntk::IncrementalPoseEstimatorFromImage
{
public:
    bool estimateCurrentPose() override
    {
        // The pose moves before the timestamp is looked at, so a refused frame shifts the current
        // pose too. After n calls cameraTranslation()[0] reads -n, whether or not the frames were
        // accepted.
        m_currentPose.applyTransformBefore(cv::Vec3f(-1, 0, 0), cv::Vec3f(0, 0, 0));
        // Camera parameters mark a pose as estimated: the tests tell it from a default or reset
        // pose by hasCameraParams().
        m_currentPose.setCameraParameters(1, 1, 0, 0);
        // A negative timestamp is how a test asks for a failed estimate.
        return m_currentImage.info().timestamp >= 0;
    }
    // The copy takes the current pose along, so a clone goes on from where its source stood.
    StepEstimator* clone() const override { return new StepEstimator(*this); }
};

marv::SequencePoseEstimator stepPrototype()
{
    return marv::SequencePoseEstimator(ntk::Ptr<ntk::IncrementalPoseEstimator>(new StepEstimator()));
}

ntk::Ptr<marv::SensorList> sensorList(std::initializer_list<const char*> serials)
{
    auto list = ntk::makePtr<marv::SensorList>();
    // Order and repeats are kept, so a sensor's position here is its index in estimatorAt().
    for (const char* serial : serials)
        list->push_back(marv::SensorDescription("openni2", serial, ntk::Ptr<ntk::RGBDCalibration>()));
    return list;
}

ntk::RGBDImage frameAt(int timestamp)
{
    // StepEstimator reads only the timestamp, so a tiny image is enough.
    testsupport::CameraIntrinsics k;
    k.width = 4;
    k.height = 4;
    return testsupport::planeFrame(k, 1.0f, cv::Vec3b(0, 0, 0), timestamp);
}

TEST(SequencePoseEstimator, RecordsTheEstimatedPosesUntilReset)
{
    marv::SequencePoseEstimator estimator = stepPrototype();
    EXPECT_FALSE(estimator.lastPose().hasCameraParams());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(estimator.estimatePose(frameAt(i)));
    // The estimator itself has now stepped to -4, while the recorded history still ends at -3.
    EXPECT_FALSE(estimator.estimatePose(frameAt(-1))) << "refused frames add no pose";
    ASSERT_EQ(estimator.poseCount(), 3);
    EXPECT_FLOAT_EQ(estimator.poseAt(2).cameraTranslation()[0], -3.0f);
    EXPECT_FLOAT_EQ(estimator.lastPose().cameraTranslation()[0], -3.0f);
    EXPECT_FALSE(estimator.keepsFrames());
    // The pose at index 0 exists, but without kept frames its image comes back null.
    EXPECT_FALSE(estimator.frameAt(0));

    marv::SequencePoseEstimator copy = stepPrototype();
    copy.copyFrom(estimator);
    // copyFrom() must not share the estimator, or the reset below would also clear the copy's
    // current pose.
    EXPECT_NE(copy.estimator(), estimator.estimator());
    EXPECT_EQ(copy.poseCount(), 3);

    estimator.reset();
    EXPECT_EQ(estimator.poseCount(), 0);
    EXPECT_FALSE(estimator.lastPose().hasCameraParams());
    EXPECT_FALSE(estimator.currentPose().hasCameraParams());
    // Three accepted frames and the refused one make four steps, one more than the last recorded
    // pose.
    EXPECT_FLOAT_EQ(copy.currentPose().cameraTranslation()[0], -4.0f) << "the copy is independent";
}

TEST(ClonedSequencePoseEstimatorSet, ServesEachSensorWithItsOwnClone)
{
    const marv::SequencePoseEstimator prototype = stepPrototype();
    // A null sensor list is accepted and gives an empty set.
    auto set = marv::ClonedSequencePoseEstimatorSet<marv::SequencePoseEstimator>::create(
        ntk::Ptr<marv::SensorList>(), prototype);
    EXPECT_EQ(set->size(), 0);
    EXPECT_FALSE(set->estimatorFor("A")) << "no estimator before the sensors are known";

    set->setSensors(sensorList({"A", "B", "A"}));
    ASSERT_EQ(set->size(), 3);
    const auto a = set->estimatorFor("A");
    const auto b = set->estimatorFor("B");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_NE(a->estimator(), b->estimator());
    EXPECT_EQ(a, set->estimatorAt(0)) << "a repeated serial is served by its first sensor";
    EXPECT_NE(set->estimatorAt(2), a);
    EXPECT_FALSE(set->estimatorFor("a")) << "serials compare exactly";
    EXPECT_FALSE(set->needsSecondPass());

    a->estimatePose(frameAt(0));
    a->estimatePose(frameAt(1));
    EXPECT_EQ(b->poseCount(), 0);
    // The reset works on the estimators in place, so the pointer fetched earlier sees its history
    // emptied.
    set->resetAll();
    EXPECT_EQ(a->poseCount(), 0);

    // New sensors: every sensor's tracking starts afresh from the prototype.
    a->estimatePose(frameAt(2));
    // The new list replaces the old one: the size drops from 3 to 1 and A is no longer served.
    set->setSensors(sensorList({"B"}));
    ASSERT_EQ(set->size(), 1);
    EXPECT_EQ(set->estimatorFor("B")->poseCount(), 0);
    EXPECT_FALSE(set->estimatorFor("A"));
}

TEST(KinectFusionSequencePoseEstimatorSet, ServesEverySensorWithTheModeler)
{
    auto modeler = ntk::makePtr<marv::KinectFusionModeler>(marv::KinectFusion::Params());
    // Giving A a stored pose lets the checks below tell it from a camera the modeler has not met.
    modeler->setCurrentPose("A", frameAt(0).info().depthPose());
    marv::KinectFusionSequencePoseEstimatorSet set(modeler);
    EXPECT_EQ(set.size(), 1);
    EXPECT_FALSE(set.needsSecondPass());

    // The lookup also selects the camera in the modeler, so A's pose must be checked before the
    // next lookup switches away from it.
    const auto forA = set.estimatorFor("A");
    EXPECT_TRUE(modeler->currentPose().hasCameraParams()) << "the modeler continues from A's pose";
    const auto forUnknown = set.estimatorFor("never seen");
    ASSERT_TRUE(forUnknown);
    EXPECT_EQ(forUnknown, forA);
    // The index is not held to size(): 7 still gives the one shared estimator.
    EXPECT_EQ(set.estimatorAt(7), forA);
    EXPECT_FALSE(modeler->currentPose().hasCameraParams()) << "a new camera starts from the default pose";
    EXPECT_EQ(forA->estimator().get(), static_cast<ntk::IncrementalPoseEstimator*>(modeler.get()));

    set.setName("A");
    EXPECT_EQ(set.name(), "A");
    EXPECT_EQ(modeler->sequenceName(), "A");
    set.setSensors(sensorList({"B"}));
    EXPECT_EQ(set.estimatorFor("B"), forA);

    set.resetAll();
    EXPECT_FALSE(modeler->hasBackEnd());
    // The last lookup selected B, so A has to be selected again to show that its stored pose is
    // gone.
    modeler->selectCamera("A");
    EXPECT_FALSE(modeler->currentPose().hasCameraParams()) << "reset forgot the cameras";
}

} // namespace
