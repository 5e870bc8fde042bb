/*
 * Grows regression trees by splitting samples recursively until a node runs out of depth or has at
 * most one sample, then stores modes of the scene points in the leaf. Keyframe training draws
 * pixels per tree, evaluates split features on the images at each node and can reuse the splits of
 * an existing tree. Online training first turns each frame into samples with precomputed response
 * bits, and later regrows the trees from those bits. Both paths share the split score and the leaf
 * builder, and both depend on the order in which random numbers are drawn.
 */
#include "reloc/forest/ForestTraining.h"

#include "base/threads/ThreadPool.h"
#include "reloc/forest/PixelMapping.h"

#include <algorithm>
#include <cmath>

namespace bv::reloc {

namespace {

constexpr float kMillimetresToMetres = 0.001f;
// A keyframe takes part when at least this share of its depth pixels lies in range.
constexpr float kMinDepthInRange = 0.5f;

bool inRange(float d, float minDepth, float maxDepth) { return d > minDepth && d < maxDepth; }

// The size-weighted spread (criterion 0) or the size difference (criterion 1) of a partition.
template <typename List>
float splitScore(int32_t criterion, const List& left, const List& right)
{
    // Lower is better under both criteria. With 30 samples left at spread 0.2 and 10 right at 0.6,
    // criterion 0 gives 0.75 * 0.2 + 0.25 * 0.6 = 0.3, and any other value gives |30 - 10| = 20. n
    // is a divisor, so at least one side must hold a sample.
    const float n = static_cast<float>(left.size() + right.size());
    if (criterion == 0) {
        return static_cast<float>(left.size()) / n * sceneCoordinateSpread(left) +
               static_cast<float>(right.size()) / n * sceneCoordinateSpread(right);
    }
    const float difference = static_cast<float>(left.size()) - static_cast<float>(right.size());
    return std::fabs(difference);
}

// A candidate replaces the current choice only when strictly better; NaN neither replaces nor
// is replaced.
bool betterScore(float candidate, float current) { return candidate < current; }

void makeLeaf(TreeNode& node, std::shared_ptr<std::vector<Mode>> modes)
{
    node.modes = std::move(modes);
    node.left.reset();
    node.right.reset();
    node.split.reset();
}

template <typename Sample>
const ScenePoint& scenePointOf(const std::shared_ptr<Sample>& s)
{
    return s->scenePoint;
}

} // namespace

template <typename SampleList>
std::shared_ptr<std::vector<Mode>> leafModes(const TrainingOptions& options, const SampleList& samples)
{
    std::vector<ScenePoint> votes;
    // Only the front of the list votes, with no random choice, so list order decides which samples
    // count once a leaf exceeds maxLeafSamples. A negative limit becomes 0 before the cast, which
    // would otherwise turn it into a huge count.
    const size_t count = std::min(samples.size(), static_cast<size_t>(std::max(options.maxLeafSamples, 0)));
    votes.reserve(count);
    for (size_t i = 0; i < count; ++i)
        votes.push_back(scenePointOf(samples[i]));
    ModeSeeker3f::ModeSet found;
    ModeSeeker3f::findModes(votes, static_cast<uint32_t>(std::max(options.modeSeekingStarts, 0)),
                            static_cast<uint32_t>(std::max(options.modeSeekingMaxRounds, 0)),
                            options.modeSeekingStop,
                            gaussianVoteKernelForSigma(options.modeKernelSigma), found);
    auto modes = std::make_shared<std::vector<Mode>>();
    const size_t keep = static_cast<size_t>(std::max(options.modesPerLeaf, 1));
    // The set is read from its end, where the strongest modes stand: with five found and
    // modesPerLeaf 3, the last three are stored in reverse order. If nothing was found, the list
    // is empty but not null.
    for (auto it = found.rbegin(); it != found.rend() && modes->size() < keep; ++it)
        modes->push_back(*it);
    return modes;
}

// The template body is visible only here, so these two instantiations are what other files link
// against; another sample list type needs a line of its own.
template std::shared_ptr<std::vector<Mode>> leafModes(const TrainingOptions&, const KeyframeSampleList&);
template std::shared_ptr<std::vector<Mode>> leafModes(const TrainingOptions&, const OnlineSampleList&);

float depthInRangeFraction(const DepthImage& depth, float minDepth, float maxDepth)
{
    const FeatureImage view = FeatureImage::of(depth);
    if (view.empty())
        return 0.0f;
    const float low = minDepth * 1000.0f, high = maxDepth * 1000.0f;
    uint64_t inside = 0;
    for (int32_t y = 0; y < view.height; ++y) {
        const float* row = reinterpret_cast<const float*>(view.data + y * view.stride);
        for (int32_t x = 0; x < view.width; ++x)
            inside += row[x] > low && row[x] < high;
    }
    // With 640 x 480 pixels, 153600 inside give exactly 0.5, which still passes the keyframe test
    // because that rejects only smaller shares.
    return static_cast<float>(static_cast<double>(inside) /
                              (static_cast<double>(view.width) * static_cast<double>(view.height)));
}

void trainForestFromKeyframes(RegressionForest& forest, uint32_t trainingPass,
                              const TrainingOptions& options, const TrainingKeyframeList& keyframes,
                              ForestEngine& trainingEngine, int workerCount)
{
    // Resizing keeps the trees already present, so a retraining pass finds their splits; only
    // surplus trees are dropped or missing ones added.
    forest.trees.resize(static_cast<size_t>(std::max(options.treeCount, 0)));
    std::vector<ForestEngine> engines;
    // The seeds are drawn here in tree order, before work is handed to the pool, so scheduling
    // cannot change which numbers a tree receives.
    for (size_t t = 0; t < forest.trees.size(); ++t)
        engines.emplace_back(drawSeed(trainingEngine));
    const size_t framesForTree =
        std::min(static_cast<size_t>(std::max(options.maxFramesPerTree, 0)), keyframes.size());
    if (forest.trees.empty())
        return;
    ThreadPool::Ptr pool = ThreadPool::create("relocalization", workerCount);
    pool->enqueue(0, static_cast<int32_t>(forest.trees.size()),
                  [&](int64_t, int64_t begin, int64_t end) {
                      for (int64_t t = begin; t < end; ++t) {
                          ForestEngine engine = engines[static_cast<size_t>(t)];
                          // The shuffle reorders its list, so each tree works on a copy and the
                          // caller's list stays as it was. Engine t and root t are used by this
                          // iteration alone.
                          TrainingKeyframeList subset = keyframes;
                          shuffleAndTruncate(subset, framesForTree, engine);
                          trainTreeFromKeyframes(forest.trees[static_cast<size_t>(t)], trainingPass,
                                                 options, subset, engine);
                      }
                  });
}

void trainTreeFromKeyframes(TreeNode& root, uint32_t trainingPass, const TrainingOptions& options,
                            const TrainingKeyframeList& subset, ForestEngine& engine)
{
    const size_t perFrame = static_cast<size_t>(std::max(options.samplesPerFrame, 0));
    KeyframeSampleList samples;
    samples.reserve(subset.size() * perFrame);
    for (size_t k = 0; k < subset.size(); ++k) {
        const TrainingKeyframe& frame = *subset[k];
        // A skipped keyframe uses no random numbers, and k still advances, because each sample
        // stores it as an index into subset, not into the frames that contributed.
        if (depthInRangeFraction(frame.depth, options.minDepth, options.maxDepth) < kMinDepthInRange)
            continue;
        // Each keyframe's own pixel ranges: a keyframe smaller than the first is never read
        // outside its image.
        const int32_t width = frame.depth.width, height = frame.depth.height;
        const KV::Intrinsics& depthCamera = frame.depth.metadata.intrinsics;
        const KV::Intrinsics& colourCamera = frame.colour.metadata.intrinsics;
        for (size_t s = 0; s < perFrame; ++s) {
            bool accepted = false;
            for (int draw = 0; draw < kMaxDrawsPerSample && !accepted; ++draw) {
                const int32_t y = static_cast<int32_t>(uniformInteger(engine, 0, height - 1));
                const int32_t x = static_cast<int32_t>(uniformInteger(engine, 0, width - 1));
                const float d = *frame.depth.pixelAt(x, y) * kMillimetresToMetres;
                float u, v;
                if (!inRange(d, options.minDepth, options.maxDepth) ||
                    !depthPixelToColour(depthCamera, colourCamera, float(x), float(y), u, v))
                    continue;
                auto sample = std::make_shared<KeyframeSample>();
                sample->keyframe = static_cast<int32_t>(k);
                sample->depthPixel[0] = float(x);
                sample->depthPixel[1] = float(y);
                sample->colourPixel[0] = u;
                sample->colourPixel[1] = v;
                // The point is formed in the colour camera, so frame.pose has to map colour camera
                // coordinates to the scene.
                sample->cameraPoint = colourCameraPoint(colourCamera, u, v, d);
                const BVVector3<float> p =
                    frame.pose * BVVector3<float>{sample->cameraPoint[0], sample->cameraPoint[1],
                                                  sample->cameraPoint[2]};
                sample->scenePoint = {p.x, p.y, p.z};
                samples.push_back(std::move(sample));
                accepted = true;
            }
            // Going on to the next sample would repeat the full search: at 500 samples per frame,
            // up to five million draws for an image without a usable pixel.
            if (!accepted)
                break; // no usable pixel found: the frame gives what it gave
        }
    }
    // The root gets an empty list instead of a null one, and any earlier subtree is dropped,
    // whatever the training pass.
    if (samples.empty()) {
        makeLeaf(root, std::make_shared<std::vector<Mode>>());
        return;
    }
    growFromKeyframeSamples(root, trainingPass, options, options.maxTreeDepth, subset, samples,
                            engine, splitFeatureDistributions(options));
}

void growFromKeyframeSamples(TreeNode& node, uint32_t trainingPass, const TrainingOptions& options,
                             int32_t depthLeft, const TrainingKeyframeList& subset,
                             const KeyframeSampleList& samples, ForestEngine& engine,
                             const SplitFeatureDistributions& distributions)
{
    // Only pass 0 and the retraining pass compute modes; another pass leaves the node's list as it
    // was. Children and split go in any pass, so nothing remains below the leaf.
    if (depthLeft <= 0 || samples.size() <= 1) {
        if (trainingPass == 0 || trainingPass == kRetrainingPass)
            node.modes = leafModes(options, samples);
        node.left.reset();
        node.right.reset();
        node.split.reset();
        return;
    }
    std::vector<SplitFeature> candidates;
    // An existing split is the sole candidate, so it is kept whatever its score and no features
    // are generated. For a new node at least one feature is requested, since candidates[0] is read
    // below without a check.
    if (node.split)
        candidates.push_back(*node.split);
    else
        generateSplitFeatures(static_cast<uint32_t>(std::max(options.candidateFeaturesPerNode, 1)),
                              static_cast<uint32_t>(options.featureKind), distributions, candidates,
                              engine);
    KeyframeSampleList left, right, candidateLeft, candidateRight;
    partitionSamples(candidates[0], subset, samples, left, right);
    float best = splitScore(options.splitCriterion, left, right);
    size_t chosen = 0;
    for (size_t c = 1; c < candidates.size(); ++c) {
        partitionSamples(candidates[c], subset, samples, candidateLeft, candidateRight);
        const float score = splitScore(options.splitCriterion, candidateLeft, candidateRight);
        // The better partition is kept by swapping lists instead of copying them, and the loser's
        // lists become scratch space for the next candidate. Equal scores keep the earlier
        // candidate.
        if (betterScore(score, best)) {
            best = score;
            chosen = c;
            left.swap(candidateLeft);
            right.swap(candidateRight);
        }
    }
    // A split node is no leaf: modes left from a loaded forest would stop every descent here.
    node.modes.reset();
    for (auto [side, child] : {std::pair{&left, &node.left}, std::pair{&right, &node.right}}) {
        // An empty side gets no new child, so a split node may have a single branch. A child from
        // an earlier pass stays untouched here and is removed below only when retraining.
        if (side->empty())
            continue;
        if (!*child)
            *child = std::make_shared<TreeNode>();
        growFromKeyframeSamples(**child, trainingPass, options, depthLeft - 1, subset, *side, engine,
                                distributions);
    }
    if (trainingPass == kRetrainingPass) {
        if (left.empty())
            node.left.reset();
        if (right.empty())
            node.right.reset();
    }
    if (node.left || node.right)
        node.split = std::make_shared<SplitFeature>(candidates[chosen]);
    else
        node.split.reset();
}

void trainForestFromSampleSets(RegressionForest& forest, const TrainingOptions& options,
                               const std::vector<SplitFeature>& pool,
                               const std::vector<OnlineSampleSet>& sampleSets,
                               ForestEngine& trainingEngine)
{
    forest.trees.resize(static_cast<size_t>(std::max(options.treeCount, 0)));
    const size_t framesForTree =
        std::min(static_cast<size_t>(std::max(options.maxFramesPerTree, 0)), sampleSets.size());
    for (TreeNode& tree : forest.trees) {
        std::vector<OnlineSampleSet> chosen = sampleSets;
        // One engine serves the trees in turn, for both shuffle and growth, so a tree's result
        // depends on the draws made for the trees before it.
        shuffleAndTruncate(chosen, framesForTree, trainingEngine);
        OnlineSampleList samples;
        for (const OnlineSampleSet& set : chosen)
            samples.insert(samples.end(), set->begin(), set->end());
        growFromResponseBits(tree, options, options.maxTreeDepth, pool, samples, trainingEngine);
    }
}

void growFromResponseBits(TreeNode& node, const TrainingOptions& options, int32_t depthLeft,
                          const std::vector<SplitFeature>& pool, const OnlineSampleList& samples,
                          ForestEngine& engine)
{
    // Growth regrows the node: what an earlier training left in it does not survive.
    node.split.reset();
    node.left.reset();
    node.right.reset();
    node.modes.reset();
    // Without a split criterion or pool there is nothing to split by: the node becomes a leaf,
    // as does one without samples.
    if (depthLeft <= 0 || samples.size() <= 1 || options.splitCriterion != 0 || pool.empty()) {
        node.modes = leafModes(options, samples);
        return;
    }
    const int64_t lastIndex = static_cast<int64_t>(pool.size()) - 1;
    // Bit i of a sample must answer feature i of this pool, so the pool order has to match the one
    // used in sampling. A sample with no such bit goes left, like a false response.
    const auto partitionByBit = [&](size_t bit, OnlineSampleList& left, OnlineSampleList& right) {
        left.clear();
        right.clear();
        for (const auto& s : samples) {
            if (bit < s->responses.size() && s->responses[bit])
                right.push_back(s);
            else
                left.push_back(s);
        }
    };
    OnlineSampleList left, right, candidateLeft, candidateRight;
    // The first feature is drawn outside the loop, so even a candidateFeaturesPerNode of 0 yields
    // a split. Indices are drawn with replacement; a repeated one scores the same and does not
    // replace the current choice.
    size_t chosen = static_cast<size_t>(uniformInteger(engine, 0, lastIndex));
    partitionByBit(chosen, left, right);
    float best = splitScore(0, left, right);
    for (int32_t c = 1; c < options.candidateFeaturesPerNode; ++c) {
        const size_t bit = static_cast<size_t>(uniformInteger(engine, 0, lastIndex));
        partitionByBit(bit, candidateLeft, candidateRight);
        const float score = splitScore(0, candidateLeft, candidateRight);
        if (betterScore(score, best)) {
            best = score;
            chosen = bit;
            left.swap(candidateLeft);
            right.swap(candidateRight);
        }
    }
    for (auto [side, child] : {std::pair{&left, &node.left}, std::pair{&right, &node.right}}) {
        if (side->empty())
            continue;
        *child = std::make_shared<TreeNode>();
        growFromResponseBits(**child, options, depthLeft - 1, pool, *side, engine);
    }
    node.split = std::make_shared<SplitFeature>(pool[chosen]);
}

OnlineSampleSet sampleOnlineFrame(const TrainingKeyframe& frame, const TrainingOptions& options,
                                  const std::vector<SplitFeature>& pool, float minDepth,
                                  float maxDepth)
{
    auto set = std::make_shared<OnlineSampleList>();
    const int32_t width = frame.depth.width, height = frame.depth.height;
    // Leaves before the remainders below, which need a non-zero width and height. The caller gets
    // an empty set, not null.
    if (FeatureImage::of(frame.depth).empty())
        return set;
    const KV::Intrinsics& depthCamera = frame.depth.metadata.intrinsics;
    const KV::Intrinsics& colourCamera = frame.colour.metadata.intrinsics;
    const size_t bits = static_cast<size_t>(std::max(options.featurePoolSize, 0));
    for (int32_t s = 0; s < options.samplesPerFrame; ++s) {
        bool accepted = false;
        for (int draw = 0; draw < kMaxDrawsPerSample && !accepted; ++draw) {
            // These draws come from process-wide state, so other users of rand() shift them, while
            // the training generator has no influence.
            const int32_t y = processRand() % height;
            const int32_t x = processRand() % width;
            const float d = *frame.depth.pixelAt(x, y) * kMillimetresToMetres;
            float u, v;
            if (!inRange(d, minDepth, maxDepth) ||
                !depthPixelToColour(depthCamera, colourCamera, float(x), float(y), u, v))
                continue;
            auto sample = std::make_shared<OnlineSample>();
            sample->colourPixel[0] = u;
            sample->colourPixel[1] = v;
            const ScenePoint c = colourCameraPoint(colourCamera, u, v, d);
            const BVVector3<float> p = frame.pose * BVVector3<float>{c[0], c[1], c[2]};
            sample->scenePoint = {p.x, p.y, p.z};
            // Each sample gets featurePoolSize bits, all false at first. With 100 bits and a pool
            // of 80, bits 80 to 99 stay false; with a larger pool, features past index 99 are not
            // evaluated.
            sample->responses.assign(bits, false);
            const FeatureSample at{float(x), float(y), u, v, d};
            for (size_t i = 0; i < pool.size() && i < bits; ++i)
                sample->responses[i] = goesRight(pool[i], frame.featureFrame(), at);
            set->push_back(std::move(sample));
            accepted = true;
        }
        if (!accepted)
            break;
    }
    return set;
}

} // namespace bv::reloc
