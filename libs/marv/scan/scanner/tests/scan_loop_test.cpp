#include "scanner_test_doubles.h"

#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/scan/scanner/scanner_payloads.h>
#include <marv/sensors/grabber_set.h>

#include <testsupport/Eventually.h>
#include <testsupport/LogCapture.h>
#include <testsupport/SimulatedGrabber.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using marv::ScannerParameters;
using marv::ScanUpdate;

namespace {

// The scan loop's handlers, called on the test thread; the block threads do not run, so what the
// scanner forwards stays queued on their listeners.
class LoopUnderTest : public marv::GenericSLAMScanner
{
public:
    LoopUnderTest() : GenericSLAMScanner("scanner") {}
    using GenericSLAMScanner::onModelerEvent;
    using GenericSLAMScanner::onPreview;
    using GenericSLAMScanner::onProcessedFrames;
    using GenericSLAMScanner::onSynchronizedFrames;
};

ntk::Ptr<marv::FrameVector> vectorAt(int index, bool colorOnly = false, bool intermittentColor = false)
{
    auto frame = ntk::makePtr<ntk::RGBDImage>(scannertest::rawFrame("A", index, scannertest::tinyCalibration()));
    frame->infoRef().depthImageFromSensor = !colorOnly;
    frame->infoRef().sensorProvidesIntermittentColor = intermittentColor;
    auto vector = ntk::makePtr<marv::FrameVector>();
    vector->frames.push_back(frame);
    return vector;
}

ntk::Ptr<marv::SensorPoses> posesAt(int index)
{
    auto sensors = ntk::makePtr<marv::SensorList>();
    sensors->emplace_back("openni2", "A", ntk::Ptr<ntk::RGBDCalibration>());
    auto poses = ntk::makePtr<marv::SensorPoses>();
    poses->setSensors(sensors);
    ntk::Pose3D pose;
    pose.setCameraParameters(2, 2, 1.5, 1);
    pose.applyTransformBefore(cv::Vec3f(float(index) / 1000.0f, 0, 0), cv::Vec3f(0, 0, 0));
    poses->setPose("A", pose, index);
    return poses;
}

ntk::Ptr<marv::SLAModelerUpdate> frameUpdate(const ntk::Ptr<marv::FrameVector>& frames, int index)
{
    auto update = ntk::makePtr<marv::SLAModelerUpdate>();
    update->frames = frames;
    update->sensorPoses = posesAt(index);
    return update;
}

ntk::Ptr<marv::SLAModelerUpdate> meshUpdate(int vertices, bool isFinal)
{
    auto update = ntk::makePtr<marv::SLAModelerUpdate>();
    update->mesh = ntk::makePtr<marv::Mesh>();
    for (int i = 0; i < vertices; ++i)
        update->mesh->meshRef().vertices.emplace_back(float(i), 2.0f * float(i), -1.0f);
    update->isFinal = isFinal;
    return update;
}

class ScanLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        grabber = ntk::makePtr<testsupport::SimulatedGrabber>(std::vector<ntk::RGBDImage>(), 30.0);
        grabber->setCameraSerial("A");
        grabber->setAnswersColorRequests(true);
        grabbers = ntk::makePtr<marv::GrabberSet>(std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber});
        scanner.setScannerController(&controller);
        scanner.setGrabberSet(grabbers);
        scanner.colorKeyframeRequester().setGrabber(grabber.get());
    }

    void startScan(ScannerParameters::RecordingMode recording, ScannerParameters::FeedbackMode feedback)
    {
        ScannerParameters parameters;
        parameters.recordingMode = recording;
        parameters.feedbackMode = feedback;
        scanner.setParameters(parameters);
        scanner.newScan(QDir(dir.file("live.mrvs")));
        scanner.setModelingPaused(false);
    }

    // The frame requests the grabber got since the last call.
    int drainRequests()
    {
        const int queued = grabber->queueSize();
        while (grabber->queueSize() > 0)
            grabber->waitForNewEvent(0);
        return queued;
    }

    // Frame indices of the recorded entries, in order.
    std::vector<int> recorded() const
    {
        std::vector<int> indices;
        const auto sequence = scanner.scan()->sequence();
        for (int i = 0; i < sequence->size(); ++i)
            indices.push_back(sequence->infoAt(i).info.timestamp);
        return indices;
    }

    testsupport::TempDir dir{"scan-loop"};
    ntk::Ptr<testsupport::SimulatedGrabber> grabber;
    ntk::Ptr<marv::GrabberSet> grabbers;
    scannertest::KeepingController controller;
    LoopUnderTest scanner;
};

struct RecordingCase
{
    const char* name;
    ScannerParameters::RecordingMode recording;
    ScannerParameters::FeedbackMode feedback;
    std::vector<int> expected; // recorded frame indices

    friend void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.name; }
};

class ScanLoopRecording : public ScanLoop, public ::testing::WithParamInterface<RecordingCase>
{
};

// A depth frame at 1000 goes the whole road (the first modeler update always asks for colour),
// then the colour frame that answers the request arrives at 1010.
TEST_P(ScanLoopRecording, RecordsWhatTheModesAskFor)
{
    const RecordingCase& c = GetParam();
    startScan(c.recording, c.feedback);
    const auto depth = vectorAt(1000);
    scanner.onSynchronizedFrames(depth);
    scanner.onProcessedFrames(depth);
    scanner.onModelerEvent(frameUpdate(depth, 1000));
    const auto color = vectorAt(1010, true);
    scanner.onSynchronizedFrames(color);
    scanner.onProcessedFrames(color);

    EXPECT_EQ(recorded(), c.expected);
    EXPECT_EQ(grabber->colorRequests(), std::vector<int>{1000});
    const auto sequence = scanner.scan()->sequence();
    if (c.recording == ScannerParameters::RecordFramesWithPose || c.recording == ScannerParameters::RecordSmartKeyFrames) {
        ASSERT_GE(sequence->size(), 1);
        EXPECT_TRUE(sequence->infoAt(0).info.estimatedPose.hasCameraParams()) << "the depth frame has its pose";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanLoopRecording,
    ::testing::Values(
        RecordingCase{"NoRecording", ScannerParameters::NoRecording, ScannerParameters::CPUFeedback, {}},
        RecordingCase{"NoFeedbackRecordsEverything", ScannerParameters::NoRecording, ScannerParameters::NoFeedback,
                      {1000, 1010}},
        RecordingCase{"FramesWithPose", ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback,
                      {1000, 1010}},
        RecordingCase{"SmartKeyframesForcedByTheRequest", ScannerParameters::RecordSmartKeyFrames,
                      ScannerParameters::CPUFeedback, {1000, 1010}}),
    [](const ::testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

TEST_F(ScanLoop, NoFeedbackRecordsCopiesTakenBeforeProcessing)
{
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::NoFeedback);
    const auto frames = vectorAt(1000);
    scanner.onSynchronizedFrames(frames);
    const auto sequence = scanner.scan()->sequence();
    ASSERT_EQ(sequence->size(), 1);
    // What the processor does to the shared frame afterwards does not reach the recording.
    frames->frames[0]->infoRef().timestamp = 5;
    EXPECT_EQ(sequence->infoAt(0).info.timestamp, 1000);
}

TEST_F(ScanLoop, SpacesSmartKeyframesAndTightensForIntermittentColour)
{
    startScan(ScannerParameters::RecordSmartKeyFrames, ScannerParameters::CPUFeedback);
    scanner.colorKeyframeRequester().setGrabber(nullptr); // no colour requests: only the spacing
    struct Step
    {
        int index;
        bool intermittent;
    };
    const Step steps[] = {{100, false},  {300, false},  {600, false},  {700, false}, {1100, false},
                          {1200, false}, {1300, true},  {1400, false}, {1500, false}};
    for (const Step& step : steps) {
        const auto frames = vectorAt(step.index, false, step.intermittent);
        scanner.onModelerEvent(frameUpdate(frames, step.index));
    }
    EXPECT_EQ(recorded(), (std::vector<int>{100, 600, 1100, 1300, 1500}));
}

TEST_F(ScanLoop, ProcessOneFrameLetsExactlyOneVectorThroughWhileCaptureIsPaused)
{
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    scanner.setCapturePaused(true);
    auto& processorQueue = scanner.processorBlock();
    scanner.onSynchronizedFrames(vectorAt(100));
    EXPECT_EQ(processorQueue.queueSize(), 0);
    scanner.processOneFrame();
    scanner.onSynchronizedFrames(vectorAt(200));
    ASSERT_EQ(processorQueue.queueSize(), 1);
    const auto forwarded = ntk::dynamicPtrCast<marv::FrameVector>(processorQueue.waitForNewEvent(0).data);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->frames[0]->info().timestamp, 200);
    scanner.onSynchronizedFrames(vectorAt(300));
    EXPECT_EQ(processorQueue.queueSize(), 0);
}

TEST_F(ScanLoop, RoutesProcessedFramesToPreviewOrModelling)
{
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    scanner.setModelingPaused(true);
    scanner.onProcessedFrames(vectorAt(100));
    EXPECT_EQ(scanner.meshGeneratorBlock().queueSize(), 1) << "paused with an empty sequence: preview";
    EXPECT_EQ(scanner.slamBlock().queueSize(), 0);
    scanner.meshGeneratorBlock().waitForNewEvent(0);

    scanner.scan()->sequence()->addFrame(vectorAt(50)->frames[0]);
    scanner.onProcessedFrames(vectorAt(200));
    EXPECT_EQ(scanner.meshGeneratorBlock().queueSize(), 0) << "the preview stops once a frame is recorded";

    scanner.setModelingPaused(false);
    EXPECT_FALSE(scanner.hasUnfinalizedModel());
    scanner.onProcessedFrames(vectorAt(300));
    scanner.onProcessedFrames(vectorAt(400, true));
    EXPECT_EQ(scanner.slamBlock().queueSize(), 1) << "colour-only frames are not modelled";
    EXPECT_TRUE(scanner.hasUnfinalizedModel());
    EXPECT_EQ(controller.countWith(ScanUpdate::LatestFramesChanged), 4);
    EXPECT_EQ(scanner.scan()->latestFrameSet()->frames[0]->info().timestamp, 400);
}

TEST_F(ScanLoop, DropsEverythingBeforeThereIsAScan)
{
    scanner.setModelingPaused(false);
    const auto frames = vectorAt(100);
    scanner.onSynchronizedFrames(frames);
    scanner.onProcessedFrames(frames);
    scanner.onModelerEvent(frameUpdate(frames, 100));
    scanner.onModelerEvent(meshUpdate(3, true));
    auto preview = ntk::makePtr<marv::MeshVector>();
    preview->meshes.push_back(ntk::makePtr<marv::Mesh>());
    scanner.onPreview(preview);
    EXPECT_EQ(scanner.processorBlock().queueSize(), 0);
    EXPECT_EQ(scanner.slamBlock().queueSize(), 0);
    EXPECT_TRUE(controller.changes().empty());
}

TEST_F(ScanLoop, TurnsModelerUpdatesIntoScanUpdates)
{
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    scanner.onModelerEvent(meshUpdate(3, false));
    EXPECT_EQ(controller.changes().back(), ScanUpdate::MeshChanged);
    EXPECT_EQ(scanner.scan()->capturedMesh()->numVertices(), 3);

    scanner.onModelerEvent(frameUpdate(vectorAt(100), 100));
    EXPECT_EQ(controller.changes().back(), ScanUpdate::SensorPosesChanged);
    EXPECT_EQ(scanner.scan()->capturedMesh()->numVertices(), 3) << "an update without mesh keeps the mesh";
    EXPECT_EQ(scanner.scan()->sensorPoses()->frameIndex, 100);

    // The scan starts without a box of its own: the final mesh gives it one.
    marv::BoundingBox unset;
    scanner.scan()->setBoundingBox(unset);
    scanner.onModelerEvent(meshUpdate(4, true));
    EXPECT_EQ(controller.changes().back(), ScanUpdate::MeshChanged | ScanUpdate::FinalModelSaved);
    EXPECT_TRUE(QFileInfo::exists(scanner.scan()->directory().absoluteFilePath("meshes/captured.ply")));
    const ntk::Box3f box = scanner.scan()->boundingBox().box;
    EXPECT_FLOAT_EQ(box.x, 0.0f);
    EXPECT_NEAR(box.width, 3.0f, 1e-4);
    EXPECT_NEAR(box.height, 6.0f, 1e-4);
}

TEST_F(ScanLoop, MakesThePreviewTheCapturedMeshAndTheSensorPose)
{
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    auto preview = ntk::makePtr<marv::MeshVector>();
    preview->meshes.push_back(meshUpdate(5, false)->mesh);
    preview->serials.push_back("A");
    preview->frameIndices.push_back(42);
    ntk::Pose3D pose;
    pose.setCameraParameters(2, 2, 1.5, 1);
    preview->poses.push_back(pose);
    scanner.onPreview(preview);
    EXPECT_EQ(controller.changes().back(), ScanUpdate::MeshChanged | ScanUpdate::SensorPosesChanged);
    EXPECT_EQ(scanner.scan()->capturedMesh().get(), preview->meshes[0].get());
    const auto poses = scanner.scan()->sensorPoses();
    EXPECT_EQ(poses->frameIndex, 42);
    EXPECT_TRUE(poses->pose("A").hasCameraParams());
}

struct BoxCase
{
    const char* name;
    float sizes[3];
    bool resets;
    float origin[3];
    float size[3];

    friend void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }
};

class ScannerBox : public ScanLoop, public ::testing::WithParamInterface<BoxCase>
{
};

TEST_P(ScannerBox, ResizesTheBoxAboutItsCentreFromTheParameters)
{
    const BoxCase& c = GetParam();
    scanner.newScan(QDir(dir.file("box.mrvs")));
    scanner.scan()->setCapturedMesh(ntk::makePtr<marv::Mesh>());
    ScannerParameters parameters;
    parameters.boundingBoxSizeX = c.sizes[0];
    parameters.boundingBoxSizeY = c.sizes[1];
    parameters.boundingBoxSizeZ = c.sizes[2];
    scanner.setParameters(parameters);
    const ntk::Box3f box = scanner.boundingBox().box;
    EXPECT_NEAR(box.x, c.origin[0], 1e-5);
    EXPECT_NEAR(box.y, c.origin[1], 1e-5);
    EXPECT_NEAR(box.z, c.origin[2], 1e-5);
    EXPECT_NEAR(box.width, c.size[0], 1e-5);
    EXPECT_NEAR(box.height, c.size[1], 1e-5);
    EXPECT_NEAR(box.depth, c.size[2], 1e-5);
    EXPECT_EQ(!scanner.scan()->capturedMesh(), c.resets) << "a new box resets the scan's live state";
    if (c.resets) {
        EXPECT_NEAR(scanner.scan()->boundingBox().box.z, c.origin[2], 1e-5) << "the scan stores the box";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScannerBox,
                         ::testing::Values(BoxCase{"Sizes123", {1, 2, 3}, true, {-0.5f, -1, -4.2f}, {1, 2, 3}},
                                           BoxCase{"Unset", {-1, -1, -1}, false, {-5, -5, -5}, {10, 10, 4.6f}}),
                         [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

TEST_F(ScanLoop, ResetsTheScanEvenForAnUnchangedBox)
{
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    scanner.scan()->setCapturedMesh(ntk::makePtr<marv::Mesh>());
    scanner.scan()->sequence()->addFrame(vectorAt(50)->frames[0]);
    scanner.setBoundingBox(scanner.boundingBox());
    EXPECT_FALSE(scanner.scan()->capturedMesh());
    EXPECT_EQ(scanner.scan()->sequence()->size(), 0);
    EXPECT_FALSE(scanner.isModelingPaused()) << "reset keeps the pause switch";
    EXPECT_EQ(scanner.slamBlock().queueSize(), 1) << "the reconstructor reset is queued";
}

} // namespace

// Sensors detected again during a scan hand the scanner a new set: the running scan keeps
// listening to (and holding) the set it started with until it stops, so no grabber it may still
// hear from is freed under it.
TEST(ScanLoopGrabbers, ARunningScanHoldsTheSetItStartedWithUntilItStops)
{
    std::atomic<bool> destroyed{false};
    auto grabber = ntk::makePtr<scannertest::SteppedGrabber>();
    marv::GenericSLAMScanner scanner("scanner");
    scanner.setGrabberSet(ntk::Ptr<marv::GrabberSet>(new scannertest::WatchedSet({grabber}, &destroyed)));
    scanner.start();
    ASSERT_TRUE(testsupport::eventually([&] { return bool(scanner.synchronizerBlock().listenedSet()); },
                                        std::chrono::seconds(30)));
    scanner.setGrabberSet(ntk::makePtr<marv::GrabberSet>());
    EXPECT_FALSE(destroyed.load());
    scanner.stopAndWait();
    EXPECT_TRUE(destroyed.load()) << "released once the scan stopped listening";
    EXPECT_FALSE(scanner.synchronizerBlock().listenedSet());
}

// In lock-step, the sensor is asked for its next frame when a vector has been answered (an update
// with its frames, or the empty answer to a frame that was not used), never on a mesh update: a
// second request would put a second frame on the road, or spend a frame of the recording on the
// preview.
TEST_F(ScanLoop, AsksALockStepSensorForAFrameOnlyWhenAVectorIsAnswered)
{
    grabber->setSynchronous(true);
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    drainRequests();
    scanner.onModelerEvent(meshUpdate(3, false));
    EXPECT_EQ(drainRequests(), 0) << "a mesh refresh";
    scanner.onModelerEvent(meshUpdate(4, true));
    EXPECT_EQ(drainRequests(), 0) << "the final model";
    scanner.onModelerEvent(frameUpdate(vectorAt(100), 100));
    EXPECT_EQ(drainRequests(), 1) << "a modelled vector";
    scanner.onModelerEvent(ntk::Ptr<ntk::EventData>());
    EXPECT_EQ(drainRequests(), 1) << "a vector the modelling did not use";
    scanner.setCapturePaused(true);
    scanner.onModelerEvent(frameUpdate(vectorAt(200), 200));
    EXPECT_EQ(drainRequests(), 0) << "capture paused";
    // The loop does not run: resuming capture leaves the asking to the loop's start, or a frame
    // would be delivered before anything listens.
    scanner.setCapturePaused(false);
    EXPECT_EQ(drainRequests(), 0) << "capture resumed before the loop runs";
}

// Under load the modelling's answer to a vector can be replaced in the loop's queue by a mesh
// update sent right after it: that update names the vector as answered, its frames are recorded
// with the poses the modelling gave them, and the sensor is asked.
TEST_F(ScanLoop, AsksALockStepSensorWhenTheAnswerWasReplacedByAMeshUpdate)
{
    grabber->setSynchronous(true);
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    const ntk::Ptr<marv::FrameVector> older = vectorAt(100);
    scanner.onProcessedFrames(older);
    scanner.onModelerEvent(frameUpdate(older, 100));
    drainRequests();

    const ntk::Ptr<marv::FrameVector> sent = vectorAt(200);
    scanner.onProcessedFrames(sent);
    auto stale = meshUpdate(3, false);
    stale->answeredFrames = older;
    scanner.onModelerEvent(stale);
    EXPECT_EQ(drainRequests(), 0) << "a refresh from before the vector was answered";
    EXPECT_EQ(recorded(), std::vector<int>{100});
    auto refresh = meshUpdate(3, false);
    refresh->answeredFrames = sent;
    refresh->answeredPoses = posesAt(200);
    scanner.onModelerEvent(refresh);
    EXPECT_EQ(drainRequests(), 1) << "the refresh that replaced the answer";
    scanner.onModelerEvent(refresh);
    EXPECT_EQ(drainRequests(), 0) << "answered once";
    const auto sequence = scanner.scan()->sequence();
    ASSERT_EQ(recorded(), (std::vector<int>{100, 200})) << "the replaced answer's frames, once";
    EXPECT_TRUE(sequence->infoAt(1).info.estimatedPose.hasCameraParams()) << "with the modelling's pose";
}

namespace {

// Holds the modelling of one frame until the test opens its gate.
class GatedReconstructor : public scannertest::ScriptedReconstructor
{
public:
    explicit GatedReconstructor(int gatedTimestamp) : m_gated(gatedTimestamp) {}

    bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint) override
    {
        if (frame.info().timestamp == m_gated) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_condition.notify_all();
            m_condition.wait(lock, [&] { return m_open; });
        }
        return ScriptedReconstructor::addNewImage(frame, poseHint);
    }
    // False when the gated frame did not come within a minute (it was lost on its way); the gate
    // is then open, so that the scanner can stop.
    bool waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_condition.wait_for(lock, std::chrono::minutes(1), [&] { return m_entered; }))
            return true;
        m_open = true;
        m_condition.notify_all();
        return false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_condition.notify_all();
    }

private:
    const int m_gated;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_entered = false;
    bool m_open = false;
};

} // namespace

// A lock-step sensor playing `played` frames (timestamps 0, 1, ...) once, into a scanner that
// models with `reconstructor` and records the frames with their poses.
struct LockStepScan
{
    // A re-ask delay the tests can outwait quickly.
    static constexpr int kShortRearmMsecs = 300;

    // With `previewFirst`, the scanner starts in the preview (modelling paused) and recording is
    // left to record(); `beforeDelivery` is the grabber's hook before each frame, `beforeRead` its
    // hook before the scanner reads one.
    LockStepScan(int played, const ntk::Ptr<marv::IncrementalReconstructor>& reconstructor, int frameSubsampling = 1,
                 int rearmMsecs = marv::GenericSLAMScanner::kLockStepRearmMsecs, bool previewFirst = false,
                 std::function<void(int)> beforeDelivery = nullptr, std::function<void(int)> beforeRead = nullptr)
        : dir("scan-loop-lock-step"), scanner("scanner"), played(played)
    {
        const auto calibration = scannertest::tinyCalibration();
        std::vector<ntk::RGBDImage> frames;
        for (int i = 0; i < played; ++i)
            frames.push_back(scannertest::rawFrame("A", i, calibration));
        grabber = ntk::makePtr<testsupport::SimulatedGrabber>(frames, 0.0);
        grabber->setCalibration(calibration);
        grabber->setKeepFrameIndices(true);
        grabber->setLoop(false);
        grabber->setSynchronous(true);
        grabber->setBeforeDelivery(std::move(beforeDelivery));
        grabber->setBeforeRead(std::move(beforeRead));
        grabber->connectToDevice();
        scanner.setScannerController(&controller);
        scanner.setGrabberSet(ntk::makePtr<marv::GrabberSet>(std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber}));
        ScannerParameters parameters;
        parameters.feedbackMode = ScannerParameters::CPUFeedback;
        parameters.recordingMode = ScannerParameters::RecordFramesWithPose;
        parameters.frameSubsampling = frameSubsampling;
        scanner.setParameters(parameters);
        scanner.newScan(QDir(dir.file("live.mrvs")));
        scanner.setReconstructor(reconstructor);
        scanner.setLockStepRearmMsecs(rearmMsecs);
        scanner.setModelingPaused(previewFirst);
        grabber->start();
        scanner.start();
    }

    // Record pressed as the controller does it: modelling on, then capture resumed.
    void record()
    {
        scanner.setModelingPaused(false);
        scanner.setCapturePaused(false);
    }

    // Waits until every frame was delivered and `count` were recorded; their timestamps.
    std::vector<int> recorded(int count)
    {
        const auto sequence = scanner.scan()->sequence();
        EXPECT_TRUE(testsupport::eventually(
            [&] { return int(grabber->deliveredFrames()) == played && sequence->size() == count; }, std::chrono::minutes(2)))
            << grabber->deliveredFrames() << " delivered, " << sequence->size() << " recorded";
        scanner.stopAndWait();
        grabber->stopAndWait();
        std::vector<int> timestamps;
        for (int k = 0; k < sequence->size(); ++k)
            timestamps.push_back(sequence->infoAt(k).info.timestamp);
        return timestamps;
    }

    testsupport::TempDir dir;
    scannertest::KeepingController controller;
    marv::GenericSLAMScanner scanner;
    const int played;
    ntk::Ptr<testsupport::SimulatedGrabber> grabber;
};

// A frame whose modelling takes much longer than the scanner's re-ask delay (held at a gate for
// three times that delay) is not joined by the sensor's next frames: in lock-step the sensor
// waits for the answer, and every played frame is modelled and recorded, in order.
TEST(ScanLoopLockStep, AFrameModelledSlowlyIsNotJoinedByTheNextAndNoFrameIsLost)
{
    auto reconstructor = ntk::makePtr<GatedReconstructor>(1);
    LockStepScan run(6, reconstructor, 1, LockStepScan::kShortRearmMsecs);
    ASSERT_TRUE(reconstructor->waitUntilEntered()) << "frame 1 was lost";
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * LockStepScan::kShortRearmMsecs));
    EXPECT_EQ(run.grabber->deliveredFrames(), 2) << "frame 1 is being modelled: the sensor was not asked again";
    reconstructor->open();
    EXPECT_EQ(run.recorded(6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// With a frame subsampling of N, one frame in N is modelled and recorded (the first, then every
// Nth); the sensor is asked for the next frame at once after a frame it skips, so every frame is
// played.
TEST(ScanLoopLockStep, ModelsAndRecordsOneFrameInTheSubsampling)
{
    struct Case
    {
        int subsampling;
        std::vector<int> recorded;
    };
    const Case cases[] = {{1, {0, 1, 2, 3, 4, 5, 6}}, {3, {0, 3, 6}}, {10, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("subsampling " + std::to_string(c.subsampling));
        LockStepScan run(7, ntk::makePtr<scannertest::ScriptedReconstructor>(), c.subsampling);
        EXPECT_EQ(run.recorded(int(c.recorded.size())), c.recorded);
    }
}

// Record pressed after the scan loop sat in the preview for longer than its re-ask delay, with a
// sensor slow to deliver the first recorded frame (two thirds of that delay): the quiet time of
// the preview does not count, so the sensor gets Record's request alone (a second request put
// the next frame on the road beside it, and the stages' newest-wins queues dropped one), and
// every later frame is modelled and recorded once, in order.
TEST(ScanLoopLockStep, RecordAfterALongPreviewAsksForOneFrameAtATime)
{
    auto reconstructor = ntk::makePtr<GatedReconstructor>(1);
    LockStepScan run(6, reconstructor, 1, LockStepScan::kShortRearmMsecs, true,
                     [](int index) {
                         if (index == 1)
                             std::this_thread::sleep_for(std::chrono::milliseconds(2 * LockStepScan::kShortRearmMsecs / 3));
                     });
    ASSERT_TRUE(testsupport::eventually([&] { return run.grabber->deliveredFrames() == 1; }, std::chrono::minutes(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * LockStepScan::kShortRearmMsecs));
    EXPECT_EQ(run.grabber->deliveredFrames(), 1) << "the preview shows one frame";
    run.record();
    ASSERT_TRUE(reconstructor->waitUntilEntered()) << "frame 1 was lost";
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * LockStepScan::kShortRearmMsecs));
    EXPECT_EQ(run.grabber->deliveredFrames(), 2) << "frame 1 is being modelled: no frame beside it";
    reconstructor->open();
    EXPECT_EQ(run.recorded(5), (std::vector<int>{1, 2, 3, 4, 5}));
}

// A frame that takes longer than the re-ask delay to reach the scan loop after the sensor
// delivered it (read late, as on a loaded machine) is not asked for again: a second request would
// make the sensor overwrite it with the next frame before it is read. Every frame is modelled and
// recorded once, in order.
TEST(ScanLoopLockStep, AFrameReadLateIsNotAskedForAgain)
{
    auto reconstructor = ntk::makePtr<GatedReconstructor>(-1);
    LockStepScan run(4, reconstructor, 1, LockStepScan::kShortRearmMsecs, false, nullptr, [](int delivered) {
        if (delivered == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * LockStepScan::kShortRearmMsecs));
    });
    EXPECT_EQ(run.recorded(4), (std::vector<int>{0, 1, 2, 3}));
}

// A lock-step sensor asked twice (a resume while a frame is on the road) delivers a second vector
// while the first is still being processed: it is held back and goes on, in order, once the first
// has been answered, instead of replacing the first in the processor's queue. The sensor is asked
// again only when nothing is left to model.
TEST_F(ScanLoop, HoldsALockStepVectorThatMeetsAnotherOnTheRoad)
{
    grabber->setSynchronous(true);
    startScan(ScannerParameters::RecordFramesWithPose, ScannerParameters::CPUFeedback);
    drainRequests();
    auto& processorQueue = scanner.processorBlock();
    const auto first = vectorAt(100);
    const auto second = vectorAt(200);
    scanner.onSynchronizedFrames(first);
    scanner.onSynchronizedFrames(second);
    ASSERT_EQ(processorQueue.queueSize(), 1);
    EXPECT_EQ(ntk::dynamicPtrCast<marv::FrameVector>(processorQueue.waitForNewEvent(0).data), first);

    scanner.onProcessedFrames(first);
    EXPECT_EQ(processorQueue.queueSize(), 0) << "held while the first is modelled";
    scanner.onModelerEvent(frameUpdate(first, 100));
    EXPECT_EQ(drainRequests(), 0) << "the held vector comes first";
    ASSERT_EQ(processorQueue.queueSize(), 1);
    EXPECT_EQ(ntk::dynamicPtrCast<marv::FrameVector>(processorQueue.waitForNewEvent(0).data), second);
    scanner.onProcessedFrames(second);
    scanner.onModelerEvent(frameUpdate(second, 200));
    EXPECT_EQ(drainRequests(), 1);
    EXPECT_EQ(recorded(), (std::vector<int>{100, 200}));

    // Outside lock-step the newest vector wins: a live sensor's frames are not held.
    grabber->setSynchronous(false);
    scanner.onSynchronizedFrames(vectorAt(300));
    scanner.onSynchronizedFrames(vectorAt(400));
    ASSERT_EQ(processorQueue.queueSize(), 1);
    EXPECT_EQ(ntk::dynamicPtrCast<marv::FrameVector>(processorQueue.waitForNewEvent(0).data)->frames[0]->info().timestamp,
              400);
}

// With a frame subsampling, a held vector that the subsampling skips asks the sensor for the next
// frame once, as a skipped vector straight from the sensor does.
TEST_F(ScanLoop, AHeldVectorSkippedByTheSubsamplingAsksOnce)
{
    grabber->setSynchronous(true);
    ScannerParameters parameters;
    parameters.recordingMode = ScannerParameters::RecordFramesWithPose;
    parameters.feedbackMode = ScannerParameters::CPUFeedback;
    parameters.frameSubsampling = 2;
    scanner.setParameters(parameters);
    scanner.newScan(QDir(dir.file("live.mrvs")));
    scanner.setModelingPaused(false);
    drainRequests();
    const auto kept = vectorAt(100);
    scanner.onSynchronizedFrames(kept);
    scanner.onSynchronizedFrames(vectorAt(200));
    scanner.processorBlock().waitForNewEvent(0);
    scanner.onProcessedFrames(kept);
    scanner.onModelerEvent(frameUpdate(kept, 100));
    EXPECT_EQ(drainRequests(), 1);
    EXPECT_EQ(scanner.processorBlock().queueSize(), 0);
}
