// The shared slow TUM stretch recorded in one command (kv_tum_recording_writer) and played by the
// recording grabber reconstructs as many frames as the same frames stored as the demo stores its
// frame folders: the recording path hands the fusion the same depth on the same pixel grid.
// Skips without the shared data.

#include <marv/reconstruct/reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/sensors/bvr_file_grabber.h>

#include <testsupport/Eventually.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <chrono>
#include <functional>

namespace {

// Stores `count` frames as a scan at `path`, as a recording stores them.
bool storeScan(const QString& path, int count, const std::function<ntk::Ptr<ntk::RGBDImage>(int)>& frameAt)
{
    marv::Scan scan(QDir(path), marv::Scan::CreateNew);
    auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
    sequence->setDirectory(QDir(path).absoluteFilePath("images"));
    scan.setSequence(sequence);
    for (int i = 0; i < count; ++i) {
        const ntk::Ptr<ntk::RGBDImage> frame = frameAt(i);
        if (!frame)
            return false;
        sequence->addFrame(frame);
    }
    scan.setBoundingBox(testsupport::TumSequence::deskBox());
    return scan.saveAll();
}

// The frames of the stored scan the CPU fusion reconstructs with a pose (the program's Reconstruct
// step on a room); -1 when the scan does not load or the reconstruction fails.
int reconstructedFrames(const QString& path)
{
    const ntk::Ptr<marv::Scan> scan =
        marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(path));
    if (!scan || !scan->sequence())
        return -1;
    marv::ReconstructorFactoryParams params;
    params.setParameter("reconstruction_method", "kinect_fusion_cpu");
    params.setParameter("scene_type", "room");
    params.setParameter("reconstruction_quality", "medium-quality");
    params.setParameter("kinect_fusion_realtime", false);
    std::unique_ptr<marv::Reconstructor> reconstructor(params.createReconstructor());
    if (!reconstructor)
        return -1;
    reconstructor->setBoundingBox(scan->boundingBox());
    if (!reconstructor->reconstructFromSequence(*scan->sequence()))
        return -1;
    int posed = 0;
    for (const ntk::Pose3D& pose : reconstructor->framePoses())
        posed += pose.hasCameraParams() ? 1 : 0;
    return posed;
}

void wake(ntk::RGBDGrabber& grabber)
{
    static ntk::EventBroadcaster token;
    grabber.newEvent(&token, ntk::Ptr<ntk::EventData>());
}

TEST(TumRecordingReconstruction, TheSlowStretchAsARecordingReconstructsAsItsFrameFolders)
{
    testsupport::qtApplication();
    testsupport::TumSequence tum;
    if (!tum.open(testsupport::TumSequence::sharedExcerptPath()))
        GTEST_SKIP() << "the shared data is not beside the checkout";
    testsupport::TempDir dir("tum-recording-reconstruction");
    testsupport::WorkingDirectory cwd(dir.path()); // the recording grabber leaves its calibration copy here

    QProcess writer;
    writer.start(KV_TUM_RECORDING_WRITER, {"slow", dir.file("slow.bvr")});
    ASSERT_TRUE(writer.waitForFinished(600000));
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    const int frames = int(tum.size());
    ASSERT_EQ(frames, 240);

    // The frame folders' frames, as the demo stores them.
    const auto calibration = testsupport::TumSequence::makeCalibration();
    ASSERT_TRUE(storeScan(dir.file("folders.mrvs"), frames, [&](int i) {
        auto frame = ntk::makePtr<ntk::RGBDImage>(tum.loadFrame(size_t(i), calibration));
        frame->infoRef().estimatedPose = ntk::Pose3D();
        return frame;
    }));

    // The recording's, as its grabber plays them in lock-step.
    ntk::BvrFileGrabber grabber(dir.fileUtf8("slow.bvr"));
    grabber.setPauses(0, 100);
    ASSERT_TRUE(grabber.connectToDevice());
    EXPECT_EQ(grabber.sourceNotice(), "");
    grabber.setSynchronous(true);
    grabber.start();
    const bool stored = storeScan(dir.file("recording.mrvs"), frames, [&](int i) -> ntk::Ptr<ntk::RGBDImage> {
        wake(grabber);
        if (!testsupport::eventually([&] { return int(grabber.frameCount()) >= i + 1; }, std::chrono::seconds(120)))
            return nullptr;
        auto frame = ntk::makePtr<ntk::RGBDImage>();
        grabber.copyImageTo(*frame);
        return frame;
    });
    grabber.stopAndWait();
    ASSERT_TRUE(stored);

    const int fromFolders = reconstructedFrames(dir.file("folders.mrvs"));
    const int fromRecording = reconstructedFrames(dir.file("recording.mrvs"));
    RecordProperty("framesFromFolders", fromFolders);
    RecordProperty("framesFromRecording", fromRecording);
    ASSERT_GT(fromFolders, 200);
    EXPECT_NEAR(fromRecording, fromFolders, 2) << "frames reconstructed from the recording and from the frame folders";
}

} // namespace
