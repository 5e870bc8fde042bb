// Offline reconstruction end to end: recordings stored as scans are reconstructed through the
// factory with the CPU fusion, as the reconstruction task does it: one pose per recorded frame,
// the cleaned mesh close to the true surface, the live view and the mesh on the hub, and
// keyframes chosen from the stored poses.

#include <marv/reconstruct/frame_pool.h>
#include <marv/reconstruct/keyframe_extractor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/reconstruct/incremental_reconstructor.h>

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>


#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

Eigen::Isometry3d transformOf(const ntk::Pose3D& pose)
{
    const cv::Mat m = pose.cameraTransformMatDouble();
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            t.matrix()(r, c) = m.at<double>(r, c);
    return t;
}

// What the reconstruction task does after a successful replay: each frame's pose goes into its
// entry of the scan's sequence.
void storeFramePoses(marv::RgbdSequence& sequence, const std::vector<ntk::Pose3D>& poses)
{
    for (int i = 0; i < sequence.size(); ++i) {
        marv::RgbdSequenceEntry entry = sequence.infoAt(i);
        entry.info.estimatedPose = poses.at(size_t(i));
        sequence.setInfoByName(entry.name, entry.info);
    }
}

// Records frames into a new scan directory, as a recording does: the frames go into the scan's
// "images" sequence, the box into its properties, and the scan is saved.
template <class FrameSource>
void recordScan(const QString& directory, const ntk::BoundingBox& box, int count, FrameSource frameAt)
{
    marv::Scan scan(QDir(directory), marv::Scan::CreateNew);
    auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
    sequence->setDirectory(QDir(directory).absoluteFilePath("images"));
    scan.setSequence(sequence);
    // Frames are made a batch at a time on threads of their own (decoding and rendering
    // dominate), then added in order.
    constexpr int kBatch = 8;
    std::vector<ntk::Ptr<ntk::RGBDImage>> batch(kBatch);
    for (int first = 0; first < count; first += kBatch) {
        const int n = std::min(kBatch, count - first);
        std::vector<std::thread> makers;
        for (int k = 0; k < n; ++k)
            makers.emplace_back([&, k] { batch[size_t(k)] = frameAt(first + k); });
        for (std::thread& maker : makers)
            maker.join();
        for (int k = 0; k < n; ++k)
            sequence->addFrame(batch[size_t(k)]);
    }
    scan.setBoundingBox(box);
    ASSERT_TRUE(scan.saveAll());
}

ntk::Ptr<marv::Scan> loadScan(const QString& directory)
{
    return marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(directory));
}

struct Reconstruction
{
    bool succeeded = false;
    std::vector<ntk::Pose3D> framePoses;
    ntk::Mesh mesh;
    uint64_t msecs = 0;
};

// The few lines that reconstruct a stored scan, with the settings the reconstruction task forces.
Reconstruction reconstructScan(marv::Scan& scan, const char* sceneType, const char* quality)
{
    marv::ReconstructorFactoryParams params;
    params.setParameter("reconstruction_method", "kinect_fusion_cpu");
    params.setParameter("scene_type", sceneType);
    params.setParameter("reconstruction_quality", quality);
    // An offline reconstruction fuses on the replaying thread and never gives up tracking.
    params.setParameter("kinect_fusion_realtime", false);
    params.setParameter("kinect_fusion_track_loss_detection", false);
    std::unique_ptr<marv::Reconstructor> reconstructor(params.createReconstructor());
    Reconstruction result;
    if (!reconstructor)
        return result;
    reconstructor->setBoundingBox(scan.boundingBox());
    const uint64_t start = ntk::currentTimeMsecs();
    result.succeeded = reconstructor->reconstructFromSequence(*scan.sequence());
    result.msecs = ntk::currentTimeMsecs() - start;
    result.framePoses = reconstructor->framePoses();
    result.mesh = reconstructor->mesh();
    return result;
}

// --- The body scene -------------------------------------------------------------------------

constexpr int kBodyFrames = 48;

class BodyScan : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        testsupport::qtApplication();
        s_dir = new testsupport::TempDir("body-scan");
        s_recording = new testsupport::SyntheticRecording(testsupport::bodyRecording(kBodyFrames, 72.0));
        const ntk::Ptr<ntk::RGBDCalibration> calibration = s_recording->sensor.makeCalibration();
        const testsupport::SyntheticRecording& r = *s_recording;
        recordScan(s_dir->file("body.mrvs"), r.box, kBodyFrames, [&](int i) {
            return ntk::makePtr<ntk::RGBDImage>(r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration,
                                                                 i * r.frameIntervalMsecs, r.options));
        });
        s_scan = new ntk::Ptr<marv::Scan>(loadScan(s_dir->file("body.mrvs")));

        s_outlet = new testsupport::RecordingOutlet();
        s_outlet->observe({"marvfu", "mesh", "kinfu_advice"});
        s_result = new Reconstruction(reconstructScan(**s_scan, "body", "medium-quality"));
        testsupport::processHubEvents();
        std::printf("body scan: %d frames reconstructed in %llu ms, %zu vertices, %zu faces\n", kBodyFrames,
                    static_cast<unsigned long long>(s_result->msecs), s_result->mesh.vertices.size(),
                    s_result->mesh.faces.size());
    }

    static void TearDownTestSuite()
    {
        delete s_outlet;
        delete s_result;
        delete s_scan;
        delete s_recording;
        delete s_dir;
    }

    static testsupport::TempDir* s_dir;
    static testsupport::SyntheticRecording* s_recording;
    static ntk::Ptr<marv::Scan>* s_scan;
    static testsupport::RecordingOutlet* s_outlet;
    static Reconstruction* s_result;
};

testsupport::TempDir* BodyScan::s_dir = nullptr;
testsupport::SyntheticRecording* BodyScan::s_recording = nullptr;
ntk::Ptr<marv::Scan>* BodyScan::s_scan = nullptr;
testsupport::RecordingOutlet* BodyScan::s_outlet = nullptr;
Reconstruction* BodyScan::s_result = nullptr;

TEST_F(BodyScan, GivesEveryFrameItsTruePose)
{
    ASSERT_TRUE(s_result->succeeded);
    ASSERT_EQ(s_result->framePoses.size(), size_t(kBodyFrames));
    double worstTranslation = 0, worstAngle = 0;
    for (size_t i = 0; i < s_result->framePoses.size(); ++i) {
        ASSERT_TRUE(s_result->framePoses[i].hasCameraParams()) << "frame " << i << " was not tracked";
        const Eigen::Isometry3d error = s_recording->cameraPose(i).inverse() * transformOf(s_result->framePoses[i]);
        worstTranslation = std::max(worstTranslation, error.translation().norm());
        worstAngle = std::max(worstAngle, Eigen::AngleAxisd(error.linear()).angle());
    }
    std::printf("body scan: worst pose error %.1f mm, %.2f degrees\n", worstTranslation * 1000,
                worstAngle * 180 / M_PI);
    EXPECT_LT(worstTranslation, 0.02);
    EXPECT_LT(worstAngle, 1.5 * M_PI / 180.0);
}

TEST_F(BodyScan, DeliversACleanedMeshOnTheTrueSurfaceAndPublishesTheLiveView)
{
    const ntk::Mesh& mesh = s_result->mesh;
    ASSERT_GT(mesh.faces.size(), 10000u);
    // 256 voxels over 1.75 m: about 7 mm per voxel.
    std::vector<double> distances;
    const ntk::Box3f& box = s_recording->box.box;
    for (const cv::Point3f& v : mesh.vertices) {
        EXPECT_TRUE(v.x >= box.x - 0.01f && v.x <= box.x + box.width + 0.01f && v.y >= box.y - 0.01f
                    && v.y <= box.y + box.height + 0.01f && v.z >= box.z - 0.01f && v.z <= box.z + box.depth + 0.01f);
        distances.push_back(testsupport::distanceToBody(Eigen::Vector3d(v.x, v.y, v.z)));
    }
    std::sort(distances.begin(), distances.end());
    double mean = 0;
    for (double d : distances)
        mean += d / double(distances.size());
    std::printf("body scan: vertex distance to the true surface: mean %.2f mm, 95th percentile %.2f mm\n",
                mean * 1000, distances[distances.size() * 95 / 100] * 1000);
    EXPECT_LT(mean, 0.004);
    EXPECT_LT(distances[distances.size() * 95 / 100], 0.012);
    // Cleaned: no face uses a vertex twice, every face is valid.
    for (const ntk::Face& f : mesh.faces)
        ASSERT_TRUE(f.isValid() && f[0] != f[1] && f[1] != f[2] && f[0] != f[2]);
    EXPECT_EQ(mesh.colors, std::vector<cv::Vec3b>(mesh.vertices.size(), cv::Vec3b(255, 255, 255)));

    const auto views = s_outlet->of("marvfu");
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(views.back().image.size(), QSize(320, 240)) << "the tracking resolution of medium quality";
    // The advice stays empty while tracking works.
    const auto advice = s_outlet->of("kinfu_advice");
    ASSERT_FALSE(advice.empty());
    EXPECT_TRUE(advice.back().string.isEmpty()) << advice.back().string.toStdString();
    const auto meshes = s_outlet->of("mesh");
    ASSERT_FALSE(meshes.empty());
    ASSERT_TRUE(meshes.back().mesh);
    EXPECT_EQ(meshes.back().mesh->vertices.size(), mesh.vertices.size());
}

TEST_F(BodyScan, ChoosesKeyframesByTheExtractorsDistanceRule)
{
    storeFramePoses(*(*s_scan)->sequence(), s_result->framePoses);
    marv::KeyframeExtractor extractor;
    std::vector<marv::FrameWithPose> keyframes;
    extractor.extractKeyframes(**s_scan, keyframes);
    ASSERT_TRUE((*s_scan)->keyframeCache());
    ASSERT_GE(keyframes.size(), 2u);
    EXPECT_EQ(keyframes.front().frame->info().timestamp, 0);
    // Keyframes are pairwise at least minDistance or minAngle apart...
    for (size_t a = 0; a < keyframes.size(); ++a) {
        ASSERT_TRUE(keyframes[a].frame);
        EXPECT_FALSE(keyframes[a].frame->rawRgb().empty() && keyframes[a].frame->rgb().empty());
        for (size_t b = a + 1; b < keyframes.size(); ++b) {
            const auto d = keyframes[a].pose.distanceTo(keyframes[b].pose);
            EXPECT_TRUE(d.first >= extractor.minDistance || d.second >= extractor.minAngle) << a << " " << b;
        }
    }
    // ... and every other frame was left out because an earlier keyframe shares its pose cell or
    // is closer than both limits.
    marv::FramePool cells;
    cells.setCellSizes(extractor.minDistance, extractor.minAngle);
    for (size_t i = 0; i < s_result->framePoses.size(); ++i) {
        const ntk::Pose3D& pose = s_result->framePoses[i];
        const int timestamp = int(i) * s_recording->frameIntervalMsecs;
        bool keyframe = false, explained = false;
        for (const marv::FrameWithPose& k : keyframes) {
            keyframe = keyframe || k.frame->info().timestamp == timestamp;
            if (k.frame->info().timestamp >= timestamp)
                continue;
            const auto d = k.pose.distanceTo(pose);
            explained = explained || cells.cellOf(k.pose) == cells.cellOf(pose)
                        || (d.first < extractor.minDistance && d.second < extractor.minAngle);
        }
        EXPECT_TRUE(keyframe || explained) << "frame " << i;
    }
}

// --- The recorded TUM sequence --------------------------------------------------------------

constexpr size_t kTumTestFrames = 160;

TEST(TumScan, ReconstructsTheRecordedSequenceAlongItsGroundTruth)
{
    testsupport::TumSequence tum;
    if (!tum.open(testsupport::TumSequence::sharedExcerptPath()))
        GTEST_SKIP() << "the recorded sequence is not on this machine";
    testsupport::qtApplication();
    testsupport::TempDir dir("tum-scan");
    const ntk::Ptr<ntk::RGBDCalibration> calibration = testsupport::TumSequence::makeCalibration();
    std::vector<size_t> recorded;
    std::vector<Eigen::Vector3d> truth;
    // The first 160 frames (5.3 s of the 8 s) keep the test short; the
    // benchmark reconstructs all of them.
    for (size_t i = 0; i < tum.size() && recorded.size() < kTumTestFrames; ++i) {
        if (!tum.frame(i).hasGroundTruth)
            continue;
        recorded.push_back(i);
        truth.push_back(transformOf(tum.frame(i).pose).inverse().translation());
    }
    // A desk seen from 0.7 to 3 m: the box reaches 3 m in front of the first camera.
    const ntk::BoundingBox box = testsupport::TumSequence::deskBox();
    recordScan(dir.file("tum.mrvs"), box, int(recorded.size()), [&](int i) {
        auto frame = ntk::makePtr<ntk::RGBDImage>(tum.loadFrame(recorded[size_t(i)], calibration));
        frame->infoRef().estimatedPose = ntk::Pose3D(); // a recording carries no reconstructed pose
        return frame;
    });
    const ntk::Ptr<marv::Scan> scan = loadScan(dir.file("tum.mrvs"));
    ASSERT_EQ(scan->sequence()->size(), int(recorded.size()));

    const Reconstruction result = reconstructScan(*scan, "small-object", "medium-quality");
    ASSERT_EQ(result.framePoses.size(), truth.size());
    std::vector<Eigen::Vector3d> estimated, matched;
    for (size_t i = 0; i < truth.size(); ++i) {
        if (!result.framePoses[i].hasCameraParams())
            continue;
        estimated.push_back(transformOf(result.framePoses[i]).inverse().translation());
        matched.push_back(truth[i]);
    }
    const double ate = estimated.size() > 2 ? testsupport::absoluteTrajectoryError(estimated, matched) : 1e9;
    std::printf("TUM fr1/rpy: %zu of %zu frames tracked in %llu ms (%.1f frames/s), ATE %.2f cm, mesh %zu vertices, "
                "%zu faces\n",
                estimated.size(), truth.size(), static_cast<unsigned long long>(result.msecs),
                1000.0 * double(truth.size()) / double(std::max<uint64_t>(result.msecs, 1)), ate * 100,
                result.mesh.vertices.size(), result.mesh.faces.size());
    EXPECT_TRUE(result.succeeded);
    EXPECT_GT(estimated.size(), truth.size() * 9 / 10);
    EXPECT_LT(ate, 0.05);
    EXPECT_GT(result.mesh.faces.size(), 10000u);
}

} // namespace
