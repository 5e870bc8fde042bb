// The whole live road on a rendered orbit: one simulated sensor in lock-step with the scanner,
// the CPU fusion through the reconstructor factory, a preview phase, then modelling, the final
// model and the stop.

#include "scanner_test_doubles.h"

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/sensors/grabber_set.h>

#include <testsupport/Eventually.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/SimulatedGrabber.h>
#include <testsupport/TempDir.h>
#include <testsupport/Trajectory.h>

#include <gtest/gtest.h>

#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using marv::ScanUpdate;

namespace {

// Spread over the 72 degree orbit below, this gives 1.2 degrees between frames.
constexpr int kFrames = 60;
constexpr int kPreviewFrames = 3;
// Generous: the race checker slows everything down many times.
constexpr auto kDeadline = std::chrono::minutes(10);

template <class Predicate>
bool eventually(Predicate done)
{
    return testsupport::eventually(done, kDeadline);
}

// Renders the orbit on two threads: painter 0 takes the even frames, painter 1 the odd ones. They
// write to different elements, so no lock is needed. Frame i gets the timestamp i *
// frameIntervalMsecs, from which the test later works out the orbit index again.
std::vector<ntk::RGBDImage> renderFrames(const testsupport::SyntheticRecording& r,
                                         const ntk::Ptr<ntk::RGBDCalibration>& calibration)
{
    // Full size from the start: growing the vector while the painters write would move the
    // elements under them.
    std::vector<ntk::RGBDImage> frames(kFrames);
    std::vector<std::thread> painters;
    constexpr int kPainters = 2;
    for (int p = 0; p < kPainters; ++p)
        painters.emplace_back([&, p] {
            for (int i = p; i < kFrames; i += kPainters)
                frames[size_t(i)] = r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration,
                                                     i * r.frameIntervalMsecs, r.options);
        });
    // The painters hold references to this function's locals and must end before it returns.
    for (std::thread& painter : painters)
        painter.join();
    return frames;
}

TEST(LiveScan, PreviewsThenRecordsEveryFrameWithItsPoseAndSavesTheFinalModel)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"marvfu"});
    testsupport::TempDir dir("live-scan");

    const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames, 72.0);
    const auto calibration = r.sensor.makeCalibration();
    auto grabber = ntk::makePtr<testsupport::SimulatedGrabber>(renderFrames(r, calibration), 0.0);
    grabber->setCalibration(calibration);
    grabber->setKeepFrameIndices(true);
    // Without looping the orbit is not played a second time, so recorded frames can be matched to
    // it index for index.
    grabber->setLoop(false);
    grabber->setSynchronous(true);
    grabber->connectToDevice();
    auto grabbers = ntk::makePtr<marv::GrabberSet>(std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber});

    scannertest::KeepingController controller;
    marv::GenericSLAMScanner scanner("scanner");
    scanner.setScannerController(&controller);
    scanner.setGrabberSet(grabbers);
    marv::ScannerParameters parameters;
    parameters.feedbackMode = marv::ScannerParameters::CPUFeedback;
    // The pose checks further down read the estimated pose stored with each recorded frame.
    parameters.recordingMode = marv::ScannerParameters::RecordFramesWithPose;
    scanner.setParameters(parameters);
    scanner.newScan(QDir(dir.file("live.mrvs")));
    EXPECT_EQ(controller.newScans(), 1);
    scanner.setBoundingBox(r.box);

    marv::ReconstructorFactoryParams reconstruction;
    reconstruction.setParameter("reconstruction_method", "kinect_fusion_cpu");
    reconstruction.setParameter("scene_type", "body");
    // Fusion on the modeller's own thread, not on the background meshing thread: the same poses
    // on every run, however loaded the machine.
    reconstruction.setParameter("kinect_fusion_realtime", false);
    // The scanner gets its reconstructor before any thread is started, so the first frame already
    // finds it in place.
    ntk::Ptr<marv::IncrementalReconstructor> reconstructor(reconstruction.createIncrementalReconstructor());
    ASSERT_TRUE(reconstructor);
    scanner.setReconstructor(reconstructor);

    grabber->start();
    scanner.start();

    // Preview: modelling is paused, so each frame becomes a point preview.
    const int preview = ScanUpdate::MeshChanged | ScanUpdate::SensorPosesChanged;
    // The count is cumulative, so step i waits for at least i updates that carry both flags before
    // it wakes the sensor again.
    for (int i = 1; i <= kPreviewFrames; ++i) {
        grabbers->wakeGrabbers();
        ASSERT_TRUE(eventually([&] { return controller.countWith(preview) >= i; })) << "preview " << i;
    }
    testsupport::processHubEvents();
    EXPECT_FALSE(outlet.of("marvfu").empty()) << "the preview's depth image reaches a watching outlet";
    // Paused modelling records nothing, while the captured mesh already holds the points of the
    // preview.
    EXPECT_EQ(scanner.scan()->sequence()->size(), 0);
    EXPECT_GT(scanner.scan()->capturedMesh()->numVertices(), 1000);

    // Modelling: from the first frame of the orbit, in lock-step (every answer wakes the sensor).
    grabber->restart();
    // The sensor is rewound before the pause ends. In the other order modelling could begin some
    // frames into the orbit, and recorded frame k would no longer be orbit frame k.
    scanner.setModelingPaused(false);
    // This one wake sets the chain going; the scanner's answers ask for the remaining frames.
    grabbers->wakeGrabbers();
    const auto sequence = scanner.scan()->sequence();
    // On a timeout the two numbers tell a sensor that stopped delivering from a scanner that
    // stopped recording.
    ASSERT_TRUE(eventually([&] { return sequence->size() >= kFrames; }))
        << sequence->size() << " frames recorded, " << grabber->deliveredFrames() << " delivered";

    double worst = 0;
    for (int k = 0; k < sequence->size(); ++k) {
        const ntk::RGBDImageInfo info = sequence->infoAt(k).info;
        ASSERT_TRUE(info.estimatedPose.hasCameraParams()) << k;
        // Undoes the timestamp made in renderFrames: orbit frame 7 carries 7 * frameIntervalMsecs,
        // and the division gives 7 again. A remainder would mean that the timestamp was altered on
        // the way.
        ASSERT_EQ(info.timestamp % r.frameIntervalMsecs, 0);
        const size_t i = size_t(info.timestamp / r.frameIntervalMsecs);
        ASSERT_LT(i, size_t(kFrames));
        EXPECT_EQ(i, size_t(k)) << "recorded in order";
        // Distance in metres between the tracked camera centre and the rendered one; the limit of
        // 0.01 is 10 mm for each frame, not an average.
        const double error = (testsupport::cameraCentre(info.estimatedPose) - r.cameraCentre(i)).norm();
        EXPECT_LT(error, 0.01) << "frame " << i;
        worst = std::max(worst, error);
    }
    std::printf("live scan: worst camera position error %.1f mm over %d frames\n", worst * 1000, sequence->size());
    EXPECT_TRUE(scanner.hasUnfinalizedModel());

    // The unfinalized flag has fallen when this call returns, but the saved model is announced by
    // a later controller update. The file is therefore looked for only after that update.
    scanner.finalizeModel();
    EXPECT_FALSE(scanner.hasUnfinalizedModel());
    ASSERT_TRUE(eventually([&] { return controller.countWith(ScanUpdate::FinalModelSaved) == 1; }));
    EXPECT_TRUE(QFileInfo::exists(scanner.scan()->directory().absoluteFilePath("meshes/captured.ply")));
    EXPECT_GT(scanner.scan()->capturedMesh()->numFaces(), 1000);

    scanner.stopAndWait();
    // The scanner and its four blocks are separate threads, and stopAndWait must have ended them
    // all. The list names its element type because the pointers have different classes.
    for (QThread* thread : std::initializer_list<QThread*>{&scanner, &scanner.synchronizerBlock(),
                                                           &scanner.processorBlock(), &scanner.slamBlock(),
                                                           &scanner.meshGeneratorBlock()})
        EXPECT_FALSE(thread->isRunning());
    EXPECT_EQ(grabber->listenerCount(), 0) << "the synchronizer stopped listening";
    // The test started the grabber itself, so it also stops it, after the scanner no longer
    // listens.
    grabber->stopAndWait();
}

} // namespace
