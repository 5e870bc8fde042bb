/*
 * Records synthetic frames into a sequence on disk and checks its entries, its folders and what a
 * second sequence reads back from them. Adding a frame writes it at once, or queues it when the
 * sequence is buffered; in that mode the files can be relied on only after a flush, a wait, a
 * settle or the sequence's destruction. Several tests therefore write with one sequence object and
 * load with another, so that nothing but the disk carries data between them. The rest cover
 * selection by rate, pose propagation, rewrites, removal, a full disk and damaged files.
 */
#include "scan_test_frames.h"

#include <marv/scan/rgbd_sequence_on_disk.h>

#include <testsupport/FileSizeLimit.h>
#include <testsupport/TempDir.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_system.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace {

using testsupport::TempDir;

// The helpers make frames of the first sensor with a chosen index and flags; tests that need the
// second sensor ask the rig directly.
class RgbdSequenceTest : public ::testing::Test
{
protected:
    // A frame of sensor 0 with the given frame index and sensor flags.
    ntk::Ptr<ntk::RGBDImage> frame(int index, bool depthFromSensor = true, bool colorFromSensor = true,
                                   bool posed = true) const
    {
        // Keeps the rig's frame number within 1 to 50 whatever the index: 100 gives 1 and 1039
        // gives 40. The real index is set on the next line.
        ntk::Ptr<ntk::RGBDImage> f = rig.frame(0, 1 + index % 50);
        f->infoRef().timestamp = index;
        f->infoRef().depthImageFromSensor = depthFromSensor;
        // This flag also decides the "-color" ending of the name, so two frames of equal index but
        // different colour flag get separate folders.
        f->infoRef().colorImageFromSensor = colorFromSensor;
        // A default pose has no camera parameters, which is how the code under test tells an
        // unposed frame.
        if (!posed)
            f->infoRef().estimatedPose = ntk::Pose3D();
        return f;
    }

    // Only sets the folder. Frames already on disk do not appear until loadFromDirectory is
    // called.
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequenceIn(const QString& directory) const
    {
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
        sequence->setDirectory(directory);
        return sequence;
    }

    // Two sensors, with the serials SIM-A and SIM-B.
    scantest::SyntheticRig rig{2, 32, 24};
};

// The gap is 1000 divided by the rate, cut to a whole number, and is measured from the last frame
// kept, not from the previous one. At rate 10 the gap is 100: 0 is kept, 40 dropped, 100 kept, 150
// dropped as only 50 after 100, and 210 kept.
TEST_F(RgbdSequenceTest, SelectByMaxFrameRateKeepsFramesAtLeastTheGapApart)
{
    struct Case
    {
        float rate;
        std::vector<int> indices;
        std::vector<bool> selected;
    };
    // Each case starts from entry 0 selected and every other entry deselected.
    const std::vector<Case> cases = {
        {10.0f, {0, 40, 100, 150, 210}, {true, false, true, false, true}},
        {30.0f, {0, 33, 40, 66, 100}, {true, true, false, true, true}}, // gap trunc(33.33) = 33
        {1000.0f, {0, 1, 1, 2}, {true, true, false, true}},
        {10.0f, {500}, {true}},                     // one entry: nothing changes
        {0.0f, {0, 10, 20}, {true, false, false}},  // no rate: nothing changes
        {-5.0f, {0, 10, 20}, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        TempDir dir("sequence");
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
        for (size_t i = 0; i < c.indices.size(); ++i)
            sequence->addFrame(frame(c.indices[i], true, i % 2 == 0)); // equal indices, distinct folders
        // Entries start out selected, so this pass is needed to deselect all but the first.
        // Without it a rate that changes nothing would look the same as one that keeps every
        // frame.
        sequence->selectByMaxFrameRate(1e-9f); // a gap beyond any index difference
        sequence->selectByMaxFrameRate(c.rate);
        for (size_t i = 0; i < c.indices.size(); ++i)
            EXPECT_EQ(sequence->infoAt(int(i)).selected, c.selected[i]) << "entry " << i;
        // Must bring back the entries that the rate passes deselected.
        sequence->selectAll();
        for (int i = 0; i < sequence->size(); ++i)
            EXPECT_TRUE(sequence->infoAt(i).selected);
    }
}

// The limit is strict: 39 away is accepted, 40 is not. For the colour frame at 1000, the pair 990
// and 1010 is a tie, which goes to the one added first.
TEST_F(RgbdSequenceTest, ColourFramesTakeThePoseOfTheNearestDepthFrameWithin40Milliseconds)
{
    struct Case
    {
        const char* what;
        std::vector<int> depthIndices;
        int expectedSource; // index of the depth frame whose pose is taken, -1 for none
    };
    const std::vector<Case> cases = {
        {"1039 is 39 away", {960, 1039}, 1039},
        {"40 away on both sides", {960, 1040}, -1},
        {"equal distance: the first listed wins", {990, 1010}, 990},
        {"exact match", {1000, 1020}, 1000},
        {"no depth frame", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("sequence");
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
        std::vector<ntk::Pose3D> poses;
        for (size_t i = 0; i < c.depthIndices.size(); ++i) {
            ntk::Ptr<ntk::RGBDImage> depth = frame(c.depthIndices[i], true, false);
            // Moves each depth frame by a different amount along x, 1 for the first and 2 for the
            // second, so the translation tells whose pose was taken.
            depth->infoRef().estimatedPose.applyTransformBefore(cv::Vec3f(float(i + 1), 0, 0), cv::Vec3f(0, 0, 0));
            poses.push_back(depth->info().estimatedPose);
            sequence->addFrame(depth);
        }
        // A colour frame without pose, and an unposed depth frame right next to it that must not
        // serve as a source.
        sequence->addFrame(frame(1000, false, true, false));
        // At distance 1 this is nearer than the source of most cases, so if unposed frames were
        // not passed over, it would win and leave the colour frame without a pose.
        sequence->addFrame(frame(1001, true, false, false));
        marv::propagatePosesToColorFrames(sequence);

        // The frame is built again only to get its name, which does not depend on the pose. An
        // unknown name gives an entry with an empty name, which the assertion catches before the
        // pose is looked at.
        const marv::RgbdSequenceEntry colour = sequence->infoByName(frame(1000, false, true)->frameName());
        ASSERT_FALSE(colour.name.empty());
        if (c.expectedSource < 0) {
            EXPECT_FALSE(colour.info.estimatedPose.hasCameraParams());
        } else {
            // The poses were stored in the order of the listed indices, so the position of the
            // index is also the position of its pose.
            const size_t source = size_t(std::find(c.depthIndices.begin(), c.depthIndices.end(), c.expectedSource)
                                         - c.depthIndices.begin());
            ASSERT_TRUE(colour.info.estimatedPose.hasCameraParams());
            // Compared exactly, because the pose is handed from entry to entry in memory and does
            // not pass through a file.
            EXPECT_EQ(colour.info.estimatedPose.cameraTranslation(), poses[source].cameraTranslation());
        }
    }
}

// The sequence is not buffered here, so the files are on disk as soon as addFrame returns and can
// be checked without a flush.
TEST_F(RgbdSequenceTest, FramesWrittenAtOnceReadBackProcessedWithTheirEntry)
{
    TempDir dir("sequence");
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.file("images"));
    const ntk::Ptr<ntk::RGBDImage> a = rig.frame(0, 3);
    const ntk::Ptr<ntk::RGBDImage> b = rig.frame(1, 3);
    sequence->addFrame(a);
    sequence->addFrame(b);
    ASSERT_EQ(sequence->size(), 2);
    EXPECT_EQ(sequence->indexOf(b->frameName()), 1);
    EXPECT_TRUE(QFileInfo(dir.file("images/SIM-A/view-00000099-color/raw/depth16bits.lzf")).isFile());

    const ntk::Ptr<ntk::RGBDImage> back = sequence->frameByName(b->frameName());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frameName(), b->frameName());
    EXPECT_EQ(cv::norm(back->rawDepth16bits(), b->rawDepth16bits(), cv::NORM_INF), 0.0);
    EXPECT_FALSE(back->depth().empty()); // the processor ran
    EXPECT_EQ(back->calibration(), b->calibration()); // the entry's info, with its calibration

    // Absent names and indices.
    EXPECT_FALSE(sequence->frameByName("SIM-A-99999999"));
    // Valid positions are 0 and 1. Outside them a frame comes back null and an entry comes back
    // with an empty name; neither raises.
    EXPECT_FALSE(sequence->frameAt(2));
    EXPECT_FALSE(sequence->frameAt(-1));
    EXPECT_TRUE(sequence->infoAt(5).name.empty());
    EXPECT_TRUE(sequence->infoByName("nothing").name.empty());
    // The calibration of the sequence is that of the first frame added, although the second sensor
    // has its own.
    EXPECT_EQ(sequence->calibration(), a->calibration());

    // One sensor description per serial, in order of appearance.
    const ntk::Ptr<marv::SensorList> sensors = sequence->sensors();
    // The list has one item per serial and not per frame, and each item carries the calibration of
    // its own sensor.
    ASSERT_EQ(sensors->size(), 2u);
    EXPECT_EQ((*sensors)[0].serial, "SIM-A");
    EXPECT_EQ((*sensors)[1].serial, "SIM-B");
    EXPECT_EQ((*sensors)[1].grabberType, "openni2");
    EXPECT_EQ((*sensors)[1].calibration, b->calibration());
}

// A rewrite writes the frame again into the folder its own info names; the name or index given
// selects nothing and the entries stay as they were.
TEST_F(RgbdSequenceTest, RewritesGoToTheFramesOwnFolderAndKeepTheEntries)
{
    TempDir dir("sequence");
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.file("images"));
    const ntk::Ptr<ntk::RGBDImage> a = rig.frame(0, 3);
    const ntk::Ptr<ntk::RGBDImage> b = rig.frame(0, 4);
    sequence->addFrame(a);
    sequence->addFrame(b);
    const std::string firstName = sequence->infoAt(0).name;

    using Rewrite = std::function<void(const ntk::Ptr<ntk::RGBDImage>&)>;
    // Both forms point at the second entry but are given a copy of the first frame, so the two
    // possible destinations can be told apart.
    const std::pair<const char*, Rewrite> rewrites[] = {
        {"by name", [&](const ntk::Ptr<ntk::RGBDImage>& f) { sequence->rewriteFrameByName(b->frameName(), f); }},
        {"at index", [&](const ntk::Ptr<ntk::RGBDImage>& f) { sequence->rewriteFrameAt(1, f); }},
    };
    unsigned short depth = 1000;
    for (const auto& rewrite : rewrites) {
        SCOPED_TRACE(rewrite.first);
        ntk::Ptr<ntk::RGBDImage> changed(new ntk::RGBDImage());
        // The copy takes over the info of `a` and with it the folder to write to. Working on a
        // separate image leaves `a` itself as it was for the second round.
        a->copyTo(*changed);
        // Gives 1001 in the first round and 1002 in the second, so the second check cannot pass on
        // pixels left by the first.
        changed->rawDepth16bitsRef().setTo(cv::Scalar(++depth));
        rewrite.second(changed);
        rewrite.second(ntk::Ptr<ntk::RGBDImage>()); // no frame: nothing written

        ASSERT_EQ(sequence->size(), 2);
        EXPECT_EQ(sequence->infoAt(0).name, firstName);
        // Reads the frame from disk through the first entry, whose folder must now hold the new
        // depth.
        const ntk::Ptr<ntk::RGBDImage> first = sequence->frameAt(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(cv::norm(first->rawDepth16bits(), changed->rawDepth16bits(), cv::NORM_INF), 0.0);
        // The entry that was named in the call must still read its original pixels.
        const ntk::Ptr<ntk::RGBDImage> second = sequence->frameAt(1);
        ASSERT_TRUE(second);
        EXPECT_EQ(cv::norm(second->rawDepth16bits(), b->rawDepth16bits(), cv::NORM_INF), 0.0);
    }
}

// If one calibration served the whole sequence, the frames of one sensor would come out in the
// other's size, 16 by 12 instead of 8 by 6 or the reverse.
TEST_F(RgbdSequenceTest, EachSensorsFramesReadBackWithThatSensorsCalibration)
{
    TempDir dir("sequence");
    const scantest::SyntheticRig large(1, 16, 12); // SIM-A
    const scantest::SyntheticRig small(2, 8, 6);   // sensor 1: SIM-B
    // With lens distortion, a sensor whose processor undistorts turns its frames into images of
    // the calibration's sizes.
    for (const ntk::Ptr<ntk::RGBDCalibration>& calibration : {large.calibration(0), small.calibration(1)}) {
        calibration->rgb_distortion = (cv::Mat1d(1, 5) << 1e-3, 0, 0, 0, 0);
        calibration->depth_distortion = calibration->rgb_distortion.clone();
        // The flags are derived from the coefficients, so they have to be updated after the
        // coefficients change and before any frame is processed.
        calibration->updateDistortionFlags();
    }
    // Changes the frame it is given and returns the same pointer. The grabber type is stored with
    // the frame, so processing after the load depends on it too.
    auto undistorting = [](ntk::Ptr<ntk::RGBDImage> frame) {
        frame->infoRef().grabberType = "softkinetic";
        return frame;
    };
    {
        // The frames of the two sensors are added in turn, so a calibration merely carried over
        // from the previous frame would not match. The block ends the writer, and the load below
        // has only the disk to go by.
        ntk::Ptr<marv::RgbdSequenceOnDisk> writer = sequenceIn(dir.path());
        for (int i = 1; i <= 2; ++i) {
            writer->addFrame(undistorting(large.frame(0, i)));
            writer->addFrame(undistorting(small.frame(1, i)));
        }
    }
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
    sequence->loadFromDirectory();
    ASSERT_EQ(sequence->size(), 4);
    for (int i = 0; i < sequence->size(); ++i) {
        const ntk::Ptr<ntk::RGBDImage> frame = sequence->frameAt(i);
        ASSERT_TRUE(frame) << i;
        const bool isLarge = frame->info().serial == "SIM-A";
        const cv::Size expected = isLarge ? cv::Size(16, 12) : cv::Size(8, 6);
        EXPECT_EQ(frame->depth().size(), expected) << frame->frameName();
        EXPECT_EQ(frame->rgb().size(), expected) << frame->frameName();
        // Asserted first because the next line reads through the pointer.
        ASSERT_TRUE(frame->calibration());
        EXPECT_EQ(frame->calibration()->depth_size, expected) << frame->frameName();
    }
}

// Without buffering the write error reaches the caller of addFrame, and the entry must not be left
// behind for a frame that has no files.
TEST_F(RgbdSequenceTest, UnwritableFrameRaisesAndAddsNoEntry)
{
    TempDir dir("sequence");
    ASSERT_TRUE(scantest::writeFile(dir.file("images"), "a file where the folder should be"));
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.file("images"));
    EXPECT_THROW(sequence->addFrame(rig.frame(0, 1)), ntk::exception);
    EXPECT_EQ(sequence->size(), 0);
}

TEST_F(RgbdSequenceTest, LoadingListsSerialFoldersThenViewFoldersInNameOrder)
{
    TempDir dir("sequence");
    {
        // Added in an order that differs from the expected one, so the order of the entries has to
        // come from the folder names and not from when they were written.
        ntk::Ptr<marv::RgbdSequenceOnDisk> writer = sequenceIn(dir.path());
        writer->addFrame(rig.frame(1, 10));         // SIM-B
        writer->addFrame(frame(100, false, true));  // SIM-A colour-only at 100
        writer->addFrame(frame(100, true, false));  // SIM-A depth-only at 100
        writer->addFrame(frame(20));                // SIM-A at 20
    }
    // Folders the loader must skip without failing: an unreadable calibration, and a folder whose
    // serial file names another sensor (each with an image, as a frame has).
    ASSERT_TRUE(scantest::writeFile(dir.file("SIM-A/view-00000300/calibration.yml"), "%YAML:1.0\n{{{{ not yaml"));
    // This folder lies under SIM-A while its serial file says SIM-B; the loader must not list it
    // under either sensor.
    ASSERT_TRUE(scantest::writeFile(dir.file("SIM-A/view-00000400/serial"), "SIM-B"));
    ASSERT_TRUE(scantest::writeFile(dir.file("SIM-A/view-00000400/timestamp"), "400"));
    for (const char* view : {"SIM-A/view-00000300", "SIM-A/view-00000400"})
        ASSERT_TRUE(scantest::writeFile(dir.file(QString(view) + "/raw/depth.raw"), "depth"));

    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
    {
        // Captures only the messages of this load, in which each skipped folder has to be named.
        scantest::LogCapture log;
        sequence->loadFromDirectory();
        EXPECT_TRUE(log.text().contains("view-00000300")) << log.text().toStdString();
        EXPECT_TRUE(log.text().contains("view-00000400"));
    }
    std::vector<std::string> names;
    for (int i = 0; i < sequence->size(); ++i)
        names.push_back(sequence->infoAt(i).name);
    // Zero padding makes the order of names the order of time, so 20 comes before 100. At equal
    // index the depth folder comes first, because its name is the beginning of the one with
    // "-color".
    EXPECT_EQ(names, (std::vector<std::string>{"SIM-A-00000020-color", "SIM-A-00000100", "SIM-A-00000100-color",
                                               "SIM-B-00000331-color"}));
    // Frames of the last serial folder share that folder's first calibration.
    ASSERT_TRUE(sequence->calibration());
    const ntk::Ptr<ntk::RGBDImage> b = sequence->frameAt(3);
    ASSERT_TRUE(b);
    // The rig is asked again for the same frame, which works because it gives equal pixels for
    // equal arguments.
    EXPECT_EQ(cv::norm(b->rawDepth16bits(), rig.frame(1, 10)->rawDepth16bits(), cv::NORM_INF), 0.0);
    EXPECT_TRUE(b->info().estimatedPose.hasCameraParams());

    // Entries already present stay: loading again appends.
    sequence->loadFromDirectory();
    // The four entries are listed a second time, as loading does not look for duplicates. To
    // reload, start from a new sequence; clear() is no substitute, since it deletes the frames
    // from disk.
    EXPECT_EQ(sequence->size(), 8);
}

// The stamps a frame can carry (from the first frame's 0 to the largest, eight digits) come back
// from the disk as they were written, in time order: the frames' folders are named by them.
TEST_F(RgbdSequenceTest, FrameStampsComeBackFromTheDiskInTimeOrder)
{
    // Ascending, so the list also serves as the expected order. Eight digits is where name order
    // and number order still agree: 100000000 would sort before 99999999.
    const std::vector<int> stamps = {0, 31, 999, 1000, 9999000, 10000000, 99999999};
    TempDir dir("sequence-stamps");
    {
        ntk::Ptr<marv::RgbdSequenceOnDisk> writer = sequenceIn(dir.path());
        for (int stamp : stamps)
            writer->addFrame(frame(stamp));
    }
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
    sequence->loadFromDirectory();
    std::vector<int> read;
    std::vector<std::string> names;
    for (int i = 0; i < sequence->size(); ++i) {
        read.push_back(sequence->infoAt(i).info.timestamp);
        names.push_back(sequence->infoAt(i).name);
    }
    EXPECT_EQ(read, stamps);
    // Asserted because front and back of an empty vector are undefined.
    ASSERT_EQ(names.size(), stamps.size());
    EXPECT_EQ(names.front(), "SIM-A-00000000-color");
    EXPECT_EQ(names.back(), "SIM-A-99999999-color");
}

TEST_F(RgbdSequenceTest, FlushWaitsForQueuedFramesDropsLostOnesAndRewritesInfo)
{
    TempDir dir("sequence");
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
    // Set before the first frame is added, so all twelve go through the queue.
    sequence->setBuffered(true);
    for (int i = 0; i < 12; ++i)
        sequence->addFrame(frame(i * 10));
    EXPECT_TRUE(sequence->flush());
    // A flush that lost nothing keeps every entry.
    ASSERT_EQ(sequence->size(), 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(QFileInfo(sequence->frameDirectoryAt(i) + "/raw/color.jpg").isFile()) << i;

    // A lost frame folder drops its entry; a changed info reaches the disk.
    ntk::removeDirectoryRecursively(sequence->frameDirectoryAt(4).toUtf8().toStdString());
    // This is a copy, so changing its pose has no effect on the sequence until it is handed back
    // by name below.
    marv::RgbdSequenceEntry entry = sequence->infoAt(7);
    entry.info.estimatedPose.applyTransformBefore(cv::Vec3f(0.5f, 0, 0), cv::Vec3f(0, 0, 0));
    sequence->setInfoByName(entry.name, entry.info);
    EXPECT_TRUE(sequence->flush());
    // Only the entry whose folder was removed goes; the others move up, so what was at 7 is now at
    // 6. Names stay valid across a flush, positions may not.
    ASSERT_EQ(sequence->size(), 11);
    EXPECT_EQ(sequence->indexOf(frame(40)->frameName()), -1);
    ntk::RGBDImageInfo onDisk;
    onDisk.loadFromDir(sequence->frameDirectory(entry.info), ntk::Ptr<ntk::RGBDCalibration>());
    // The pose went through a file, hence the tolerance. The shift of 0.5 is far larger than 1e-4,
    // so a file that was not rewritten would fail.
    EXPECT_LT(cv::norm(onDisk.estimatedPose.cameraTranslation() - entry.info.estimatedPose.cameraTranslation()), 1e-4);
}

// A disk that fills while recording: the frames that could not be written leave no cut folder and
// no entry, and the recording's stop hears how many frames the scan holds, how many were lost and
// why, once.
TEST_F(RgbdSequenceTest, FramesThatCouldNotBeWrittenAreDroppedAndToldOnce)
{
    TempDir dir("sequence-full");
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
    sequence->setBuffered(true);
    for (int i = 0; i < 5; ++i)
        sequence->addFrame(frame(i * 10));
    // First settles a recording without losses, to show that the notice is empty then and to have
    // five complete frames on disk.
    marv::RgbdSequenceOnDisk::WriteOutcome outcome = sequence->settleWrites();
    EXPECT_EQ(outcome.frames, 5);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_TRUE(outcome.notice().isEmpty());
    // The size limit is derived from a real image, so it does not depend on how well the encoder
    // compresses.
    const qint64 jpegBytes = QFileInfo(sequence->frameDirectoryAt(0) + "/raw/color.jpg").size();
    ASSERT_GT(jpegBytes, 200);

    const int saved = ntk::logLevel;
    ntk::logLevel = -1;
    {
        // Half an image's size, so the colour image cannot be written completely. The four frames
        // with stamps 50 to 80 are affected.
        testsupport::FileSizeLimit full(jpegBytes / 2);
        for (int i = 5; i < 9; ++i)
            sequence->addFrame(frame(i * 10));
        // Has to happen while the limit is in force: the queued frames are written in the
        // background, and any still waiting when the limit ends would be written whole.
        sequence->waitUntilWritten();
    }
    ntk::logLevel = saved;
    EXPECT_EQ(sequence->size(), 9) << "entries stay until the recording settles";
    // Settling removes the entries of the failed frames: 9 become 5, and the 4 are counted as
    // failed and not as lost to overload.
    outcome = sequence->settleWrites();
    EXPECT_EQ(outcome.frames, 5);
    EXPECT_EQ(sequence->size(), 5);
    EXPECT_EQ(outcome.failed, 4);
    EXPECT_EQ(outcome.lostToOverload, 0);
    const QString notice = outcome.notice();
    EXPECT_TRUE(notice.startsWith(QString("The recording in %1 holds 5 frames: 4 could not be written (Could not write ")
                                      .arg(QDir(dir.path()).absolutePath())))
        << notice.toStdString();
    // The first file of the frame folder the limit stops (its calibration, or its colour image
    // when the limit lets the calibration pass), with errno's reason.
    const QString reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    EXPECT_TRUE(notice.contains("/calibration.yml: " + reason) || notice.contains("/raw/color.jpg: " + reason))
        << notice.toStdString();

    ntk::Ptr<marv::RgbdSequenceOnDisk> reread = sequenceIn(dir.path());
    reread->loadFromDirectory();
    // Had a partly written folder been left behind, this load could list it as a sixth frame.
    EXPECT_EQ(reread->size(), 5) << "no cut frame folder is left";
    EXPECT_TRUE(sequence->settleWrites().notice().isEmpty()) << "told once";
}

// There is no flush or wait on purpose: the destructor alone must see that the queued frames are
// written before it returns.
TEST_F(RgbdSequenceTest, DestroyingTheSequenceLetsQueuedFramesLand)
{
    TempDir dir("sequence");
    std::vector<QString> folders;
    {
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
        sequence->setBuffered(true);
        for (int i = 0; i < 20; ++i) {
            sequence->addFrame(frame(i));
            // The folder is known from the entry as soon as the frame is queued, before its files
            // exist.
            folders.push_back(sequence->frameDirectoryAt(i));
        }
    }
    for (const QString& folder : folders)
        EXPECT_TRUE(QFileInfo(folder + "/raw/depth16bits.lzf").isFile()) << folder.toStdString();
}

TEST_F(RgbdSequenceTest, ClearRemovesFramesFromDiskButNeverFollowsLinks)
{
    TempDir dir("sequence");
    // Lies beside the sequence's folder, and its subfolder is named like a frame's view folder, so
    // a removal that went through the link would take it for a frame.
    const QString outside = dir.file("outside");
    ASSERT_TRUE(scantest::writeFile(outside + "/view-keep/file", "keep"));
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.file("images"));
    sequence->addFrame(frame(1));
    sequence->addFrame(rig.frame(1, 1));
    ASSERT_TRUE(QFile::link(outside, dir.file("images/linked")));

    sequence->clear();
    EXPECT_EQ(sequence->size(), 0);
    EXPECT_FALSE(QFileInfo::exists(dir.file("images/SIM-A")));
    EXPECT_FALSE(QFileInfo::exists(dir.file("images/SIM-B")));
    EXPECT_TRUE(QFileInfo(outside + "/view-keep/file").isFile());
    EXPECT_TRUE(QFileInfo(dir.file("images")).isDir()); // the link kept it

    // Removes the link itself and not what it points to.
    QFile::remove(dir.file("images/linked"));
    // The sequence can be used again after a clear. With the link gone, the second clear leaves
    // the base folder empty, and it is removed as well.
    sequence->addFrame(frame(1));
    sequence->clear();
    EXPECT_FALSE(QFileInfo::exists(dir.file("images")));

    // With an empty directory text nothing on disk is touched.
    ntk::Ptr<marv::RgbdSequenceOnDisk> other = sequenceIn(dir.file("images2"));
    other->addFrame(frame(2));
    // The entry is still listed but the sequence no longer has a folder, so the clear below must
    // not delete the frame written earlier.
    other->setDirectory(QString());
    other->clear();
    EXPECT_TRUE(QFileInfo(dir.file("images2/SIM-A")).isDir());
}

// Each round damages up to two files of an otherwise intact recording, loads it and reads every
// listed frame. Skipped folders and null frames are accepted; a crash or an escaping exception is
// not.
TEST_F(RgbdSequenceTest, DamagedFrameFilesNeverCrashLoadingOrReading)
{
    TempDir dir("sequence");
    {
        ntk::Ptr<marv::RgbdSequenceOnDisk> writer = sequenceIn(dir.path());
        for (int i = 0; i < 3; ++i)
            writer->addFrame(frame(i * 40));
    }
    QStringList files;
    QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // Three frames with at least nine files each.
    ASSERT_GE(files.size(), 27);
    std::map<QString, QByteArray> originals;
    for (const QString& file : files)
        originals[file] = scantest::readFile(file);

    // The fixed seed repeats the same draws on every run. Which file a draw hits also depends on
    // the order in which the directory walk returned them.
    std::mt19937 random(2024);
    scantest::LogCapture quiet; // the warnings of the damaged folders
    QStringList damaged;
    for (int round = 0; round < 150; ++round) {
        // Puts back last round's files first, so damage does not pile up from round to round.
        for (const QString& file : damaged)
            ASSERT_TRUE(scantest::writeFile(file, originals[file]));
        damaged.clear();
        // Damage two files: cut them short, or overwrite bytes at random.
        for (int n = 0; n < 2; ++n) {
            // Both draws can hit the same file. The second then starts from the original bytes
            // again and replaces the first damage.
            const QString file = files[int(random() % unsigned(files.size()))];
            damaged << file;
            QByteArray bytes = originals[file];
            if (random() % 2 == 0 || bytes.isEmpty()) {
                // The new length is between 0 and one less than the old, so at least one byte
                // goes. The check for an empty file avoids a remainder by zero.
                bytes.truncate(bytes.isEmpty() ? 0 : int(random() % unsigned(bytes.size())));
            } else {
                // Six writes at random places; two may meet, or a byte may get the value it had,
                // so fewer than six can really change.
                for (int k = 0; k < 6; ++k)
                    bytes[int(random() % unsigned(bytes.size()))] = char(random() & 0xFF);
            }
            ASSERT_TRUE(scantest::writeFile(file, bytes));
        }
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence = sequenceIn(dir.path());
        sequence->loadFromDirectory();
        // Damage may cost entries but must not create any beyond the three written.
        ASSERT_LE(sequence->size(), 3);
        // The result is ignored: the reading itself is what is tested, because files that load
        // does not reject may still fail to decode here.
        for (int i = 0; i < sequence->size(); ++i)
            sequence->frameAt(i); // a frame or null, never a crash
    }
}

} // namespace
