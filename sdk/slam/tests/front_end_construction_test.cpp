// The front end of a new World: extractor budgets by camera role, the job extractor and the
// front-end queue by the slots the World has, the first session, unknown extractor kinds, the
// prior that only the plain pyramid detection keeps; and the person mask (gravity quantisation,
// growth at quarter resolution, the cache key, replies of the wrong shape, a silent service) with
// masked detection through the installed callback.

#include "slam/frontend/FrontEndConstruction.h"
#include "slam/frontend/PersonMask.h"

#include "slam/records/Frame.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include "base/Exception.h"
#include "base/threads/ThreadPool.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace front_end_construction_test {

using bv::KeyPoint;
using bv::slam::World;

// Both sides are multiples of 4, so the 4 x 4 tiles of blockImage fill the image exactly (80 x 60
// tiles) and the quarter-size person mask has whole cells. Other sizes would make the memset in
// blockImage write past a row or past the last line.
constexpr int32_t kFrontEndWidth = 320;
constexpr int32_t kFrontEndHeight = 240;

// A grey image of random blocks: corners everywhere.
CameraImage blockImage(uint32_t seed)
{
    CameraImage image;
    image.allocate8bit(kFrontEndWidth, kFrontEndHeight);
    // The fixed seed repeats the image from run to run. The standard fixes the output of mt19937
    // but not how uniform_int_distribution maps it, so another standard library may draw other
    // grey values; the tests therefore compare counts with wide bounds or with a second detection
    // on the same image.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 255);
    for (int32_t by = 0; by < kFrontEndHeight; by += 4)
        for (int32_t bx = 0; bx < kFrontEndWidth; bx += 4) {
            const uint8_t v = uint8_t(value(random));
            for (int32_t y = by; y < by + 4; ++y)
                std::memset(image.pixels.data() + int64_t(y) * image.stride + bx, v, 4);
        }
    return image;
}

// Runs one detection without a prior and returns the number of keypoints, copying them to out when
// it is given. The detection cache is local and starts empty, so nothing a caller sees in a second
// call can come from a cache filled by the first.
size_t detectedCount(const bv::slam::KeypointDetector& detector, const CameraImage& image,
                     std::vector<KeyPoint>* out = nullptr)
{
    std::shared_ptr<void> cache;
    std::vector<KeyPoint> keypoints;
    std::vector<bv::slam::Descriptor> descriptors;
    const bv::slam::Vector3 gravity = {0.0, 9.81, 0.0};
    detector(image, cache, gravity, {0.0, 0.0, 0.0}, {}, keypoints, descriptors, nullptr);
    // Keypoints and descriptors are parallel lists. The tests that build priors and map points
    // index both with the same number, so a length mismatch must show up here.
    EXPECT_EQ(descriptors.size(), keypoints.size());
    if (out)
        *out = keypoints;
    return keypoints.size();
}

TEST(FrontEndConstruction, BudgetByCameraRole)
{
    const CameraImage image = blockImage(3);
    // No budget is set below, so the defaults apply. The two extractor settings get the same kind
    // because the set-up decides which of them is used, and the test should not depend on that
    // choice.
    for (const int32_t kind : {0, 1}) {
        for (const int32_t setup : {1, 0}) {
            bv::SparseConfig config;
            config.cameraSetup() = setup;
            config.primaryExtractor.kind = kind;
            config.secondaryExtractor.kind = kind;
            World world(config);
            bv::slam::buildFrontEnd(config, world);
            ASSERT_TRUE(world.keypointExtractor);
            ASSERT_TRUE(world.jobKeypointExtractor);
            // The image has corners enough for more than the second role's budget.
            for (const auto* detector : {&world.keypointExtractor, &world.jobKeypointExtractor}) {
                const size_t found = detectedCount(*detector, image);
                if (setup == 1) {
                    // The two accepted ranges do not overlap: set-up 1 must give 1001 to 2000
                    // keypoints, set-up 0 gives 501 to 1000. An extractor built with the other
                    // role's budget therefore fails in either direction.
                    EXPECT_GT(found, 1000u) << "kind " << kind;
                    EXPECT_LE(found, 2000u) << "kind " << kind;
                } else {
                    EXPECT_LE(found, 1000u) << "kind " << kind;
                    EXPECT_GT(found, 500u) << "kind " << kind;
                }
            }
        }
    }
}

TEST(FrontEndConstruction, PyramidExtractorFindsTheSameKeypointsOnEveryRunAndPool)
{
    // The default configuration leaves the pyramid's resampling switch off; the pyramid
    // extractor still finds corners on every level, and the same ones call after call, with and
    // without workers.
    const CameraImage image = blockImage(3);
    bv::SparseConfig config;
    config.primaryExtractor.kind = 1;
    ASSERT_FALSE(config.primaryExtractor.resizeLevels);
    std::vector<KeyPoint> first;
    detectedCount(bv::slam::makeKeypointExtractor(config, true, config.primaryExtractor, nullptr),
                  image, &first);
    // One counter per pyramid level. The range check in the loop below has to come before the
    // increment, since an octave outside 0 to pyramidLevels - 1 would write outside this vector.
    std::vector<int> perOctave(size_t(config.primaryExtractor.pyramidLevels), 0);
    for (const KeyPoint& k : first) {
        ASSERT_TRUE(k.octave >= 0 && size_t(k.octave) < perOctave.size()) << k.octave;
        ++perOctave[size_t(k.octave)];
    }
    for (size_t o = 0; o < perOctave.size(); ++o)
        EXPECT_GT(perOctave[o], 0) << "octave " << o;

    bv::ThreadPool::Ptr workers = bv::ThreadPool::create("fe-extract", 4);
    // The detector receives a raw pool pointer, so workers is declared outside the loop and
    // outlives each detector made in it. The null entry comes first and covers detection without
    // workers.
    for (bv::ThreadPool* pool : {static_cast<bv::ThreadPool*>(nullptr), workers.get()}) {
        const bv::slam::KeypointDetector detector =
            bv::slam::makeKeypointExtractor(config, true, config.primaryExtractor, pool);
        // The three runs share one detector, so state left behind by a run would change the next
        // one.
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(pool ? "pool" : "no pool") + ", run " + std::to_string(run));
            std::vector<KeyPoint> again;
            // The sizes must agree before the loop indexes both lists. The comparisons below are
            // exact and go by position, so the order of the keypoints has to be as repeatable as
            // their values; a result that depended on which worker finished first would fail.
            ASSERT_EQ(detectedCount(detector, image, &again), first.size());
            for (size_t i = 0; i < first.size(); ++i) {
                ASSERT_EQ(again[i].octave, first[i].octave) << i;
                ASSERT_EQ(again[i].x, first[i].x) << i;
                ASSERT_EQ(again[i].y, first[i].y) << i;
                ASSERT_EQ(again[i].response, first[i].response) << i;
            }
        }
    }
}

// Keypoints of the detector's output that lie where a wanted keypoint lies.
int keptOf(const std::vector<KeyPoint>& wanted, const std::vector<KeyPoint>& found)
{
    // Counts wanted keypoints, not found ones: the break stops at the first hit, so several
    // detections on one spot add 1 and the result never exceeds wanted.size(). The tolerance of
    // 0.01 pixel only absorbs rounding; a neighbouring corner does not count.
    int kept = 0;
    for (const KeyPoint& w : wanted)
        for (const KeyPoint& k : found)
            if (std::abs(k.x - w.x) < 0.01f && std::abs(k.y - w.y) < 0.01f) {
                ++kept;
                break;
            }
    return kept;
}

TEST(FrontEndConstruction, PlainPyramidDetectionKeepsThePriorsKeypoints)
{
    // A prior made of keypoints found with a large budget, predicted where they were found,
    // survives a tighter budget in the plain detection; the gravity-aligned detection ignores it.
    const CameraImage image = blockImage(5);
    bv::SparseConfig config;
    config.primaryExtractor.kind = 1;
    std::shared_ptr<void> cache;
    const bv::slam::Vector3 gravity = {0.0, 9.81, 0.0};
    std::vector<KeyPoint> first;
    std::vector<bv::slam::Descriptor> rows;
    bv::slam::makeKeypointExtractor(config, true, config.primaryExtractor, nullptr)(
        image, cache, gravity, {0.0, 0.0, 0.0}, {}, first, rows, nullptr);
    constexpr size_t kPriorSize = 200;
    // With more than 800 keypoints the picking step below is at least 4, so the prior is a thin
    // sample of the whole list and not simply its beginning.
    ASSERT_GT(first.size(), 4 * kPriorSize);
    bv::KeypointPrior prior;
    // The descriptor image holds one descriptor per row: its width is the descriptor's size in
    // bytes, its height the number of keypoints. Rows are addressed through the stride, which may
    // be larger than the width.
    prior.descriptors.allocate(int32_t(sizeof(bv::slam::Descriptor)), int32_t(kPriorSize), 1);
    for (size_t i = 0; i < kPriorSize; ++i) {
        // The division comes first and is an integer one. With 1700 keypoints the step is 8 and
        // the picks are 0, 8, ... 1592; the last pick, 199 times the step, always stays below
        // first.size().
        const size_t pick = first.size() / kPriorSize * i;
        prior.keypoints.push_back(first[pick]);
        // Keypoint, predicted position and descriptor row i belong together. Predicting each point
        // exactly where it was found stands for a camera that has not moved.
        prior.predictedPositions.push_back({first[pick].x, first[pick].y});
        std::memcpy(prior.descriptors.pixels.data() + int64_t(i) * prior.descriptors.stride,
                    rows[pick].data(), sizeof(bv::slam::Descriptor));
    }

    // Lowered only after the prior was taken with the default budget. With room for 300 keypoints
    // out of more than 800, most of the sampled ones would normally be dropped, which is what lets
    // the prior make a visible difference.
    config.primaryExtractor.maxFeatures() = 300;
    // Captures config by reference and builds a new detector on each call, so the change to
    // gravityAligned further down takes effect without a second helper.
    const auto detect = [&](const bv::KeypointPrior& given) {
        const bv::slam::KeypointDetector detector =
            bv::slam::makeKeypointExtractor(config, true, config.primaryExtractor, nullptr);
        std::vector<KeyPoint> keypoints;
        std::vector<bv::slam::Descriptor> descriptors;
        detector(image, cache, gravity, {0.0, 0.0, 0.0}, given, keypoints, descriptors, nullptr);
        EXPECT_EQ(descriptors.size(), keypoints.size());
        return keypoints;
    };
    // Some of the prior's keypoints survive the tight budget on their own strength. This run
    // counts them, and the margin of 40 makes sure the gain comes from the prior: with 60 kept
    // here, at least 101 are needed below.
    const int without = keptOf(prior.keypoints, detect({}));
    const int with = keptOf(prior.keypoints, detect(prior));
    EXPECT_GT(with, without + 40) << with << " vs " << without;

    config.primaryExtractor.gravityAligned = true;
    // Here the prior must have no effect at all, so the two results are compared exactly and in
    // order rather than by a count.
    const std::vector<KeyPoint> aligned = detect({});
    const std::vector<KeyPoint> alignedWithPrior = detect(prior);
    ASSERT_EQ(alignedWithPrior.size(), aligned.size());
    for (size_t i = 0; i < aligned.size(); ++i) {
        EXPECT_EQ(alignedWithPrior[i].x, aligned[i].x) << i;
        EXPECT_EQ(alignedWithPrior[i].y, aligned[i].y) << i;
    }
}

TEST(FrontEndConstruction, LiveFrameDetectionKeepsTheTrackingReferencesKeypoints)
{
    // The tracking reference saw keypoints of this very image as map points 2 m in front of an
    // unmoved camera: with usePredictedKeypoints the live frame's detection, made through the
    // installed extractor under a tight budget, keeps many more of them than without.
    using bv::slam::Frame;
    const auto image = std::make_shared<CameraImage>(blockImage(7));
    const KV::Intrinsics pinhole(kFrontEndWidth, kFrontEndHeight, 300.0f, 300.0f,
                                 kFrontEndWidth / 2.0f, kFrontEndHeight / 2.0f, 0, 0, 0, 0, 0);
    // Keeps the default budget, so that seen holds far more keypoints than the 300 the live frame
    // may keep later.
    bv::SparseConfig wide;
    wide.primaryExtractor.kind = 1;
    std::shared_ptr<void> cache;
    std::vector<KeyPoint> seen;
    std::vector<bv::slam::Descriptor> seenRows;
    bv::slam::makeKeypointExtractor(wide, true, wide.primaryExtractor, nullptr)(
        *image, cache, {0.0, 9.81, 0.0}, {0.0, 0.0, 0.0}, {}, seen, seenRows, nullptr);
    constexpr size_t kMatched = 200;
    ASSERT_GT(seen.size(), 4 * kMatched);

    // Builds a complete World for each call, so the two runs differ in usePredictedKeypoints alone
    // and share no map, reference or cache. Returns how many of the 200 sampled keypoints the live
    // detection found again.
    const auto keptWith = [&](bool asked) {
        bv::SparseConfig config;
        config.primaryExtractor.kind = 1;
        config.primaryExtractor.maxFeatures() = 300; // the budget of either camera role
        config.primaryExtractor.maxFeaturesSecondary() = 300;
        config.primaryExtractor.usePredictedKeypoints = asked;
        World world(config);
        bv::slam::buildFrontEnd(config, world);
        auto host = bv::slam::makeSharedFrame();
        host->id = {1, 1};
        host->setPose(Pose3d::identity());
        world.map.insert(host);
        auto reference = std::make_shared<Frame>();
        reference->id = {1, 2};
        reference->setPose(Pose3d::identity());
        auto referenceSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        referenceSlot->frame = reference;
        std::vector<KeyPoint> wanted;
        for (size_t i = 0; i < kMatched; ++i) {
            const KeyPoint& k = seen[seen.size() / kMatched * i];
            wanted.push_back(k);
            // Pushed in the same pass as its match, so keypoint i of the reference frame is the
            // one that match.keypointIndex = i names.
            reference->detectedKeypoints.keypoints.push_back(k);
            const double depth = 2.0;
            bv::slam::FeatureMatch match;
            // Inverts the pinhole projection at a depth of 2 m. A keypoint at x = 310 gives (310 -
            // 160) / 300 * 2 = 1 m to the right; seen from the identity pose, that point projects
            // back to x = 310. The host's pose is the identity too, so host and world coordinates
            // agree.
            match.feature = host->addPointFeature(
                Frame::kFrameCamera, 0, 0,
                {(k.x - pinhole.cx) / pinhole.fx * depth, (k.y - pinhole.cy) / pinhole.fy * depth,
                 depth},
                seenRows[seen.size() / kMatched * i], {0, 0, 1}, 0, 10);
            match.cameraIndex = Frame::kFrameCamera;
            match.keypointIndex = int32_t(i);
            referenceSlot->matchesA.push_back(match);
        }
        world.trackingReference = std::make_shared<bv::slam::TrackingReference>(referenceSlot);
        auto live = std::make_shared<Frame>();
        live->id = {1, 3};
        live->cameraKind = 1;
        // The pose has to be set before the detection, because it decides where the map points are
        // predicted. Equal to the reference's pose, it puts the predictions on the very pixels the
        // keypoints came from.
        live->setPose(Pose3d::identity());
        live->primaryImage = image;
        live->primaryMetadata.intrinsics = pinhole;
        live->primaryIntrinsics = pinhole;
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = live;
        bv::slam::detectFrameKeypoints(config, world, *live);
        // Keypoints kept for the prior count towards the budget; they do not come on top of it.
        EXPECT_LE(live->detectedKeypoints.keypoints.size(), 300u);
        return keptOf(wanted, live->detectedKeypoints.keypoints);
    };
    const int without = keptWith(false);
    const int with = keptWith(true);
    EXPECT_GT(with, without + 40) << with << " vs " << without;
}

TEST(FrontEndConstruction, QueueAndJobExtractorFollowTheSlots)
{
    for (const bool withSlot5 : {false, true}) {
        bv::SparseConfig config;
        config.frontEndQueueEnabled() = true;
        World world(config);
        // The slots must be removed before buildFrontEnd runs, as it looks at the World's slots
        // when it decides whether to make the job extractor and which slots join the queue.
        if (!withSlot5) {
            world.taskSlot5.reset();
            world.taskSlot6.reset();
        }
        bv::slam::buildFrontEnd(config, world);
        ASSERT_TRUE(world.frontEndQueue);
        EXPECT_EQ(static_cast<bool>(world.jobKeypointExtractor), withSlot5);
        EXPECT_EQ(world.taskSlot0->queue, world.frontEndQueue);
        EXPECT_EQ(world.taskSlot3->queue, world.frontEndQueue);
        EXPECT_EQ(world.taskSlot4->queue, world.frontEndQueue);
        // Slots 1 and 2 stay off the front-end queue even when it is enabled.
        EXPECT_NE(world.taskSlot1->queue, world.frontEndQueue);
        EXPECT_NE(world.taskSlot2->queue, world.frontEndQueue);
        if (withSlot5) {
            EXPECT_EQ(world.taskSlot5->queue, world.frontEndQueue);
            EXPECT_EQ(world.taskSlot6->queue, world.frontEndQueue);
        }
        EXPECT_TRUE(world.posePredictor);
    }
    // Camera set-ups 1 and 3 keep slot 0 on its own queue.
    bv::SparseConfig config;
    config.frontEndQueueEnabled() = true;
    config.cameraSetup() = 3;
    World world(config);
    bv::slam::buildFrontEnd(config, world);
    EXPECT_NE(world.taskSlot0->queue, world.frontEndQueue);
}

TEST(FrontEndConstruction, FirstSessionUnlessTheWorldHasOne)
{
    const bv::SparseConfig config;
    World fresh(config);
    bv::slam::buildFrontEnd(config, fresh);
    EXPECT_EQ(fresh.sessionId, 0u);
    // A World without a session gets session 0 together with an IMU chain under the same key, and
    // per-frame biases start switched off.
    EXPECT_EQ(fresh.imuChains.count(0), 1u);
    EXPECT_FALSE(fresh.biasesPerFrame(0));

    World loaded(config);
    // Session and chain are in place before the build, as in a World that already has its data.
    loaded.sessionId = 4;
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    loaded.imuChains.emplace(4, chain);
    bv::slam::buildFrontEnd(config, loaded);
    EXPECT_EQ(loaded.sessionId, 4u);
    // Exactly one chain means that no chain for session 0 was added beside the existing one. The
    // pointer comparison below shows that the chain was kept and not replaced by an empty one
    // under the same key.
    ASSERT_EQ(loaded.imuChains.size(), 1u);
    EXPECT_EQ(loaded.imuChains.at(4), chain);
}

TEST(FrontEndConstruction, UnknownExtractorKindNamesTheOption)
{
    // Only one of the two settings is bad in each pass, and the message has to name that one. Both
    // must be caught whatever the camera set-up.
    for (const bool primary : {true, false}) {
        bv::SparseConfig config;
        (primary ? config.primaryExtractor : config.secondaryExtractor).kind = 7;
        World world(config);
        // A try block instead of EXPECT_THROW, because the text of the exception is examined as
        // well.
        try {
            bv::slam::buildFrontEnd(config, world);
            ADD_FAILURE() << "an unknown kind was accepted";
        } catch (const bv::exception& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("OptionInvalidValueException"), std::string::npos) << text;
            EXPECT_NE(text.find(primary ? "primaryExtractor.kind" : "secondaryExtractor.kind"),
                      std::string::npos)
                << text;
        }
        // A refused configuration leaves the World as it was: neither an extractor nor a session
        // is present. This holds for a bad secondary kind too, so both kinds have to be checked
        // before anything is installed.
        EXPECT_FALSE(world.keypointExtractor);
        EXPECT_EQ(world.sessionId, World::kNoSession);
    }
    // The factory itself does not throw on an unknown kind but returns an empty detector, which a
    // direct caller must test before calling.
    EXPECT_FALSE(bv::slam::makeKeypointExtractor(bv::SparseConfig(), true,
                                                 [] {
                                                     bv::ExtractorSettings s;
                                                     s.kind = 3;
                                                     return s;
                                                 }(),
                                                 nullptr));
}

TEST(PersonMask, GravityQuantisedToEighths)
{
    // Quantising cuts towards zero. 0.99 * 8 = 7.92 becomes 7, so 0.875, where rounding would give
    // 1; 9.81 * 8 = 78.48 becomes 78, so 9.75. The negative case tells cutting from flooring,
    // which would turn -0.99 into -1. Eighths are exact in a float, hence the plain equality.
    const std::array<float, 3> q = bv::slam::quantiseGravity({0.99f, -0.06f, 9.81f});
    EXPECT_EQ(q[0], 0.875f);
    EXPECT_EQ(q[1], 0.0f);
    EXPECT_EQ(q[2], 9.75f);
    EXPECT_EQ(bv::slam::quantiseGravity({-0.99f, 0.125f, -9.81f})[0], -0.875f);
}

TEST(PersonMask, ModelNameInTheCacheKey)
{
    struct Row {
        const char* path;
        const char* name;
    };
    // Just the last path component is used, so "../x" gives "x". Where that component is empty,
    // "." or "..", or holds a backslash or a newline, the fixed name takes its place.
    const Row rows[] = {
        {"models/seg/people.onnx", "people.onnx"}, {"people.onnx", "people.onnx"},
        {"../x", "x"}, {"", "unspecified"}, {"models/", "unspecified"},
        {"models/..", "unspecified"}, {".", "unspecified"}, {"a\\..\\b", "unspecified"},
        {"bad\nname", "unspecified"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(bv::slam::maskingModelName(row.path), row.name) << row.path;
}

TEST(PersonMask, GrownAtQuarterResolution)
{
    CameraImage mask;
    // 96 x 80 pixels make 24 x 20 cells, and the single masked pixel (40, 40) lies in cell (10,
    // 10), far enough from the border for the whole grown shape to fit.
    mask.allocate8bit(96, 80);
    std::memset(mask.pixels.data(), 0, size_t(mask.stride) * 80);
    mask.pixels.data()[40 * mask.stride + 40] = bv::slam::kMaskedPixel;
    bv::slam::growPersonMask(mask);
    int cells = 0;
    for (int32_t cy = 0; cy < 20; ++cy)
        for (int32_t cx = 0; cx < 24; ++cx) {
            // The top left pixel stands for its cell; the inner loops then require the other
            // pixels of the block to equal it.
            const uint8_t v = mask.pixels.data()[int64_t(cy * 4) * mask.stride + cx * 4];
            const bool near = std::abs(cx - 10) + std::abs(cy - 10) <= 2;
            EXPECT_EQ(v == bv::slam::kMaskedPixel, near) << cx << ", " << cy;
            cells += near ? 1 : 0;
            // Each cell is one 4 x 4 block.
            for (int32_t y = cy * 4; y < cy * 4 + 4; ++y)
                for (int32_t x = cx * 4; x < cx * 4 + 4; ++x)
                    ASSERT_EQ(mask.pixels.data()[int64_t(y) * mask.stride + x], v);
        }
    // The cells within two steps of the centre, counting steps along rows and columns, form a
    // diamond of 1 + 3 + 5 + 3 + 1 = 13.
    EXPECT_EQ(cells, 13);
    EXPECT_EQ(mask.pixels.data()[40 * mask.stride + 32], bv::slam::kMaskedPixel); // cell (8, 10)
    EXPECT_EQ(mask.pixels.data()[43 * mask.stride + 35], bv::slam::kMaskedPixel);
    // Column 31 belongs to cell 7, three steps from cell 10 and so just outside the diamond, while
    // columns 32 to 35 form cell 8, its outermost cell in this row.
    EXPECT_EQ(mask.pixels.data()[40 * mask.stride + 31], bv::slam::kFreePixel);

    // An odd column vanishes in the downsampling; a width that is no multiple of 4 is covered.
    CameraImage odd;
    odd.allocate8bit(43, 9);
    std::memset(odd.pixels.data(), 0, size_t(odd.stride) * 9);
    odd.pixels.data()[4 * odd.stride + 41] = bv::slam::kMaskedPixel;
    bv::slam::growPersonMask(odd);
    // Runs over the stride, not the width, so the padding behind column 42 is checked along with
    // the leftover columns.
    for (int64_t i = 0; i < int64_t(odd.stride) * 9; ++i)
        ASSERT_EQ(odd.pixels.data()[i], bv::slam::kFreePixel);
}

// A scripted inference client: its reply, an optional delay past the time-out, and what it was
// asked.
struct ScriptedService {
    bv::InferenceTensors reply;
    bool silent = false;
    std::vector<std::string> tasks;
    std::vector<std::string> cacheKeys;
    std::vector<double> timeouts;
    bv::InferenceTensors lastInputs;
};

class ScriptedClient : public bv::InferenceClient
{
public:
    // Keeps a reference, so the service has to outlive the client. What is recorded survives the
    // client, which lets a test read it after the call that created the client has finished.
    explicit ScriptedClient(ScriptedService& service) : m_service(service) {}
    void setUpReplyCache(const std::string& task, const std::string& model,
                         const std::string& root) override
    {
        // Joined as root, task, model, which is not the order of the parameters.
        m_service.cacheKeys.push_back(root + "|" + task + "|" + model);
    }
    bool request(const std::string& task, const bv::InferenceTensors& inputs,
                 const bv::InferenceOptions&, double timeoutSeconds,
                 bv::InferenceTensors& outputs, std::string& error) override
    {
        // Recorded before the silent check, so failed requests appear in the lists too.
        m_service.tasks.push_back(task);
        m_service.timeouts.push_back(timeoutSeconds);
        m_service.lastInputs = inputs;
        // Fails at once without waiting, so the tests of a silent service take no extra time. The
        // outputs are left untouched.
        if (m_service.silent) {
            error = "no reply within the time-out";
            return false;
        }
        outputs = m_service.reply;
        return true;
    }

private:
    ScriptedService& m_service;
};

// Installs the scripted service for the test's duration.
class ScriptedServiceScope
{
public:
    explicit ScriptedServiceScope(ScriptedService& service)
    {
        // Clients made by this factory share the one service, whose lists therefore grow across
        // requests. The lambda holds a reference, so the service must be declared before the scope
        // and be destroyed after it.
        bv::setInferenceClientFactory([&service](const bv::InferenceConnection&) {
            return std::make_unique<ScriptedClient>(service);
        });
    }
    // Installs an empty factory instead of restoring an earlier one, so scopes must not be nested:
    // the end of the inner one would also remove the outer one's client.
    ~ScriptedServiceScope() { bv::setInferenceClientFactory({}); }
};

// A reply in rows of one byte per pixel, with the shape given as height, then width. Columns from
// personFrom to the right edge carry the label and the rest is 0; personFrom = 0 labels the whole
// image.
bv::InferenceTensor segmentation(int32_t width, int32_t height, uint8_t label, int32_t personFrom)
{
    bv::InferenceTensor tensor;
    tensor.shape = {height, width};
    tensor.bytes.assign(size_t(width) * size_t(height), 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = personFrom; x < width; ++x)
            tensor.bytes[size_t(y) * size_t(width) + size_t(x)] = label;
    return tensor;
}

bv::SparseConfig maskingConfig()
{
    bv::SparseConfig config;
    config.maskingMode = 1;
    // Must equal the label the tests pass to segmentation(), or the reply would mask nothing.
    config.maskingPersonLabel = 7;
    config.maskingEndpoint = "tcp://127.0.0.1:5599";
    config.maskingCacheRoot = "/tmp/mask-cache";
    // The directory part with its ".." drops out of the cache key, which ends in person.onnx.
    config.maskingModel = "nets/../person.onnx";
    return config;
}

TEST(PersonMask, RequestAndReply)
{
    ScriptedService service;
    service.reply["segmentation"] = segmentation(kFrontEndWidth, kFrontEndHeight, 7, 160);
    ScriptedServiceScope scope(service);
    const CameraImage image = blockImage(5);
    const auto mask = bv::slam::computePersonMask(maskingConfig(), image, {0.99f, -0.06f, 9.81f});
    ASSERT_TRUE(mask);
    EXPECT_EQ(service.tasks, std::vector<std::string>{"person_masking"});
    // The key set up for the cache and the task of the request must use the same task name.
    EXPECT_EQ(service.cacheKeys,
              std::vector<std::string>{"/tmp/mask-cache|person_masking|person.onnx"});
    EXPECT_EQ(service.timeouts, std::vector<double>{1.0});
    const bv::InferenceTensor& gravity = service.lastInputs.at("gravity");
    ASSERT_EQ(gravity.shape, (std::vector<int64_t>{1, 3}));
    float sent[3];
    // The tensor carries raw bytes, so the floats are copied out rather than read through a cast
    // pointer.
    std::memcpy(sent, gravity.bytes.data(), sizeof(sent));
    EXPECT_EQ(sent[0], 0.875f);
    EXPECT_EQ(sent[2], 9.75f);
    EXPECT_EQ(service.lastInputs.at("image").shape, (std::vector<int64_t>{kFrontEndHeight, kFrontEndWidth}));
    // Person from column 160 on, grown by two quarter cells: free up to column 151.
    EXPECT_TRUE(bv::slam::isUnmasked(*mask, 151.5f, 100.0f));
    // Column 160 is quarter column 40; two cells of growth reach column 38, which starts at pixel
    // 38 * 4 = 152. The free result at 151.5 shows that positions are cut to whole pixels, since
    // rounding would land on 152.
    EXPECT_FALSE(bv::slam::isUnmasked(*mask, 152.0f, 100.0f));
    EXPECT_FALSE(bv::slam::isUnmasked(*mask, 300.0f, 200.0f));
    // The growing clears the border of the quarter-size mask: its last cells are free again.
    EXPECT_TRUE(bv::slam::isUnmasked(*mask, 319.0f, 239.0f));

    // Label -1 matches nothing.
    bv::SparseConfig unlabelled = maskingConfig();
    unlabelled.maskingPersonLabel = -1;
    const auto none = bv::slam::computePersonMask(unlabelled, image, {0, 9.81f, 0});
    // Finding no person still gives a mask, one that is free everywhere. A null result is kept for
    // failure or for masking being off.
    ASSERT_TRUE(none);
    for (int32_t y = 0; y < kFrontEndHeight; ++y)
        for (int32_t x = 0; x < kFrontEndWidth; ++x)
            ASSERT_TRUE(bv::slam::isUnmasked(*none, float(x), float(y)));
}

TEST(PersonMask, BadRepliesAndSilenceGiveNoMask)
{
    const CameraImage image = blockImage(6);
    struct Row {
        const char* what;
        bv::InferenceTensors reply;
        bool silent;
    };
    // Shape and bytes are those of a good reply; the element type alone must cause the refusal.
    bv::InferenceTensor floats = segmentation(kFrontEndWidth, kFrontEndHeight, 7, 0);
    floats.type = bv::InferenceTensor::ElementType::Float32;
    bv::InferenceTensor cut = segmentation(kFrontEndWidth, kFrontEndHeight, 7, 0);
    // The shape still promises 320 * 240 = 76800 bytes. The size has to be compared with the shape
    // before any pixel is read, or the read would run far past these 100 bytes.
    cut.bytes.resize(100);
    const Row rows[] = {
        {"smaller", {{"segmentation", segmentation(kFrontEndWidth / 2, kFrontEndHeight / 2, 7, 0)}}, false},
        {"larger", {{"segmentation", segmentation(kFrontEndWidth * 2, kFrontEndHeight, 7, 0)}}, false},
        {"float", {{"segmentation", floats}}, false},
        {"cut short", {{"segmentation", cut}}, false},
        {"other name", {{"labels", segmentation(kFrontEndWidth, kFrontEndHeight, 7, 0)}}, false},
        {"silent", {}, true},
    };
    for (const Row& row : rows) {
        ScriptedService service;
        service.reply = row.reply;
        service.silent = row.silent;
        ScriptedServiceScope scope(service);
        // The capture is opened and closed once per row, so the message found below belongs to
        // this row's call.
        testing::internal::CaptureStderr();
        const auto mask = bv::slam::computePersonMask(maskingConfig(), image, {0, 9.81f, 0});
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(mask) << row.what;
        EXPECT_NE(log.find("detecting unmasked"), std::string::npos) << row.what;
    }
    // No client installed, and masking switched off.
    EXPECT_FALSE(bv::slam::computePersonMask(maskingConfig(), image, {0, 9.81f, 0}));
    ScriptedService service;
    ScriptedServiceScope scope(service);
    bv::SparseConfig off = maskingConfig();
    off.maskingMode = 0;
    EXPECT_FALSE(bv::slam::computePersonMask(off, image, {0, 9.81f, 0}));
    // With masking off the service must not even be asked, although a working one is installed.
    EXPECT_TRUE(service.tasks.empty());
}

TEST(PersonMask, MaskedDetectionSkipsPersons)
{
    ScriptedService service;
    service.reply["segmentation"] = segmentation(kFrontEndWidth, kFrontEndHeight, 7, 160);
    ScriptedServiceScope scope(service);
    const CameraImage image = blockImage(8);
    for (const int32_t kind : {0, 1}) {
        bv::SparseConfig config = maskingConfig();
        config.primaryExtractor.kind = kind;
        config.primaryExtractor.maskedKeypointCallback = true;
        const bv::slam::KeypointDetector detector =
            bv::slam::makeKeypointExtractor(config, true, config.primaryExtractor, nullptr);
        std::vector<KeyPoint> keypoints;
        // The lower bound keeps the position check below from passing on an empty list. The grown
        // mask starts at column 152, and the limit of 156 leaves 4 pixels for the scaling from
        // coarser levels.
        ASSERT_GT(detectedCount(detector, image, &keypoints), 100u) << kind;
        // Candidates are tested at whole level pixels; reported positions are level positions
        // scaled to full resolution.
        for (const KeyPoint& keypoint : keypoints)
            ASSERT_LT(keypoint.x, 156.0f) << "kind " << kind;

        // A silent service: unmasked detection reaches the right half.
        service.silent = true;
        testing::internal::CaptureStderr();
        std::vector<KeyPoint> unmasked;
        detectedCount(detector, image, &unmasked);
        testing::internal::GetCapturedStderr();
        // The service is shared by both kinds, so it must answer again before the next pass
        // expects masked detection.
        service.silent = false;
        size_t right = 0;
        for (const KeyPoint& keypoint : unmasked)
            right += keypoint.x >= 160.0f ? 1 : 0;
        // Shows that the right half does have corners, so their absence in the masked run is the
        // work of the mask and not of the image.
        EXPECT_GT(right, 100u) << kind;
    }
}

} // namespace front_end_construction_test
