// Keyframe selection: which posed colour frames are spread out enough, and how the scan keeps the
// chosen subset.

#include <marv/reconstruct/keyframe_extractor.h>

#include "memory_sequence.h"

#include <marv/scan/scan.h>

#include <testsupport/ProcessedFrames.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr float kDegree = float(M_PI / 180.0);

// The last two flags default to true, so most cases give just a translation and a yaw. {{0, 0, 0},
// 0, false} is a frame without a pose, and {{0, 0, 0}, 0, true, false} is a posed frame whose
// image is depth only.
struct Shot
{
    cv::Vec3f translation; // of the pose's camera transform
    float yawDegrees;
    bool posed = true;
    bool color = true;
};

// One frame per shot, timestamps 0, 1, 2... The frames are tiny planes.
void record(marvtest::MemorySequence& sequence, const std::vector<Shot>& shots)
{
    testsupport::CameraIntrinsics k;
    k.width = 4;
    k.height = 4;
    for (size_t i = 0; i < shots.size(); ++i) {
        auto frame = ntk::makePtr<ntk::RGBDImage>(testsupport::planeFrame(k, 1.0f, cv::Vec3b(1, 1, 1), int(i)));
        // An unposed shot keeps the estimatedPose that planeFrame left in it; the tests take that
        // as a frame that was never reconstructed.
        if (shots[i].posed) {
            ntk::Pose3D pose = frame->info().depthPose();
            pose.applyTransformBefore(shots[i].translation, cv::Vec3f(0, shots[i].yawDegrees * kDegree, 0));
            frame->infoRef().estimatedPose = pose;
        }
        frame->infoRef().colorImageFromSensor = shots[i].color;
        sequence.addFrame(frame);
    }
}

// The format has to match the names planeFrame gives its frames, because the subsets are compared
// by name. Timestamp 2 becomes PLANE-00000002-color.
std::vector<std::string> namesOf(const std::vector<int>& timestamps, const char* suffix = "-color")
{
    std::vector<std::string> names;
    for (int t : timestamps) {
        char name[64];
        std::snprintf(name, sizeof name, "PLANE-%08d%s", t, suffix);
        names.push_back(name);
    }
    return names;
}

TEST(KeyframeExtractor, KeepsPosedColourFramesThatAreFarEnoughApart)
{
    struct Case
    {
        const char* what;
        std::vector<Shot> shots;
        std::vector<int> keyframes; // timestamps
    };
    // The expected subsets follow from a grid, not from the distance between frames: each
    // coordinate is divided by 0.2 m, the yaw by 10 degrees, and the quotients are cut towards
    // zero. Two frames in the same cell count as one and the earlier stays. In the walk 0, 0.1,
    // 0.25, 0.3 and 0.5 m fall in cells 0, 0, 1, 1 and 2, which keeps timestamps 0, 2 and 4.
    // Cutting towards zero also puts -0.1 in cell 0, where rounding down would give -1.
    const Case cases[] = {
        {"never reconstructed", {{{0, 0, 0}, 0, false}, {{1, 0, 0}, 0, false}}, {}},
        {"0.1 m and 5 degrees apart", {{{0.01f, 0, 0}, 0}, {{0.11f, 0, 0}, 5}}, {0}},
        {"0.1 m and 15 degrees apart, other cells", {{{0.01f, 0, 0}, 0}, {{0.11f, 0, 0}, 15}}, {0, 1}},
        {"0.31 m apart in one cell", {{{0.01f, 0.01f, 0.01f}, 0}, {{0.19f, 0.19f, 0.19f}, 0}}, {0}},
        {"-0.1 and 0.1 share cell 0", {{{-0.1f, 0, 0}, 0}, {{0.1f, 0, 0}, 0}}, {0}},
        {"depth-only frames", {{{0, 0, 0}, 0, true, false}, {{1, 0, 0}, 0}}, {1}},
        {"a walk: every 0.25 m", {{{0, 0, 0}, 0}, {{0.1f, 0, 0}, 0}, {{0.25f, 0, 0}, 0}, {{0.3f, 0, 0}, 0}, {{0.5f, 0, 0}, 0}},
         {0, 2, 4}},
    };
    marv::KeyframeExtractor extractor;
    // The cases above are worked out for these two defaults; changing either one moves the cell
    // borders and so the expected timestamps.
    EXPECT_FLOAT_EQ(extractor.minDistance, 0.2f);
    EXPECT_FLOAT_EQ(extractor.minAngle, 10 * kDegree);
    for (const Case& c : cases) {
        marvtest::MemorySequence sequence;
        record(sequence, c.shots);
        const auto subset = extractor.computeKeyframes(sequence);
        ASSERT_TRUE(subset) << c.what;
        EXPECT_EQ(subset->frameNames, namesOf(c.keyframes)) << c.what;
        EXPECT_EQ(sequence.loads(), 0) << "no pixels are loaded";
    }
}

class KeyframesOfAScan : public ::testing::Test
{
protected:
    // The declaration order matters: scan builds its path from dir, so dir has to be constructed
    // first, and it is destroyed after scan.
    testsupport::TempDir dir{"keyframes"};
    marv::Scan scan{QDir(dir.file("scan.mrvs")), marv::Scan::CreateNew};
    ntk::Ptr<marvtest::MemorySequence> sequence = ntk::makePtr<marvtest::MemorySequence>();

    // The scan gets the pointer while the sequence is still empty; the tests record their frames
    // into the same object afterwards.
    void SetUp() override { scan.setSequence(sequence); }
};

TEST_F(KeyframesOfAScan, AppendsLoadedKeyframesAndSkipsFramesThatNoLongerLoad)
{
    record(*sequence, {{{0, 0, 0}, 0}, {{0.5f, 0, 0}, 0}, {{1.0f, 0, 0}, 0}});
    // The info of frame 1 stays listed, so it is still chosen by its pose, but loading its image
    // fails.
    sequence->forgetFrame(1);
    marv::KeyframeExtractor extractor;
    std::vector<marv::FrameWithPose> out(1);
    extractor.extractKeyframes(scan, out);
    ASSERT_EQ(out.size(), 3u) << "appended after the existing element";
    EXPECT_FALSE(out[0].frame);
    ASSERT_TRUE(out[1].frame && out[2].frame);
    // With frame 1 skipped, the slots after the existing element hold timestamps 0 and 2.
    EXPECT_EQ(out[2].frame->info().timestamp, 2);
    EXPECT_FLOAT_EQ(out[2].pose.cameraTranslation()[0], 1.0f);
    ASSERT_TRUE(scan.keyframeCache());
    // The stored subset is the choice itself, so it also names the frame that did not load.
    EXPECT_EQ(scan.keyframeCache()->frameNames, namesOf({0, 1, 2}));
}

TEST_F(KeyframesOfAScan, ReusesAStoredSubsetButNotAnEmptyOne)
{
    record(*sequence, {{{0, 0, 0}, 0, false}, {{0.5f, 0, 0}, 0, false}});
    marv::KeyframeExtractor extractor;
    std::vector<marv::FrameWithPose> out;
    extractor.extractKeyframes(scan, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(scan.keyframeCache()) << "an empty choice is not kept: the frames may get poses later";

    // The reconstruction gives the frames their poses; now the keyframes are chosen and kept.
    for (int i = 0; i < 2; ++i) {
        // The entry is a copy, so the new pose reaches the sequence only through setInfoByName.
        marv::RgbdSequenceEntry entry = sequence->infoAt(i);
        entry.info.estimatedPose = entry.info.depthPose();
        entry.info.estimatedPose.applyTransformBefore(cv::Vec3f(0.5f * float(i), 0, 0), cv::Vec3f(0, 0, 0));
        sequence->setInfoByName(entry.name, entry.info);
    }
    extractor.extractKeyframes(scan, out);
    EXPECT_EQ(out.size(), 2u);
    ASSERT_TRUE(scan.keyframeCache());

    // Later calls use the stored names even when the poses changed since.
    marv::RgbdSequenceEntry entry = sequence->infoAt(1);
    // Both frames now share one pose, and a fresh selection would keep one of them. Getting two
    // frames back shows that the stored names were used.
    entry.info.estimatedPose = sequence->infoAt(0).info.estimatedPose;
    sequence->setInfoByName(entry.name, entry.info);
    out.clear();
    extractor.extractKeyframes(scan, out);
    EXPECT_EQ(out.size(), 2u);
}

} // namespace
