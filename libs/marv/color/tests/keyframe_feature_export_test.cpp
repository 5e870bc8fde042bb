// The keyframe and feature export: the directory a scan exports to for outside texturing tools,
// its exact file formats, and failures that name what could not be written.

#include <marv/color/keyframe_feature_export.h>

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The export test opens keyframe-0012 and reads keyframes[12], so at least 13 of these 16 frames
// have to become keyframes; fewer frames, or steps too small to qualify, would fail it.
constexpr int kFrames = 16;
constexpr double kOrbitDegrees = 200.0; // 12.5 degrees and 0.39 m between frames: all keyframes

// Returns an empty array when the file cannot be opened, so a missing output shows up as a failed
// size or content check in the caller rather than as an error here.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads a T in the machine's own byte order. There is no bounds check: the caller has to know that
// offset + sizeof(T) lies within the array, which the export test does by asserting the file size
// first.
template <class T>
T valueAt(const QByteArray& bytes, int offset)
{
    T value;
    std::memcpy(&value, bytes.constData() + offset, sizeof value);
    return value;
}

// Records a short orbit around the standing figure as a scan whose frames carry their true poses,
// as a reconstruction leaves them; `withPoses` false leaves every frame without a pose.
ntk::Ptr<marv::Scan> recordScan(const QString& directory, bool withPoses)
{
    testsupport::qtApplication();
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames, kOrbitDegrees);
    const ntk::Ptr<ntk::RGBDCalibration> calibration = r.sensor.makeCalibration();
    {
        // The writing scan lives only in this block, so it is destroyed before the same directory
        // is loaded again below.
        marv::Scan scan(QDir(directory), marv::Scan::CreateNew);
        auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
        sequence->setDirectory(QDir(directory).absoluteFilePath("images"));
        scan.setSequence(sequence);
        for (int i = 0; i < kFrames; ++i)
            sequence->addFrame(ntk::makePtr<ntk::RGBDImage>(
                r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * r.frameIntervalMsecs, r.options)));
        scan.setBoundingBox(r.box);
        // An ASSERT macro cannot be used in a function that returns a value, so a failed save is
        // recorded here and the load is still attempted.
        EXPECT_TRUE(scan.saveAll());
    }
    // The result can be null, which is why the callers assert on it before using the scan.
    ntk::Ptr<marv::Scan> scan =
        marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(directory));
    if (scan && withPoses) {
        marv::RgbdSequence& sequence = *scan->sequence();
        for (int i = 0; i < sequence.size(); ++i) {
            // The entry is a local copy; the pose reaches the sequence only through setInfoByName.
            // Entry i is paired with recorded camera i, so the loaded sequence has to keep the
            // recording order.
            marv::RgbdSequenceEntry entry = sequence.infoAt(i);
            entry.info.estimatedPose =
                testsupport::SyntheticCamera(r.sensor.depthIntrinsics, r.cameraPose(size_t(i))).toPose();
            sequence.setInfoByName(entry.name, entry.info);
        }
    }
    return scan;
}

ntk::Mesh smallMesh()
{
    ntk::Mesh mesh;
    mesh.addCube(cv::Point3f(0, 0, -1), cv::Point3f(0.1f, 0.1f, 0.1f), cv::Vec3b(1, 2, 3));
    return mesh;
}

// Recording and feature extraction run once for the suite. The tests share the record read-only,
// and each export goes to its own path inside s_dir.
class KeyframeExport : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new testsupport::TempDir("keyframe-export");
        s_scan = new ntk::Ptr<marv::Scan>(recordScan(s_dir->file("posed.mrvs"), true));
        s_record = new marv::KeyframeFeatureExport;
        // If the scan did not load, the record stays empty, and each test of the fixture stops at
        // its own assertion on *s_scan.
        if (*s_scan)
            marv::extractKeyframeFeatures(*s_record, **s_scan, smallMesh());
    }
    static void TearDownTestSuite()
    {
        // Released in reverse order of creation: the directory goes last because the scan was
        // loaded from it.
        delete s_record;
        delete s_scan;
        delete s_dir;
    }

    static testsupport::TempDir* s_dir;
    static ntk::Ptr<marv::Scan>* s_scan;
    static marv::KeyframeFeatureExport* s_record;
};

testsupport::TempDir* KeyframeExport::s_dir = nullptr;
ntk::Ptr<marv::Scan>* KeyframeExport::s_scan = nullptr;
marv::KeyframeFeatureExport* KeyframeExport::s_record = nullptr;

TEST_F(KeyframeExport, WritesTheKeyframesAndTheirFeaturesInBothForms)
{
    ASSERT_TRUE(*s_scan);
    const marv::KeyframeFeatureExport& record = *s_record;
    ASSERT_GE(record.keyframes.size(), 13u);
    ASSERT_EQ(record.featureSets.size(), record.keyframes.size());
    ASSERT_GT(record.features.size(), 100u);
    ASSERT_EQ(record.descriptors.rows, int(record.features.size()));

    const QString out = s_dir->file("model.omap");
    marv::exportKeyframesForTexturing(record, out);
    const QDir dir(out);
    for (const char* name : {"mesh.ply", "features.txt", "features.bin", "debug_features_3d.ply",
                             "keyframe-0000.png", "keyframe-0000.png.pose", "keyframe-0012.png",
                             "keyframe-0012.png.pose"})
        EXPECT_TRUE(QFileInfo(dir.filePath(name)).isFile()) << name;
    // Files are numbered from 0 without a surplus: with 16 keyframes, keyframe-0015.png exists and
    // keyframe-0016.png does not.
    const size_t last = record.keyframes.size() - 1;
    EXPECT_TRUE(QFileInfo(dir.filePath(QString::asprintf("keyframe-%04d.png", int(last)))).isFile());
    EXPECT_FALSE(QFileInfo(dir.filePath(QString::asprintf("keyframe-%04d.png", int(last + 1)))).exists());

    // features.txt: the count, then per feature its keyframe and point, then its 32 bytes.
    std::istringstream text(readAll(dir.filePath("features.txt")).toStdString());
    size_t n = 0;
    text >> n;
    ASSERT_EQ(n, record.features.size());
    const QByteArray bin = readAll(dir.filePath("features.bin"));
    // The binary file is a 4-byte count followed by 56 bytes per feature: keyframe number at 0,
    // keypoint x and y at 4 and 8, the point's x, y and z at 12, 16 and 20, and 32 descriptor
    // bytes from 24. Feature 2 therefore starts at 4 + 56 * 2 = 116.
    ASSERT_EQ(size_t(bin.size()), 4 + 56 * n);
    EXPECT_EQ(valueAt<uint32_t>(bin, 0), uint32_t(n));

    // Starting at 0 also rules out negative keyframe numbers in the ordering check below.
    int previousKeyframe = 0;
    double worst = 0;
    for (size_t i = 0; i < n; ++i) {
        int keyframe = -1;
        float x, y, z;
        text >> keyframe >> x >> y >> z;
        const int at = 4 + 56 * int(i);
        ASSERT_EQ(valueAt<int32_t>(bin, at), keyframe) << i;
        ASSERT_GE(keyframe, previousKeyframe) << "keyframe by keyframe";
        ASSERT_LT(size_t(keyframe), record.keyframes.size());
        previousKeyframe = keyframe;
        // The text holds decimal renderings of the floats, so the two forms are compared with a
        // tolerance, while keyframe numbers and descriptor bytes must match exactly.
        EXPECT_NEAR(valueAt<float>(bin, at + 12), x, 1e-5);
        EXPECT_NEAR(valueAt<float>(bin, at + 16), y, 1e-5);
        EXPECT_NEAR(valueAt<float>(bin, at + 20), z, 1e-5);
        for (int c = 0; c < 32; ++c) {
            // If the text runs out early, the extraction leaves -1 in place, which no byte value
            // equals, so a truncated file fails the comparison.
            int byte = -1;
            text >> byte;
            // The array's elements are plain char, which may be signed: without the cast a stored
            // 200 could read as -56.
            EXPECT_EQ(byte, int(uint8_t(bin[at + 24 + c])));
        }
        // The point lies in scan coordinates: the keyframe's colour camera sees it at its keypoint.
        const ntk::Pose3D pose = record.keyframes[size_t(keyframe)].frame->info().estimatedRgbPose();
        const cv::Point3f p = pose.projectToImage(cv::Point3f(x, y, z));
        // Keeps the largest distance in pixels between the reprojected point and the stored
        // keypoint, so that one check after the loop covers all features.
        worst = std::max(worst, double(std::hypot(p.x - valueAt<float>(bin, at + 4), p.y - valueAt<float>(bin, at + 8))));
    }
    EXPECT_LT(worst, 1.0) << "pixels";
    EXPECT_EQ(previousKeyframe, int(last)) << "every keyframe has features";

    // The pose files hold the keyframes' poses.
    ntk::Pose3D pose12;
    pose12.loadFromAvsFile(dir.filePath("keyframe-0012.png.pose"));
    EXPECT_NEAR(pose12.cameraTranslation()[0], record.keyframes[12].pose.cameraTranslation()[0], 1e-3);
    EXPECT_NEAR(pose12.cameraTranslation()[2], record.keyframes[12].pose.cameraTranslation()[2], 1e-3);
}

TEST_F(KeyframeExport, FailsNamingWhatCannotBeWritten)
{
    ASSERT_TRUE(*s_scan);
    // Root may write anywhere: block each output by putting something of the wrong kind in its way.
    const char* blocked[] = {"", "mesh.ply", "keyframe-0003.png", "keyframe-0003.png.pose", "features.txt",
                             "features.bin", "debug_features_3d.ply"};
    // Each case gets its own output path, so what one failed export leaves behind cannot affect
    // the next.
    int index = 0;
    for (const char* name : blocked) {
        const QString out = s_dir->file(QString("blocked-%1.omap").arg(index++));
        QString expected;
        if (!*name) {
            // The directory's place is taken by a file.
            QFile file(out);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            expected = out;
        } else {
            // Creates a directory where the export wants a file, along with the output directory
            // itself; opening that name for writing then fails even for root.
            ASSERT_TRUE(QDir().mkpath(QDir(out).filePath(name)));
            expected = QDir(out).filePath(name);
        }
        try {
            marv::exportKeyframesForTexturing(*s_record, out);
            ADD_FAILURE() << "exported despite " << expected.toStdString();
        } catch (const ntk::exception& e) {
            // The message has to contain the full path of the blocked output; its other wording is
            // free.
            EXPECT_NE(std::string(e.what()).find(expected.toStdString()), std::string::npos) << e.what();
        }
    }
}

// Frames without poses give no keyframes, yet the export still has to produce readable files: a
// text count of 0, a binary count of four zero bytes (4 + 56 * 0), a point cloud with no vertices,
// and the mesh.
TEST(KeyframeExportWithoutKeyframes, WritesEmptyFeatureFiles)
{
    testsupport::TempDir dir("keyframe-export-empty");
    ntk::Ptr<marv::Scan> scan = recordScan(dir.file("unposed.mrvs"), false);
    ASSERT_TRUE(scan);
    const QString out = dir.file("empty.omap");
    marv::exportScanKeyframes(*scan, smallMesh(), out);
    EXPECT_EQ(readAll(QDir(out).filePath("features.txt")), QByteArray("0\n"));
    EXPECT_EQ(readAll(QDir(out).filePath("features.bin")), QByteArray(4, '\0'));
    const QByteArray debug = readAll(QDir(out).filePath("debug_features_3d.ply"));
    EXPECT_TRUE(debug.startsWith("ply")) << debug.left(40).toStdString();
    EXPECT_TRUE(debug.contains("element vertex 0\n"));
    EXPECT_TRUE(QFileInfo(QDir(out).filePath("mesh.ply")).isFile());
    EXPECT_FALSE(QFileInfo(QDir(out).filePath("keyframe-0000.png")).exists());
}

TEST(KeyframeExportRecord, TruncatesDescriptorValuesToBytesAndNumbersKeyframes)
{
    marv::KeyframeFeatureExport record;
    // Truncation shows where rounding would differ: 0.999 * 255 = 254.7 gives 254, not 255, and
    // 0.5 * 255 = 127.5 gives 127, not 128. A byte divided by 255, such as 3, has to come back
    // unchanged.
    const float values[] = {0.999f, 1.0f, 0.0f, 0.5f, 3.0f / 255.0f};
    const int bytes[] = {254, 255, 0, 127, 3};
    for (int k = 0; k < 2; ++k) {
        // Set 0 has one row and set 1 has two, so the packed record holds three features with
        // keyframe numbers 0, 1, 1. Unequal sizes tell a set's index apart from a feature's index.
        cv::Mat1f rows(k + 1, 32, 0.0f);
        for (int r = 0; r < rows.rows; ++r)
            for (int c = 0; c < 5; ++c)
                rows(r, c) = values[c];
        auto set = std::make_shared<ntk::FeatureSet>();
        set->assign(ntk::Feature_ORB, std::vector<ntk::FeaturePoint>(size_t(k + 1)), rows);
        record.featureSets.push_back(set);
    }
    marv::packKeyframeFeatures(record);
    ASSERT_EQ(record.features.size(), 3u);
    ASSERT_EQ(record.descriptors.rows, 3);
    ASSERT_EQ(record.descriptors.cols, 32);
    const int keyframes[] = {0, 1, 1};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(record.features[size_t(r)].class_id, keyframes[r]);
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(int(record.descriptors(r, c)), bytes[c]) << r << " " << c;
    }
    // Packing also writes the numbers back into the shared feature sets, not just into the
    // record's flat list.
    EXPECT_EQ(record.featureSets[1]->features()[1].class_id, 1) << "the sets are numbered too";
}

TEST(KeyframeExportRecord, RunsOnlyForTheExactSuffix)
{
    // The match is case-sensitive, needs the dot, and looks at the end of the name only:
    // "a.tar.omap" counts, "model.omap.ply" does not.
    const std::pair<const char*, bool> cases[] = {
        {"/tmp/model.omap", true}, {"model.OMAP", false}, {"model.Omap", false}, {"a.tar.omap", true},
        {"omap", false},           {"model.omap.ply", false}, {"model.ply", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(marv::isKeyframeExportPath(c.first), c.second) << c.first;
}

} // namespace
