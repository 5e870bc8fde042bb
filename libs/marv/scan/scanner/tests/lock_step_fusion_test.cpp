// A played frame folder scanned in lock-step by the body scanner with the CPU fusion, as the
// program does with "--sync": a loaded machine (a long preview before Record, a modelling held
// back on some frames) changes nothing, frame for frame and pose for pose.

#include <marv/reconstruct/kinfu_incremental_reconstructor.h>
#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/scan/scanner/scene_scanners.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/file_grabber.h>
#include <marv/sensors/grabber_set.h>

#include <testsupport/Eventually.h>
#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace lockstepfusion {

// A re-ask delay the test outwaits quickly.
constexpr int kRearmMsecs = 300;

// The CPU fusion, with `hold` called before each frame it is given (its index from 0): a slow
// modelling stage.
class HeldFusion : public marv::KinfuIncrementalReconstructor
{
public:
    explicit HeldFusion(std::function<void(int)> hold) : m_hold(std::move(hold)) {}

    bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint) override
    {
        m_hold(m_given++);
        return KinfuIncrementalReconstructor::addNewImage(frame, poseHint);
    }

private:
    std::function<void(int)> m_hold;
    int m_given = 0;
};

class QuietController : public marv::ScannerController
{
};

struct Delays
{
    int previewMsecs = 0;         // the first frame shown this long before Record
    std::vector<int> heldFrames;  // modelled frames held back...
    int holdMsecs = 0;            // ...this long each
};

struct Outcome
{
    int delivered = 0;
    std::vector<cv::Vec3f> translations, rotations; // of the recorded frames, in order
};

class LockStepFusion : public ::testing::Test
{
protected:
    static constexpr int kFrames = 12;

    void SetUp() override
    {
        // 2.5 degrees a frame, as the program's walks play.
        recording = testsupport::bodyRecording(kFrames, 30.0);
        calibration = recording.sensor.makeCalibration();
        for (int i = 0; i < kFrames; ++i)
            testsupport::writeFrameDirectory(recording.sensor.capture(recording.scene, recording.cameras[size_t(i)],
                                                                      calibration, i * recording.frameIntervalMsecs,
                                                                      recording.options),
                                             dir.file(QStringLiteral("frames/view%1").arg(i, 4, 10, QChar('0'))));
    }

    // Plays the folder in lock-step: the first frame is shown in the preview, Record is pressed
    // (after the preview delay) and every later frame is modelled and recorded with its pose.
    Outcome scan(const QString& name, const Delays& delays)
    {
        auto grabber = ntk::makePtr<ntk::FileGrabber>(dir.file("frames"));
        grabber->setCalibration(calibration);
        EXPECT_TRUE(grabber->connectToDevice());
        grabber->setSynchronous(true);
        auto grabbers = ntk::makePtr<marv::GrabberSet>(std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber});

        QuietController controller;
        marv::BodyScanner scanner;
        scanner.setScannerController(&controller);
        scanner.setGrabberSet(grabbers);
        scanner.setLockStepRearmMsecs(kRearmMsecs);
        marv::ScannerParameters parameters;
        parameters.feedbackMode = marv::ScannerParameters::CPUFeedback;
        parameters.recordingMode = marv::ScannerParameters::RecordFramesWithPose;
        scanner.setParameters(parameters);
        scanner.newScan(QDir(dir.file(name + ".mrvs")));
        scanner.setBoundingBox(recording.box);
        // The body scanner's own fusion (lock-step, as its sensor plays), held back as asked.
        const ntk::Ptr<marv::IncrementalReconstructor> made = scanner.slamBlock().reconstructor();
        EXPECT_TRUE(made && made->getParameter("kinect_fusion_lock_step").toBool());
        auto held = ntk::makePtr<HeldFusion>([&delays](int frame) {
            for (int f : delays.heldFrames)
                if (f == frame)
                    std::this_thread::sleep_for(std::chrono::milliseconds(delays.holdMsecs));
        });
        held->setParameters(*made->parameterSet());
        scanner.setReconstructor(held);

        scanner.setModelingPaused(true);
        grabber->start();
        scanner.start();
        const auto sequence = scanner.scan()->sequence();
        EXPECT_TRUE(testsupport::eventually([&] { return scanner.scan()->latestFrameSet() != nullptr; },
                                            std::chrono::minutes(2)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delays.previewMsecs));
        // Record, as the controller presses it.
        scanner.setModelingPaused(false);
        scanner.setCapturePaused(false);
        // Played through: the last frame was answered (and recorded) before the next was asked.
        EXPECT_TRUE(testsupport::eventually([&] { return grabber->playedThrough(); }, std::chrono::minutes(4)))
            << sequence->size() << " recorded";
        scanner.stopAndWait();
        grabber->stopAndWait();

        Outcome outcome;
        outcome.delivered = int(grabber->frameCount());
        for (int k = 0; k < sequence->size(); ++k) {
            const ntk::Pose3D& pose = sequence->infoAt(k).info.estimatedPose;
            outcome.translations.push_back(pose.cameraTranslation());
            outcome.rotations.push_back(pose.rotationVector());
        }
        return outcome;
    }

    testsupport::TempDir dir{"lock-step-fusion"};
    testsupport::SyntheticRecording recording;
    ntk::Ptr<ntk::RGBDCalibration> calibration;
};

TEST_F(LockStepFusion, ALoadedMachineScansTheSameFramesAndPoses)
{
    const Outcome prompt = scan("prompt", Delays{});
    Delays loaded;
    loaded.previewMsecs = 3 * kRearmMsecs;
    loaded.heldFrames = {1, 4, 5};
    loaded.holdMsecs = 3 * kRearmMsecs;
    const Outcome held = scan("held", loaded);

    EXPECT_EQ(prompt.delivered, kFrames);
    EXPECT_EQ(held.delivered, kFrames) << "one request per frame";
    // The frame shown in the preview is not modelled; every later one is tracked and recorded.
    ASSERT_EQ(int(prompt.translations.size()), kFrames - 1);
    ASSERT_EQ(held.translations.size(), prompt.translations.size());
    for (size_t k = 0; k < prompt.translations.size(); ++k) {
        EXPECT_EQ(held.translations[k], prompt.translations[k]) << "frame " << k;
        EXPECT_EQ(held.rotations[k], prompt.rotations[k]) << "frame " << k;
    }
    // The orbit moved the camera: the poses are the tracking's, not a default.
    EXPECT_GT(cv::norm(prompt.translations.back() - prompt.translations.front()), 0.1);
}

} // namespace lockstepfusion
