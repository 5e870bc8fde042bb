// The descent of one sample through the relocaliser's forest: five full trees of depth 16 whose
// splits are drawn with the training defaults (a mix of colour and grey kinds), one mode a leaf,
// over a 640 x 480 frame of random texture. Each iteration descends one of 4,096 pre-drawn
// samples through every tree and collects the five modes.

#include "reloc/forest/RegressionForest.h"
#include "reloc/forest/TrainingOptions.h"
#include "reloc/forest/TrainingSamples.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace bv::reloc;

// Five full trees of depth 16 hold 5 × 65,536 = 327,680 leaves, all built before timing.
constexpr int kTrees = 5;
constexpr int kDepth = 16;
constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr size_t kSamples = 4096;

// Grows the subtree below node by recursion: a node with levels left gets a random split and two
// children, and a node at zero becomes a leaf. Starting from 16, every path passes 16 splits, so
// all samples descend equally far.
void growFull(TreeNode& node, int depthLeft, ForestEngine& engine, const SplitFeatureDistributions& d)
{
    if (depthLeft == 0) {
        Mode mode;
        mode.support = 1;
        mode.position = {unitFloat(engine), unitFloat(engine), unitFloat(engine)};
        // Each leaf holds exactly one mode, so a descent yields one position per tree.
        node.modes = std::make_shared<std::vector<Mode>>(1, mode);
        return;
    }
    std::vector<SplitFeature> feature;
    const uint32_t kinds[] = {ColorPairNormalized, GrayPair, ColorCenter, GrayCenterNormalized};
    // The kind follows from the level: the root has 16 % 4 = 0, a normalized colour pair, the next
    // level 15 % 4 = 3, a normalized grey centre. Each kind occurs on four of the 16 levels.
    generateSplitFeatures(1, kinds[depthLeft % 4], d, feature, engine);
    node.split = std::make_shared<SplitFeature>(feature[0]);
    node.left = std::make_shared<TreeNode>();
    node.right = std::make_shared<TreeNode>();
    // The left subtree draws from the shared engine before the right one, so changing this order
    // changes the forest.
    growFull(*node.left, depthLeft - 1, engine, d);
    growFull(*node.right, depthLeft - 1, engine, d);
}

// Everything a descent reads, generated once from a single engine.
struct Scene {
    DepthImage depth;
    CameraImage grey, colour;
    std::unique_ptr<TrainingKeyframe> frame;
    RegressionForest forest;
    std::vector<FeatureSample> samples;

    Scene()
    {
        // The fixed seed gives the same images, trees and samples in every run; adding or
        // reordering draws below changes all that follow.
        ForestEngine engine(1);
        depth.allocate(kWidth, kHeight);
        grey.allocate8bit(kWidth, kHeight);
        colour.allocate(kWidth, kHeight, 3);
        // Depth values run from 800 to 2799, and grey and colour are independent noise, so
        // neighbouring pixels have nothing in common.
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                *depth.pixelAt(x, y) = 800.0f + float(engine() % 2000);
                grey.pixels.data()[y * grey.stride + x] = uint8_t(engine());
                for (int c = 0; c < 3; ++c)
                    colour.pixels.data()[y * colour.stride + 3 * x + c] = uint8_t(engine());
            }
        frame = std::make_unique<TrainingKeyframe>(depth, grey, colour, RollMatrix::fromGravity(0.2f, 0.9f, 0.1f),
                                                   Pose3f::identity());
        const SplitFeatureDistributions d = splitFeatureDistributions(TrainingOptions());
        forest.trees.resize(kTrees);
        for (TreeNode& tree : forest.trees)
            growFull(tree, kDepth, engine, d);
        for (size_t i = 0; i < kSamples; ++i) {
            // The remainders keep x in 0 to 639 and y in 0 to 479, so the depth lookup below stays
            // inside the image. The factor 0.001 turns a depth of 800 into 0.8.
            const float x = float(engine() % kWidth), y = float(engine() % kHeight);
            samples.push_back({x, y, x, y, *depth.pixelAt(int32_t(x), int32_t(y)) * 0.001f});
        }
    }
};

void BM_ForestDescent(benchmark::State& state)
{
    // Static, because the library may call this function several times and building the forest
    // takes far longer than a descent.
    static const Scene scene;
    std::vector<ScenePoint> positions;
    positions.reserve(kTrees);
    size_t i = 0;
    for (auto _ : state) {
        // clear() keeps the reserved room for five positions, so collecting one mode per tree does
        // not allocate in the loop.
        positions.clear();
        // The index wraps after 4,096 iterations, when sample 0 comes round again.
        scene.forest.collectCandidates(scene.frame->featureFrame(), scene.samples[i++ % kSamples], positions);
        benchmark::DoNotOptimize(positions.data());
    }
    // The number found for the last sample, which is five when every tree contributes its one
    // mode.
    state.counters["modes"] = double(positions.size());
}
BENCHMARK(BM_ForestDescent);

} // namespace
