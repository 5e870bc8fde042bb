// The forest's features and saved form on recorded frames (the TUM fr1/rpy stretches): scene
// points seen in two frames rolled apart about the optical axis are split alike more often when
// the features turn with the measured gravity, and a forest grown over them descends every sample
// to the same modes after a trip through a scene folder's relocalizer.dat.

#include "reloc/forest/ModeSeeker.h"
#include "reloc/forest/RelocalizerForm.h"
#include "reloc/forest/TrainingOptions.h"
#include "reloc/forest/TrainingSamples.h"

#include "base/ByteBuffer.h"
#include "base/serialization/FileBuffer.h"
#include "kvtest/TumStretch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace bv::reloc;

// Frames 9 and 40 of the fast stretch: the camera rolled 44 degrees about an optical axis that
// moved less than a degree, 4 cm apart (from the ground truth).
constexpr size_t kFirstFrame = 9;
constexpr size_t kSecondFrame = 40;
// A point counts as seen in the second frame when its depth there is within this fraction of the
// measured one.
constexpr float kVisibleDepthFraction = 0.03f;
// Draws before filtering; pixels without usable depth or without a match in the second frame drop
// out, and the fixture needs more than 1000 pairs to remain.
constexpr int kDrawnPixels = 4000;
// With the eight kinds tested this makes 480 features.
constexpr int kFeaturesPerKind = 60;

struct RecordedFrame {
    DepthImage depth;
    CameraImage grey;
    CameraImage colour;
    Pose3f pose; // colour camera to world
    RollMatrix gravityRoll;
};

// Pose and gravity are both taken at the colour image's time, so they describe the same moment. On
// false the frame may be partly filled and must not be used.
bool loadFrame(const kvtest::TumStretch& stretch, size_t index, RecordedFrame& frame)
{
    BVVector3<float> down;
    const double time = stretch.frame(index).colourTime;
    if (!stretch.loadDepth(index, frame.depth) || !stretch.loadIntensity(index, frame.grey) ||
        !stretch.loadColour(index, frame.colour) || !stretch.groundTruthPose(time, frame.pose) ||
        !stretch.gravityDirection(time, down))
        return false;
    frame.gravityRoll = RollMatrix::fromGravity(down.x, down.y, down.z);
    return true;
}

// The roll is passed separately from the frame so that the same images can be wrapped once with
// the measured roll and once with the identity.
std::shared_ptr<TrainingKeyframe> keyframeOf(const RecordedFrame& f, const RollMatrix& roll)
{
    return std::make_shared<TrainingKeyframe>(f.depth, f.grey, f.colour, roll, f.pose);
}

// Both samples stand for one scene point, so a split that ignores the viewpoint sends them the
// same way.
struct SamplePair {
    std::shared_ptr<KeyframeSample> first;  // keyframe 0
    std::shared_ptr<KeyframeSample> second; // keyframe 1
};

// Depth is in metres, and the column and row may be fractional. One pixel serves for both images,
// which relies on the depth image being aligned to the colour image.
std::shared_ptr<KeyframeSample> sampleOf(int32_t keyframe, float column, float row, float depth,
                                         const Pose3f& pose)
{
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    auto s = std::make_shared<KeyframeSample>();
    s->keyframe = keyframe;
    s->depthPixel[0] = s->colourPixel[0] = column;
    s->depthPixel[1] = s->colourPixel[1] = row;
    // Pixel indices name pixel centres, hence the added half: column cx - 0.5 lies on the optical
    // axis and gives x = 0. The projection in pairedSamples subtracts the same half, and the two
    // must stay in step.
    s->cameraPoint = {(column + 0.5f - k.cx) * depth / k.fx, (row + 0.5f - k.cy) * depth / k.fy, depth};
    const BVVector3<float> p = pose * BVVector3<float>{s->cameraPoint[0], s->cameraPoint[1], depth};
    s->scenePoint = {p.x, p.y, p.z};
    return s;
}

// Pixels of the first frame with depth, paired with where the ground truth puts their points in
// the second frame, where its depth agrees.
std::vector<SamplePair> pairedSamples(const RecordedFrame& a, const RecordedFrame& b)
{
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    const Pose3f worldToSecond = b.pose.inversed();
    // A fixed seed draws the same pixels in each run, so the measured agreement can be repeated.
    ForestEngine engine(11);
    std::vector<SamplePair> pairs;
    for (int i = 0; i < kDrawnPixels; ++i) {
        const int32_t x = int32_t(uniformInteger(engine, 0, a.depth.width - 1));
        const int32_t y = int32_t(uniformInteger(engine, 0, a.depth.height - 1));
        const float d = *a.depth.pixelAt(x, y) * 0.001f;
        // Written as a negated range so that a NaN depth is skipped too; a depth of 0 falls below
        // the lower bound.
        if (!(d > 0.3f && d < 6.0f))
            continue;
        auto first = sampleOf(0, float(x), float(y), d, a.pose);
        const BVVector3<float> q =
            worldToSecond * BVVector3<float>{first->scenePoint[0], first->scenePoint[1], first->scenePoint[2]};
        const float u = k.fx * q.x / q.z + k.cx - 0.5f, v = k.fy * q.y / q.z + k.cy - 0.5f;
        // The division by q.z has already happened, but a zero or negative q.z fails the first
        // condition and its u and v are never used. The upper bounds keep the rounded pixel
        // inside: in an image 640 wide u stays below 639, so it rounds to 639 at most.
        if (!(q.z > 0.3f && u >= 0 && v >= 0 && u < b.depth.width - 1 && v < b.depth.height - 1))
            continue;
        const float seen = *b.depth.pixelAt(int32_t(std::lround(u)), int32_t(std::lround(v))) * 0.001f;
        // At 2 m the two depths may differ by less than 6 cm. A nearer surface hiding the point
        // fails this, and so does a missing depth of 0.
        if (!(std::fabs(seen - q.z) < kVisibleDepthFraction * q.z))
            continue;
        // Uses the unrounded projection and the computed depth, not the measured one, so both
        // samples get the same scene point up to rounding.
        pairs.push_back({first, sampleOf(1, u, v, q.z, b.pose)});
    }
    return pairs;
}

// The share of (feature, pair) tests that send both samples of a pair the same way.
double agreement(const std::vector<SplitFeature>& features, const TrainingKeyframeList& frames,
                 const std::vector<SamplePair>& pairs)
{
    // Samples of a pair must match the frames by position: the first is read in frames[0], the
    // second in frames[1]. A feature that sends everything to one side counts as full agreement,
    // so the share means something only when compared over the same features and pairs. Empty
    // lists would give 0 / 0.
    size_t same = 0;
    for (const SplitFeature& f : features) {
        for (const SamplePair& p : pairs) {
            const bool first = goesRight(f, frames[0]->featureFrame(), p.first->featureSample());
            const bool second = goesRight(f, frames[1]->featureFrame(), p.second->featureSample());
            same += first == second;
        }
    }
    return double(same) / double(features.size() * pairs.size());
}

class ForestOnRecordedFrames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A missing recording skips the test, while a recording that opens but lacks one of the
        // two frames fails it.
        if (!m_stretch.open(kvtest::TumStretch::fastStretchPath()))
            GTEST_SKIP() << "no recorded stretch at " << kvtest::TumStretch::fastStretchPath();
        ASSERT_TRUE(loadFrame(m_stretch, kFirstFrame, m_first));
        ASSERT_TRUE(loadFrame(m_stretch, kSecondFrame, m_second));
        m_pairs = pairedSamples(m_first, m_second);
        ASSERT_GT(m_pairs.size(), 1000u);
    }

    kvtest::TumStretch m_stretch;
    RecordedFrame m_first, m_second;
    std::vector<SamplePair> m_pairs;
};

TEST_F(ForestOnRecordedFrames, GravityRollSplitsRolledViewsAlikeMoreOften)
{
    const TrainingOptions defaults;
    const SplitFeatureDistributions distributions = splitFeatureDistributions(defaults);
    std::vector<SplitFeature> features, ofKind;
    ForestEngine engine(0);
    // Kinds 4 and 5 are left out. The engine runs on from kind to kind, so each gets its own
    // draws.
    for (uint32_t kind : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 9u}) {
        generateSplitFeatures(kFeaturesPerKind, kind, distributions, ofKind, engine);
        // Generation replaces the contents of ofKind, so each batch is collected here before the
        // next call.
        features.insert(features.end(), ofKind.begin(), ofKind.end());
    }
    const TrainingKeyframeList rolled = {keyframeOf(m_first, m_first.gravityRoll),
                                         keyframeOf(m_second, m_second.gravityRoll)};
    // Same images, poses, features and pairs as above; only the roll differs, so a change in
    // agreement comes from the roll.
    const TrainingKeyframeList unrolled = {keyframeOf(m_first, RollMatrix()),
                                           keyframeOf(m_second, RollMatrix())};
    const double withGravity = agreement(features, rolled, m_pairs);
    const double withoutGravity = agreement(features, unrolled, m_pairs);
    std::printf("split agreement over %zu point pairs and %zu features: gravity roll %.3f, "
                "identity roll %.3f\n",
                m_pairs.size(), features.size(), withGravity, withoutGravity);
    // Asks for a clear gain: if 0.70 of the tests agree without the roll, more than 0.75 must
    // agree with it.
    EXPECT_GT(withGravity, withoutGravity + 0.05);
}

// Grows a tree over the samples with one generated feature per node, to depth 16; leaves keep
// the strongest mode of their first 500 samples.
void growRandomly(TreeNode& node, const TrainingKeyframeList& frames, const KeyframeSampleList& samples,
                  int depthLeft, ForestEngine& engine, const TrainingOptions& options)
{
    // Depth bounds the recursion even when a random feature sends every sample to the same side,
    // since depthLeft falls by one at each level.
    if (depthLeft == 0 || samples.size() <= 1) {
        std::vector<ScenePoint> votes;
        for (size_t i = 0; i < samples.size() && i < size_t(options.maxLeafSamples); ++i)
            votes.push_back(samples[i]->scenePoint);
        ModeSeeker3f::ModeSet modes;
        ModeSeeker3f::findModes(votes, options.modeSeekingStarts, options.modeSeekingMaxRounds,
                                options.modeSeekingStop,
                                gaussianVoteKernelForSigma(options.modeKernelSigma), modes);
        // A leaf gets its list even when no mode was found; the list is then empty.
        node.modes = std::make_shared<std::vector<Mode>>();
        if (!modes.empty())
            node.modes->push_back(*modes.rbegin());
        return;
    }
    std::vector<SplitFeature> candidate;
    const uint32_t kinds[] = {ColorPairNormalized, GrayPair, ColorCenter, GrayCenterNormalized};
    // The kind changes with the level: with 16 levels left it is ColorPairNormalized, with 15
    // GrayCenterNormalized, then ColorCenter, then GrayPair. A path of four splits therefore saves
    // all four kinds.
    generateSplitFeatures(1, kinds[depthLeft % 4], splitFeatureDistributions(options), candidate, engine);
    KeyframeSampleList left, right;
    partitionSamples(candidate[0], frames, samples, left, right);
    node.split = std::make_shared<SplitFeature>(candidate[0]);
    // The left subtree is grown completely before the right one. Both draw from the same engine,
    // so swapping them would grow another tree from the same seed.
    for (auto [side, child] : {std::pair{&left, &node.left}, std::pair{&right, &node.right}}) {
        // A side without samples gets no child node, so saving and descending must both cope with
        // a split that has one child.
        if (side->empty())
            continue;
        *child = std::make_shared<TreeNode>();
        growRandomly(**child, frames, *side, depthLeft - 1, engine, options);
    }
}

TEST_F(ForestOnRecordedFrames, ForestReadBackFromASceneFolderDescendsToIdenticalModes)
{
    const TrainingOptions options;
    // The order matters: each sample's keyframe number, 0 or 1, is an index into this list.
    const TrainingKeyframeList frames = {keyframeOf(m_first, m_first.gravityRoll),
                                         keyframeOf(m_second, m_second.gravityRoll)};
    KeyframeSampleList samples;
    for (const SamplePair& p : m_pairs) {
        samples.push_back(p.first);
        samples.push_back(p.second);
    }
    RegressionForest forest;
    forest.trees.resize(size_t(options.treeCount));
    // One engine serves all trees, so they differ although they are grown over the same samples.
    ForestEngine engine(0);
    for (TreeNode& tree : forest.trees)
        growRandomly(tree, frames, samples, options.maxTreeDepth, engine, options);

    // The process id keeps test programs running at the same time out of each other's folder.
    const std::filesystem::path scene = std::filesystem::path(MARAVEL_TEST_TMP_DIR) /
            ("forest_tum_scene_" + std::to_string(::getpid()));
    std::filesystem::create_directories(scene);
    const std::string file = (scene / "relocalizer.dat").string();
    {
        bv::FileBuffer out(file);
        // The size computed beforehand must equal the bytes written. The file is then closed, with
        // the result checked, before it is read back.
        ASSERT_EQ(writeRelocalizerForm(out, &forest), relocalizerFormSize(&forest));
        ASSERT_TRUE(out.close());
    }
    ByteBuffer bytes;
    ASSERT_TRUE(readFileToByteBuffer(file, bytes));
    std::unique_ptr<RegressionForest> loaded;
    // Reading starts at offset 0 and must consume the whole file, so leftover bytes fail as well
    // as missing ones.
    ASSERT_EQ(readRelocalizerForm(bytes, 0, loaded), bytes.size());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->trees.size(), forest.trees.size());

    size_t described = 0;
    for (const auto& sample : samples) {
        const FeatureFrame& frame = frames[size_t(sample->keyframe)]->featureFrame();
        std::vector<ScenePoint> grown, read;
        const bool reached = forest.collectCandidates(frame, sample->featureSample(), grown);
        EXPECT_EQ(loaded->collectCandidates(frame, sample->featureSample(), read), reached);
        // Compared without tolerance: saving must keep every coordinate exactly, and the trees
        // must answer in the same order.
        ASSERT_EQ(grown, read);
        // Every training sample reaches a leaf in every tree.
        EXPECT_EQ(grown.size(), forest.trees.size());
        described += reached;
    }
    EXPECT_EQ(described, samples.size());
    std::filesystem::remove_all(scene);
}

} // namespace
