// The stored-depth folder: which image a frame time picks, what the pixels and
// "intrinsics.json" become, and what a folder without a fitting image gives.

#include "inference/depth/FileDepthSource.h"

#include "learned_depth_test_frames.h"

#include "frames/codecs/PngFiles.h"
#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

namespace file_depth_source_test {

using bv::inference::FileDepthSource;
using bv::inference::LearnedDepthResult;
using learneddepthtest::colourFrame;
using learneddepthtest::freshFolder;
using learneddepthtest::trackedPose;
namespace fs = std::filesystem;

// A 3 × 2 depth image: no depth, 1500 mm, the key (mod 65536) as a marker; then 100, 200, 300.
void writeDepth(const fs::path& folder, int64_t key)
{
    const uint16_t samples[6] = {0, 1500, uint16_t(key % 65536), 100, 200, 300};
    ASSERT_TRUE(savePngFromUint16Image(samples, 3, 2, 6, (folder / (std::to_string(key) + ".png")).string()));
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The marker pixel of the one result of a frame at time seconds.
int markerAt(FileDepthSource& source, double seconds)
{
    std::vector<LearnedDepthResult> results;
    source.processFrame(colourFrame(seconds), trackedPose(Pose3f::identity()), results);
    if (results.size() != 1 || !results[0].depth || results[0].depth->millimeterImage.width != 3)
        return -1;
    return int(results[0].depth->millimeterImage.row(0)[2]);
}

TEST(FileDepthSource, PicksTheNearestKeyAndTheLaterOneOnATie)
{
    const fs::path folder = freshFolder("file-depth-nearest");
    writeDepth(folder, 1000);
    writeDepth(folder, 1040);
    writeText(folder / "notes.png", "x");  // not a frame name
    writeText(folder / "1020.txt", "x");   // not an image name
    FileDepthSource source(folder.string(), false);
    EXPECT_EQ(source.frameKeys(), (std::vector<int64_t>{1000, 1040}));

    const struct {
        double seconds;
        int key;
    } cases[] = {{1.020, 1040}, {1.019, 1000}, {1.021, 1040}, {0.2, 1000}, {7.0, 1040}, {-3.0, 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(markerAt(source, c.seconds), c.key) << c.seconds;
}

TEST(FileDepthSource, EpochMillisecondKeysNeedSixtyFourBits)
{
    const fs::path folder = freshFolder("file-depth-epoch");
    writeDepth(folder, 1305031102175);
    writeDepth(folder, 1305031102210);
    FileDepthSource source(folder.string(), false);
    EXPECT_EQ(markerAt(source, 1305031102.180), int(1305031102175 % 65536));
    EXPECT_EQ(markerAt(source, 1305031102.200), int(1305031102210 % 65536));
    // 17.9 ms after one image and 17.1 ms before the next: the next, although in whole
    // milliseconds (…192) the first is nearer.
    EXPECT_EQ(markerAt(source, 1305031102.1929), int(1305031102210 % 65536));
    EXPECT_EQ(markerAt(source, 1305031102.1921), int(1305031102175 % 65536));
}

TEST(FileDepthSource, TurnsSamplesIntoMillimetresWithTheFolderIntrinsics)
{
    const fs::path folder = freshFolder("file-depth-pixels");
    writeDepth(folder, 1000);
    writeText(folder / "intrinsics.json", R"({"denseDepthIntrinsics": {"fx": 500.5, "fy": 501}})");
    FileDepthSource source(folder.string(), false);
    EXPECT_FLOAT_EQ(source.intrinsics().fx, 500.5f);
    EXPECT_FLOAT_EQ(source.intrinsics().fy, 501.0f);
    EXPECT_EQ(source.intrinsics().cx, 0.0f);
    EXPECT_EQ(source.intrinsics().cy, 0.0f);
    EXPECT_EQ(source.intrinsics().width, 0);
    EXPECT_EQ(source.intrinsics().height, 0);

    Pose3f pose = Pose3f::fromTranslation(1, 2, 3);
    bv::ReferencedPose tracked = trackedPose(pose);
    tracked.frameTransform2 = Pose3f::fromTranslation(0, 0, 0.5f);
    std::vector<LearnedDepthResult> results(3);
    source.processFrame(colourFrame(1.0), tracked, results);
    ASSERT_EQ(results.size(), 1u);
    const LearnedDepthResult& result = results[0];
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.timestampMs, 0);
    const DepthImage& depth = result.depth->millimeterImage;
    ASSERT_EQ(depth.width, 3);
    ASSERT_EQ(depth.height, 2);
    EXPECT_TRUE(std::isnan(depth.row(0)[0]));
    EXPECT_EQ(depth.row(0)[1], 1500.0f);
    EXPECT_EQ(depth.row(1)[2], 300.0f);
    EXPECT_FLOAT_EQ(result.depth->metadata.recordedIntrinsics.fx, 500.5f);
    EXPECT_DOUBLE_EQ(result.depth->metadata.recordedTimestamp, 1.0);
    // The colour camera's pose in frame 0, the device transform kept.
    EXPECT_EQ(result.pose.frameId, 0);
    EXPECT_EQ(result.pose.pose.m[11], 3.0f);
    EXPECT_EQ(result.pose.frameTransform1.m[0], 1.0f);
    EXPECT_EQ(result.pose.frameTransform2.m[11], 0.5f);
    EXPECT_EQ(result.colour->metadata.timestamp, 1.0);
}

// Intrinsics that state a size refuse images of another size (they would be read with the wrong
// camera): no result, as for a missing image; an image of the stated size is used.
TEST(FileDepthSource, AnImageOfAnotherSizeThanItsIntrinsicsGivesNoResult)
{
    const fs::path folder = freshFolder("file-depth-size");
    writeDepth(folder, 1000);
    for (const char* size : {R"("width": 640, "height": 480)", R"("width": 3, "height": 3)", R"("width": 2, "height": 2)"}) {
        SCOPED_TRACE(size);
        writeText(folder / "intrinsics.json",
                  std::string(R"({"denseDepthIntrinsics": {"fx": 500, "fy": 500, "cx": 1, "cy": 1, )") + size + "}}");
        FileDepthSource source(folder.string(), false);
        std::vector<LearnedDepthResult> results(2);
        source.processFrame(colourFrame(1.0), trackedPose(Pose3f::identity()), results);
        EXPECT_TRUE(results.empty());
    }
    writeText(folder / "intrinsics.json", R"({"denseDepthIntrinsics": {"fx": 500, "fy": 500, "width": 3, "height": 2}})");
    FileDepthSource fitting(folder.string(), false);
    EXPECT_EQ(markerAt(fitting, 1.0), 1000);
}

TEST(FileDepthSource, KeepsTheDefaultIntrinsicsWithoutAUsableFile)
{
    for (const char* text : {"", "{not json", R"({"other": {"fx": 1}})"}) {
        const fs::path folder = freshFolder("file-depth-defaults");
        if (*text)
            writeText(folder / "intrinsics.json", text);
        FileDepthSource source(folder.string(), false);
        const KV::Intrinsics& k = source.intrinsics();
        EXPECT_EQ(k.width, 640) << text;
        EXPECT_EQ(k.height, 480);
        EXPECT_EQ(k.fx, 570.0f);
        EXPECT_EQ(k.fy, 570.0f);
        EXPECT_EQ(k.cx, 320.0f);
        EXPECT_EQ(k.cy, 240.0f);
        EXPECT_EQ(k.k1, 0.0f);
    }
}

// Without intrinsics, the default camera is one of 640 x 480 pixels: a 4 x 3 image is that camera
// scaled to its size (said once), not an image of 640 x 480; an image of 640 x 480 takes the
// defaults as they are, without a word.
TEST(FileDepthSource, WithoutIntrinsicsAnImageOfAnotherSizeIsTheDefaultCameraScaledToIt)
{
    const fs::path folder = freshFolder("file-depth-scaled");
    const std::vector<uint16_t> small(12, 1000);
    ASSERT_TRUE(savePngFromUint16Image(small.data(), 4, 3, 8, (folder / "1000.png").string()));
    FileDepthSource source(folder.string(), false);
    testing::internal::CaptureStderr();
    std::vector<LearnedDepthResult> results;
    source.processFrame(colourFrame(1.0), trackedPose(Pose3f::identity()), results);
    source.processFrame(colourFrame(1.0), trackedPose(Pose3f::identity()), results);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 1u);
    const KV::Intrinsics& k = results[0].depth->metadata.recordedIntrinsics;
    EXPECT_EQ(k.width, 4);
    EXPECT_EQ(k.height, 3);
    EXPECT_FLOAT_EQ(k.fx, 570.0f * 4 / 640);
    EXPECT_FLOAT_EQ(k.fy, 570.0f * 3 / 480);
    EXPECT_FLOAT_EQ(k.cx, 2.0f);
    EXPECT_FLOAT_EQ(k.cy, 1.5f);
    const std::string said = "has no intrinsics.json; its 4 x 3 images are taken as the default 640 x 480 camera";
    ASSERT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "said once: " << log;
    EXPECT_EQ(source.intrinsics().width, 640) << "the source's own intrinsics stay the defaults";

    const fs::path full = freshFolder("file-depth-full");
    const std::vector<uint16_t> whole(640 * 480, 1000);
    ASSERT_TRUE(savePngFromUint16Image(whole.data(), 640, 480, 1280, (full / "1000.png").string()));
    FileDepthSource defaults(full.string(), false);
    testing::internal::CaptureStderr();
    defaults.processFrame(colourFrame(1.0), trackedPose(Pose3f::identity()), results);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("intrinsics.json"), std::string::npos);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].depth->metadata.recordedIntrinsics.fx, 570.0f);
    EXPECT_EQ(results[0].depth->metadata.recordedIntrinsics.width, 640);
}

TEST(FileDepthSource, GivesNothingWithoutAnImageAndAnEmptyFrameForADamagedOne)
{
    const fs::path folder = freshFolder("file-depth-missing");
    FileDepthSource source(folder.string(), false);
    std::vector<LearnedDepthResult> results(2);
    source.processFrame(colourFrame(1.0), trackedPose(Pose3f::identity()), results);
    EXPECT_TRUE(results.empty()); // no keys yet

    // An image that appears later is found.
    writeDepth(folder, 1000);
    EXPECT_EQ(markerAt(source, 1.0), 1000);

    // The chosen image was removed: the results are cleared.
    writeDepth(folder, 2000);
    FileDepthSource both(folder.string(), false);
    fs::remove(folder / "2000.png");
    results.resize(2);
    both.processFrame(colourFrame(1.9), trackedPose(Pose3f::identity()), results);
    EXPECT_TRUE(results.empty());

    // An image that does not decode gives an empty depth frame, still handed out.
    writeText(folder / "2000.png", "not a png");
    both.processFrame(colourFrame(1.9), trackedPose(Pose3f::identity()), results);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].depth->millimeterImage.width, 0);
    EXPECT_EQ(results[0].depth->millimeterImage.height, 0);

    // A frame without a usable time gets nothing.
    both.processFrame(colourFrame(std::nan("")), trackedPose(Pose3f::identity()), results);
    EXPECT_TRUE(results.empty());
}

} // namespace file_depth_source_test
