// A recording as the scanner makes it: two synthetic 640x480 sensors at 30 frames per second
// through the background writer into a ".mrvs" scan with meshes, box, sensor poses and
// properties; then the scan is reloaded (from its directory, or through a zip archive) and
// compared with what was recorded, field by field.

#include "scan_test_frames.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scan_serializer_zip.h>

#include <testsupport/TempDir.h>

#include <ntk/camera/rgbd_calibration.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QCryptographicHash>
#include <QDir>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>

namespace {

using marv::Scan;
using marv::ScanPtr;
using testsupport::TempDir;

// At 30 frames per second this is a recording of ten seconds, or 600 frames from both sensors
// together.
constexpr int kFramesPerSensor = 300;
// The zip form deflates everything once more (about 13 MB/s on a busy machine): half the frames
// keep that test within its time.
constexpr int kZipFramesPerSensor = 150;
constexpr int kSensors = 2;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFramesPerSecond = 30.0;
// Views rendered per sensor; the frames cycle through them (each frame stamped with its index).
constexpr int kDistinctViews = 20;
// Colour thumbnails average the JPEG noise away: they match much closer than full images.
constexpr int kThumbnailWidth = 80;
// 80x60 keeps the 4:3 shape, so each thumbnail pixel averages a block of 8x8 pixels.
constexpr int kThumbnailHeight = 60;
constexpr double kMinThumbnailPsnr = 32.0;

// Hashes the pixel bytes as one run. A matrix with gaps between its rows is cloned first, which
// packs them, or the padding would enter the hash and the end of the image would be missed.
// fromRawData does not copy, so the packed matrix has to live until the hash is done. A 16-bit
// 640x480 depth image gives 614400 bytes.
QByteArray digest(const cv::Mat& image)
{
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    return QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char*>(packed.data), int(packed.total() * packed.elemSize())),
        QCryptographicHash::Sha1);
}

cv::Mat thumbnail(const cv::Mat& color)
{
    cv::Mat small;
    cv::resize(color, small, cv::Size(kThumbnailWidth, kThumbnailHeight), 0, 0, cv::INTER_AREA);
    return small;
}

// The seed fixes the generator's sequence, and different seeds keep the two meshes of a recording
// apart, so a mix-up between them would show. Vertices are not shared between faces: 3000 vertices
// make 1000 triangles, and one or two left over at the end would belong to none.
ntk::Ptr<marv::Mesh> randomMesh(unsigned seed, int vertexCount)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    ntk::Mesh mesh;
    for (int i = 0; i < vertexCount; ++i) {
        mesh.vertices.emplace_back(coordinate(random), coordinate(random), coordinate(random));
        mesh.colors.emplace_back(uchar(random() & 0xFF), uchar(random() & 0xFF), uchar(random() & 0xFF));
    }
    for (int i = 0; i + 2 < vertexCount; i += 3)
        mesh.faces.emplace_back(i, i + 1, i + 2);
    return ntk::Ptr<marv::Mesh>(new marv::Mesh(mesh));
}

// What was recorded, frame by frame.
struct RecordedFrame
{
    ntk::RGBDImageInfo info;
    // A digest stands in for the depth image because depth must come back bit for bit, and keeping
    // 600 raw depth images would take about 370 MB. Colour is stored with loss, so it needs a
    // small image that can be compared by similarity instead.
    QByteArray depthDigest;
    cv::Mat colorThumbnail;
};

// The expected side of the comparison. record() fills it in, and expectRecordedScan() holds the
// reloaded scan against it.
struct Recording
{
    ScanPtr scan;
    int framesPerSensor = 0;
    std::map<std::string, RecordedFrame> frames; // by frame name
    // Valid once saveAll has flushed the writer; the frame counts on both sides are checked with
    // it.
    int dropped = 0;
    marv::BoundingBox box;
    marv::ProcessedMeshTransform transform{10, -20, 30, 12.5f};
    ntk::Ptr<marv::Mesh> captured;
    ntk::Ptr<marv::Mesh> reconstructed;
    QString notes = QString::fromUtf8("Recorded by the round-trip test \xe2\x9c\x93\nsecond line");
};

// Records `framesPerSensor` frames of each sensor at kFramesPerSecond into a new scan at `path`,
// then saves everything (which flushes the frame writer).
void record(const QString& path, const scantest::SyntheticRig& rig, int framesPerSensor, Recording& r)
{
    r.framesPerSensor = framesPerSensor;
    r.scan = ScanPtr(new Scan(QDir(path), Scan::CreateNew));
    // Directory and buffering are set before the first frame is added, so that all frames take the
    // background path into the scan's own images directory.
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
    sequence->setDirectory(r.scan->directory().absoluteFilePath("images"));
    sequence->setBuffered(true);
    r.scan->setSequence(sequence);
    r.scan->setScannerId(marv::BodyScene);
    r.box.box = ntk::Box3f(-0.7f, -1.1f, -2.3f, 1.4f, 2.2f, 1.3f);
    r.box.ry = 0.3f;
    r.scan->setBoundingBox(r.box);
    r.scan->writeProcessedMeshTransform(r.transform);
    r.scan->setBoundingBoxYCenterAsHeightPercent(45.0f);
    r.scan->setInfoText(r.notes);

    const auto period = std::chrono::duration<double>(1.0 / kFramesPerSecond);
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < framesPerSensor; ++k) {
        ntk::Ptr<marv::FrameVector> set(new marv::FrameVector());
        for (int s = 0; s < kSensors; ++s) {
            const ntk::Ptr<ntk::RGBDImage> frame = rig.frame(s, k);
            sequence->addFrame(frame);
            set->frames.push_back(frame);
            // The expectation is taken from the frame in memory, whether or not the writer later
            // drops it. Entries are keyed by frame name, so names have to differ between sensors
            // as well as between frames.
            RecordedFrame& recorded = r.frames[frame->frameName()];
            recorded.info = frame->info();
            recorded.depthDigest = digest(frame->rawDepth16bits());
            recorded.colorThumbnail = thumbnail(frame->rawRgb());
        }
        // Published after the inner loop, so the set holds one frame from each sensor for the same
        // index.
        r.scan->setLatestFrameSet(set);
        // Deadlines are counted from the start and not from the previous wake-up, so a slow
        // iteration does not shift the later ones. Frame 0 ends about 33 ms after the start and
        // frame 299 at about 10 s. A deadline already past returns at once, which lets the loop
        // catch up.
        std::this_thread::sleep_until(start + (k + 1) * std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
    }

    r.captured = randomMesh(1, 3000);
    r.reconstructed = randomMesh(2, 6000);
    r.scan->setCapturedMesh(r.captured);
    r.scan->setReconstructedMesh(r.reconstructed);
    ntk::Ptr<marv::SensorPoses> poses(new marv::SensorPoses());
    // The sensor list comes from the sequence, so this has to follow the recording loop.
    poses->setSensors(sequence->sensors());
    r.scan->setSensorPoses(poses);

    QString error;
    // A fatal failure here returns from record() but not from the test that called it, which is
    // why the tests check HasFatalFailure() afterwards.
    ASSERT_TRUE(r.scan->saveAll(&error)) << error.toStdString();
    // Read after saveAll, since frames still waiting in the writer could change the count before
    // the flush.
    r.dropped = sequence->droppedFrames();
    EXPECT_EQ(sequence->failedWrites(), 0);
    // Frames lost to overload (if the machine was too busy) have no entry left after the flush.
    EXPECT_EQ(sequence->size() + r.dropped, kSensors * framesPerSensor);
    ::testing::Test::RecordProperty("dropped_frames", r.dropped);
}

// Vertices and colours are compared exactly, so the mesh format must not round them. Normals are
// checked by count against the loaded mesh itself, because randomMesh() sets none to compare with.
void expectSameMesh(const ntk::Ptr<marv::Mesh>& loaded, const ntk::Ptr<marv::Mesh>& recorded)
{
    ASSERT_TRUE(loaded);
    const ntk::Mesh& a = loaded->mesh();
    const ntk::Mesh& b = recorded->mesh();
    ASSERT_EQ(a.vertices.size(), b.vertices.size());
    EXPECT_TRUE(a.vertices == b.vertices);
    EXPECT_TRUE(a.colors == b.colors);
    ASSERT_EQ(a.faces.size(), b.faces.size());
    EXPECT_TRUE(a.faces == b.faces);
    EXPECT_EQ(a.normals.size(), a.vertices.size()); // recomputed on load
}

// NORM_INF takes the largest difference of a single matrix element, so no element may be off by
// 1e-4 or more. Unlike the box, poses are allowed a small rounding error.
void expectSamePose(const ntk::Pose3D& a, const ntk::Pose3D& b)
{
    ASSERT_EQ(a.hasCameraParams(), b.hasCameraParams());
    EXPECT_LT(cv::norm(a.cameraTransformMatDouble(), b.cameraTransformMatDouble(), cv::NORM_INF), 1e-4);
    EXPECT_NEAR(a.focalX(), b.focalX(), 1e-3);
    EXPECT_NEAR(a.imageCenterY(), b.imageCenterY(), 1e-3);
}

// Compares a reloaded scan with the recording.
void expectRecordedScan(const Scan& loaded, const Recording& r, const scantest::SyntheticRig& rig)
{
    // Properties, notes, meshes.
    const marv::BoundingBox box = loaded.boundingBox();
    // Exact equality is intended: the floats have to survive being stored without losing a bit.
    EXPECT_EQ(box.box.x, r.box.box.x);
    EXPECT_EQ(box.box.y, r.box.box.y);
    EXPECT_EQ(box.box.z, r.box.box.z);
    EXPECT_EQ(box.box.width, r.box.box.width);
    EXPECT_EQ(box.box.height, r.box.box.height);
    EXPECT_EQ(box.box.depth, r.box.box.depth);
    EXPECT_EQ(box.rx, r.box.rx);
    EXPECT_EQ(box.ry, r.box.ry);
    EXPECT_EQ(box.rz, r.box.rz);
    const marv::ProcessedMeshTransform t = loaded.processedMeshTransformParameters();
    EXPECT_EQ(t.rx, r.transform.rx);
    EXPECT_EQ(t.ry, r.transform.ry);
    EXPECT_EQ(t.rz, r.transform.rz);
    EXPECT_EQ(t.ty, r.transform.ty);
    EXPECT_EQ(loaded.scannerId(), marv::BodyScene);
    EXPECT_FLOAT_EQ(loaded.boundingBoxYCenterAsHeightPercent(), 45.0f);
    EXPECT_EQ(loaded.infoText(), r.notes);
    expectSameMesh(loaded.capturedMesh(), r.captured);
    expectSameMesh(loaded.reconstructedMesh(), r.reconstructed);
    // The recording sets no processed mesh, so loading must not produce one.
    EXPECT_FALSE(loaded.processedMesh());

    // Every frame that reached the disk, with its info and planes.
    const ntk::Ptr<marv::RgbdSequence> sequence = loaded.sequence();
    ASSERT_TRUE(sequence);
    ASSERT_EQ(sequence->size() + r.dropped, kSensors * r.framesPerSensor);
    std::map<std::string, int> lastIndex; // per serial, the last frame on disk
    for (int i = 0; i < sequence->size(); ++i) {
        const marv::RgbdSequenceEntry entry = sequence->infoAt(i);
        // Looked up by name because dropped frames shift positions: entry i on disk need not be
        // the i-th frame recorded.
        const auto found = r.frames.find(entry.name);
        ASSERT_NE(found, r.frames.end()) << entry.name;
        SCOPED_TRACE(entry.name);
        const ntk::RGBDImageInfo& expected = found->second.info;
        EXPECT_EQ(entry.info.serial, expected.serial);
        EXPECT_EQ(entry.info.timestamp, expected.timestamp);
        EXPECT_EQ(entry.info.grabberType, expected.grabberType);
        EXPECT_EQ(entry.info.version, expected.version);
        EXPECT_EQ(entry.info.depthImageFromSensor, expected.depthImageFromSensor);
        EXPECT_EQ(entry.info.colorImageFromSensor, expected.colorImageFromSensor);
        EXPECT_TRUE(entry.selected);
        expectSamePose(entry.info.estimatedPose, expected.estimatedPose);
        ASSERT_TRUE(entry.info.calibration);
        EXPECT_LT(cv::norm(entry.info.calibration->depth_intrinsics, expected.calibration->depth_intrinsics), 1e-9);
        EXPECT_LT(cv::norm(entry.info.calibration->rgb_intrinsics, expected.calibration->rgb_intrinsics), 1e-9);
        // A serial seen for the first time starts at 0 in the map. Taking the maximum makes the
        // result independent of the order in which the sequence lists its entries.
        lastIndex[entry.info.serial] = std::max(lastIndex[entry.info.serial], entry.info.timestamp);

        const ntk::Ptr<ntk::RGBDImage> frame = sequence->frameAt(i);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->rawDepth16bits().size(), cv::Size(kWidth, kHeight));
        // Depth has to match exactly, while colour passes when its thumbnail is more than 32 dB
        // PSNR from the recorded one.
        EXPECT_EQ(digest(frame->rawDepth16bits()), found->second.depthDigest);
        EXPECT_GT(cv::PSNR(thumbnail(frame->rawRgb()), found->second.colorThumbnail), kMinThumbnailPsnr);
        EXPECT_FALSE(frame->depth().empty());
    }

    // Sensors and the last pose of each.
    const ntk::Ptr<marv::SensorPoses> poses = loaded.sensorPoses();
    ASSERT_TRUE(poses && poses->sensors);
    ASSERT_EQ(poses->sensors->size(), size_t(kSensors));
    for (int s = 0; s < kSensors; ++s) {
        SCOPED_TRACE(rig.serial(s));
        EXPECT_EQ((*poses->sensors)[size_t(s)].serial, rig.serial(s));
        EXPECT_EQ((*poses->sensors)[size_t(s)].grabberType, "openni2");
        const int last = lastIndex[rig.serial(s)];
        // The expected pose belongs to the last frame that reached the disk, not the last one
        // recorded. If a sensor's final frame was dropped, the one before it counts. The map is
        // ordered by name, so the search goes by serial and timestamp together.
        const auto lastFrame = std::find_if(r.frames.begin(), r.frames.end(), [&](const auto& f) {
            return f.second.info.serial == rig.serial(s) && f.second.info.timestamp == last;
        });
        ASSERT_NE(lastFrame, r.frames.end());
        expectSamePose(poses->pose(rig.serial(s)), lastFrame->second.info.estimatedPose);
    }
    // The frame index of the poses is expected to equal the timestamp of the last frame on disk
    // from the last sensor.
    EXPECT_EQ(poses->frameIndex, lastIndex[rig.serial(kSensors - 1)]);
}

class ScanRoundTrip : public ::testing::Test
{
protected:
    // With 20 views and 300 frames per sensor, each view comes round 15 times.
    scantest::SyntheticRig rig{kSensors, kWidth, kHeight, kDistinctViews};
    TempDir dir{"round-trip"};
    Recording recording;
};

TEST_F(ScanRoundTrip, RecordedScanDirectoryReloadsFieldByField)
{
    record(dir.file("recording.mrvs"), rig, kFramesPerSensor, recording);
    // Without this stop the test would go on to load and compare a scan that may not have been
    // saved completely.
    ASSERT_FALSE(HasFatalFailure());
    // Loads through a new serializer into a separate Scan object, so the values compared come from
    // the directory and not from the recording's memory.
    const ScanPtr loaded = marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(dir.file("recording.mrvs")));
    EXPECT_TRUE(loaded->isLoadedFromDisk());
    expectRecordedScan(*loaded, recording, rig);
}

TEST_F(ScanRoundTrip, ZippedScanReloadsFieldByField)
{
    record(dir.file("recording.mrvs"), rig, kZipFramesPerSensor, recording);
    ASSERT_FALSE(HasFatalFailure());
    // The archive lies outside the recording's directory, so it does not become part of the scan
    // it packs.
    const QString archive = dir.file("shared/scan.zip");
    marv::ScanSerializerZip zip;
    zip.save(ntk::SerializerTarget::forFile(archive), recording.scan);
    // The recording itself is untouched by saving.
    EXPECT_EQ(recording.scan->directory().absolutePath(), QDir(dir.file("recording.mrvs")).absolutePath());

    const ScanPtr loaded = zip.load(ntk::SerializerTarget::forFile(archive));
    // The loaded scan has a directory of its own to read from, and the version file must match to
    // the byte, newline included.
    EXPECT_EQ(scantest::readFile(loaded->directory().filePath("version")), "1.0\n");
    expectRecordedScan(*loaded, recording, rig);
}

} // namespace
