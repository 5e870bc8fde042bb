// The real recorded sequence, as frame directories and as a recording file, played by the
// recorded-input grabbers through the grabber set into the scanner, which records every frame
// with an estimated pose.

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/file_grabber.h>
#include <marv/sensors/grabber_set.h>

#include <testsupport/BvrRecordingWriter.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <set>
#include <thread>

namespace {

// Counted by different timestamps, not by recorded entries.
constexpr size_t kSequenceFrames = 12;
// Played: a few more than are waited for, since the scanner skips frames while it starts.
constexpr size_t kPlayedFrames = kSequenceFrames + 8;

// Polls with a limit of four minutes, which covers tracking and fusing the frames on the CPU.
template <class Predicate>
bool sequenceEventually(Predicate done)
{
    return testsupport::eventually(done, std::chrono::minutes(4));
}

// Adds nothing to the base class. The scanner gets a plain pointer to it, so scanFrom declares it
// before the scanner and it is destroyed after it.
class QuietController : public marv::ScannerController
{
};

// Scans what `grabber` plays until `frames` frames are recorded; returns the recorded infos.
std::vector<ntk::RGBDImageInfo> scanFrom(const ntk::Ptr<ntk::RGBDGrabber>& grabber, const QString& scanPath)
{
    // In synchronous mode the grabber hands out a frame per request, so a slow scanner sets the
    // pace and the recording does not run past it. It is set before the thread starts.
    grabber->setSynchronous(true);
    auto grabbers = ntk::makePtr<marv::GrabberSet>(std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber});

    QuietController controller;
    marv::GenericSLAMScanner scanner("scanner");
    scanner.setScannerController(&controller);
    scanner.setGrabberSet(grabbers);
    marv::ScannerParameters parameters;
    parameters.feedbackMode = marv::ScannerParameters::CPUFeedback;
    // The recorded sequence is what this function waits on and returns, so recording must be on;
    // frames go in once they have an estimated pose.
    parameters.recordingMode = marv::ScannerParameters::RecordFramesWithPose;
    scanner.setParameters(parameters);
    scanner.newScan(QDir(scanPath));
    scanner.setBoundingBox(testsupport::TumSequence::deskBox());

    marv::ReconstructorFactoryParams reconstruction;
    reconstruction.setParameter("reconstruction_method", "kinect_fusion_cpu");
    reconstruction.setParameter("scene_type", "room");
    reconstruction.setParameter("reconstruction_quality", "medium-quality");
    reconstruction.setParameter("kinect_fusion_realtime", false);
    ntk::Ptr<marv::IncrementalReconstructor> reconstructor(reconstruction.createIncrementalReconstructor());
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(reconstructor);
    scanner.setReconstructor(reconstructor);

    grabber->start();
    scanner.start();
    scanner.setModelingPaused(false);
    // The first request. A synchronous grabber that nobody wakes would wait, and the scanner would
    // get no first frame to answer.
    grabbers->wakeGrabbers();
    // The scanner may record a frame more than once while its tracking recovers: wait for
    // kSequenceFrames different ones.
    const auto sequence = scanner.scan()->sequence();
    // A frame recorded twice keeps its timestamp, so the set counts it once: stamps 10, 20, 20, 30
    // are three frames. The scanner goes on adding entries while this runs, so each poll counts
    // afresh.
    auto distinctFrames = [&] {
        std::set<int> timestamps;
        for (int k = 0; k < sequence->size(); ++k)
            timestamps.insert(sequence->infoAt(k).info.timestamp);
        return timestamps.size();
    };
    // A timeout is noted but does not end the function: the threads below still have to be
    // stopped.
    EXPECT_TRUE(sequenceEventually([&] { return distinctFrames() >= kSequenceFrames; }))
        << sequence->size() << " frames recorded";
    // The scanner stops first, so nothing waits for frames when the grabber ends, and the sequence
    // no longer grows while it is copied.
    scanner.stopAndWait();
    grabber->stopAndWait();
    std::vector<ntk::RGBDImageInfo> infos;
    for (int k = 0; k < sequence->size(); ++k)
        infos.push_back(sequence->infoAt(k).info);
    return infos;
}

// Plays the same frames from both forms and expects the same outcome: poses on the recorded
// frames, playing order kept and the source's serial. It is skipped where the sequence is not
// available.
TEST(RecordedSequenceScan, FrameDirectoriesAndTheRecordingReachTheScanner)
{
    testsupport::qtApplication();
    testsupport::TumSequence tum;
    if (!tum.open(testsupport::TumSequence::sharedExcerptPath()))
        GTEST_SKIP() << "the recorded sequence is not beside the checkout";
    testsupport::TempDir dir("recorded-scan");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path()); // the recording grabber leaves its calibration copy here

    const QString views = dir.file("tum_fr1");
    testsupport::writeTumFrameDirectories(tum, kPlayedFrames, views);
    const QString recording = dir.file("tum_fr1.bvr");
    testsupport::writeTumRecording(tum, kPlayedFrames, recording);

    // One way to play the sequence, with the grabber type its frames must report; the type also
    // names the scan's folder, which keeps the two scans apart.
    struct Source
    {
        const char* name;
        ntk::Ptr<ntk::RGBDGrabber> grabber;
        std::string type;
    };
    auto folder = ntk::makePtr<ntk::FileGrabber>(views);
    // The folder grabber is handed its calibration here, while the recording brings its own.
    folder->setCalibration(testsupport::TumSequence::makeCalibration());
    auto file = ntk::makePtr<ntk::BvrFileGrabber>(recording.toStdString());
    const Source sources[] = {{"frame directories", folder, "openni2"}, {"recording", file, "bvr-kr1"}};
    for (const Source& s : sources) {
        ASSERT_TRUE(s.grabber->connectToDevice()) << s.name;
        const auto infos = scanFrom(s.grabber, dir.file(QString("%1.mrvs").arg(s.type.c_str())));
        ASSERT_GE(infos.size(), kSequenceFrames) << s.name;
        for (size_t k = 0; k < infos.size(); ++k) {
            // Neither source stores this name for the test to read: it is the folder's name in one
            // case and the recording's file name without its extension in the other.
            EXPECT_EQ(infos[k].serial, "tum_fr1") << s.name << " frame " << k;
            EXPECT_TRUE(infos[k].estimatedPose.hasCameraParams()) << s.name << " frame " << k;
            if (k > 0) {
                // Equal stamps are allowed because the scanner may record a frame again.
                EXPECT_GE(infos[k].timestamp, infos[k - 1].timestamp) << s.name << ": recorded in playing order";
            }
        }
        EXPECT_EQ(s.grabber->grabberType(), s.type);
    }
    QDir::setCurrent(previous);
}

} // namespace
