// The multi-session keyframe index: its keys, the camera rotation of its queries, the minimum of
// gathered points, the solver chosen by the points with depth, and the sparse World as its
// source of features.

#include "keyframe_scripted_tracker.h"

#include "reloc/keyframes/MultiSessionKeyframeIndex.h"

#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "frames/images/YCbCrImage.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "kvslam/SparseMapScene.h"
#include "slam/tracker/SparseTracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

using bv::KeyframeIndex;
using bv::MultiSessionKeyframeIndex;

// Runs keyframeKey over the limits of each field. The expected numbers fix the layout: camera in
// bits 0 to 3, session in the 22 bits from bit 4, frame in the 34 bits from bit 26. Session 2,
// frame 1 on camera 0 gives (1 << 26) + (2 << 4) = 67108896.
TEST(MultiSessionKeyframeKeys, PackCameraSessionAndFrameOrRefuseWhatDoesNotFit)
{
    struct Case {
        int64_t camera;
        uint64_t session;
        uint64_t frame;
        bool packed;
        int64_t key;
        const char* logged; // null: nothing
    };
    // All 64 bits set, so it exceeds both the session and the frame field and has to be refused
    // like any other id that is too large.
    const uint64_t unset = ~uint64_t(0);
    // Each limit appears from both sides: camera 15 packs and 16 does not, session 4194303 = 2^22
    // - 1 packs and 2^22 does not, frame 2^34 - 1 packs and 2^34 does not. Cameras -1 and 17765
    // are exceptions that share camera 0's key, while -2 is refused, so negative ids are not
    // accepted in general.
    const Case cases[] = {
        {0, 2, 1, true, 67108896, nullptr},
        {-1, 2, 1, true, 67108896, nullptr},
        {17765, 2, 1, true, 67108896, nullptr},
        {15, 4194303, 17179869183, true, int64_t((uint64_t(17179869183) << 26) | (uint64_t(4194303) << 4) | 15), nullptr},
        {16, 0, 0, false, 0, "cameraId out of range"},
        {-2, 0, 0, false, 0, "cameraId out of range"},
        {0, 4194304, 0, false, 0, "sessionId out of range"},
        {0, 0, 17179869184, false, 0, "frameId out of range"},
        {0, unset, 3, false, 0, "sessionId out of range"},
        {0, 3, unset, false, 0, "frameId out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.camera << " " << c.session << " " << c.frame);
        // A value that no successful case yields, so the check after a refusal shows that the
        // output argument was left untouched.
        int64_t key = -7;
        // The capture brackets just the one call, so the comparison below is exact: one error line
        // for a refusal and no output at all for a success.
        testing::internal::CaptureStderr();
        EXPECT_EQ(MultiSessionKeyframeIndex::keyframeKey(c.camera, c.session, c.frame, key), c.packed);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.packed)
            EXPECT_EQ(key, c.key);
        else
            EXPECT_EQ(key, -7);
        if (c.logged)
            EXPECT_EQ(log, std::string("ERROR: ") + c.logged + "\n");
        else
            EXPECT_EQ(log, "");
    }
    // What the plain packing makes of session 4,194,304: it spills into the frame field and names
    // frame 1's key, which is why such ids are refused.
    EXPECT_EQ(MultiSessionKeyframeIndex::packKeyframeKey(0, 4194304, 0), MultiSessionKeyframeIndex::packKeyframeKey(0, 0, 1));
}

// Camera index 1 is left out of the rotation and the cursor wraps at the rig's size. With four
// cameras the order is 0, 2, 3, then 0 again; with two cameras just 0 remains, and a rig of zero
// cameras still yields 0.
TEST(MultiSessionKeyframeKeys, QueriesRotateOverTheRigSkippingTheSecondCamera)
{
    struct Case {
        int32_t cameras;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {4, {0, 2, 3, 0, 2, 3, 0}},
        {3, {0, 2, 0, 2}},
        {2, {0, 0, 0}},
        {1, {0, 0}},
        {0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        // The cursor lives outside the loop because nextQueryCamera advances it, and each choice
        // depends on the one before. The value -1 means that no camera has been chosen yet, so the
        // first call lands on 0.
        int32_t cursor = -1;
        std::vector<int32_t> chosen;
        for (size_t i = 0; i < c.expected.size(); ++i)
            chosen.push_back(MultiSessionKeyframeIndex::nextQueryCamera(cursor, c.cameras));
        EXPECT_EQ(chosen, c.expected);
    }
}

// Features of `count` points 1 to 2 m in front of the camera, random descriptors.
MultiSessionKeyframeIndex::GatheredFeatures gathered(size_t count, uint32_t seed = 3)
{
    // The seed is fixed, so two calls with the same count and seed give identical features within
    // one build.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> lateral(-0.5f, 0.5f), depth(1.0f, 2.0f);
    // The distribution draws int because the standard does not allow a byte type as its parameter;
    // the values are narrowed to uint8_t when stored.
    std::uniform_int_distribution<int> byte(0, 255);
    MultiSessionKeyframeIndex::GatheredFeatures g;
    g.metadata.intrinsics = KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0);
    g.metadata.cameraKind = 0;
    g.cameraPose = Pose3f::identity();
    g.sessionId = 2;
    g.frameId = 1;
    g.camera = 0;
    g.found = true;
    for (size_t i = 0; i < count; ++i) {
        // Elements of a braced list are evaluated left to right, so the draws come in the order x,
        // y, depth.
        const std::array<float, 3> p = {lateral(random), lateral(random), depth(random)};
        g.points.push_back(p);
        // Pinhole projection with the intrinsics set above, so pixel and point agree exactly and a
        // pose solver can recover the camera. For example, the point (0.2, 0.1, 1.5) lands on (70
        // + 320, 35 + 240) = (390, 275).
        g.pixels.push_back({525 * p[0] / p[2] + 320, 525 * p[1] / p[2] + 240});
        // Descriptors are one flat byte array with 32 bytes per point: point i owns bytes 32 * i
        // to 32 * i + 31, so points, pixels and descriptors must be appended together.
        for (int b = 0; b < 32; ++b)
            g.descriptors.push_back(uint8_t(byte(random)));
    }
    // This count is stored separately and is not recomputed when a test later edits the points.
    // The solver test relies on that.
    g.pointsWithDepth = int32_t(count);
    return g;
}

KeyframeIndex::IndexSettings shortKeys()
{
    KeyframeIndex::IndexSettings s;
    s.lshKeySize = 8;
    return s;
}

// A keyframe needs at least 40 points and ids that fit the key. The cameras 0, 17765 and -1 must
// all end up under the same key, 67108896, which is why one lookup serves every case.
TEST(MultiSessionKeyframeIndexInsertion, FortyGatheredPointsMakeAKeyframeUnderItsKey)
{
    struct Case {
        const char* what;
        size_t points;
        int32_t camera;
        uint64_t session;
        bool inserted;
    };
    const Case cases[] = {
        {"39 points", 39, 0, 2, false},
        {"40 points", 40, 0, 2, true},
        {"the whole frame is camera 0", 40, 17765, 2, true},
        {"camera chosen by the query is camera 0", 40, -1, 2, true},
        {"a session beyond its bits", 40, 0, 4194304, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MultiSessionKeyframeIndex index(shortKeys(), KeyframeIndex::RelocalizationSettings());
        MultiSessionKeyframeIndex::GatheredFeatures g = gathered(c.points);
        g.camera = c.camera;
        g.sessionId = c.session;
        EXPECT_EQ(index.insertGathered(g, true, true), c.inserted);
        EXPECT_EQ(index.keyframeCount(), c.inserted ? 1u : 0u);
        KeyframeIndex::KeyframeRecord record;
        EXPECT_EQ(index.keyframe(67108896, record), c.inserted);
        // Holds for accepted and refused features alike: insertGathered adds a keyframe to the
        // index without putting a pose into the keyframe pool.
        EXPECT_TRUE(index.keyframePool().poses().empty());
    }
}

// In the expected values, solver 2 is PnP and 1 is the hybrid. The switch comes at 100 points with
// depth, but that count only selects the hybrid; without usable 3-D pairs the reported solver
// falls back to 2.
TEST(MultiSessionKeyframeIndexQuery, PointsWithDepthChooseTheSolver)
{
    struct Case {
        const char* what;
        size_t points;
        bool depthsUsable; // false: every depth beyond the range, so no 3-D pair
        int32_t solver;
    };
    const Case cases[] = {
        {"99 points with depth: PnP", 99, true, 2},
        {"100 points with depth: hybrid", 100, true, 1},
        {"100 depths, none usable: the hybrid solve never runs, PnP again", 100, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MultiSessionKeyframeIndex index(shortKeys(), KeyframeIndex::RelocalizationSettings());
        const MultiSessionKeyframeIndex::GatheredFeatures keyframe = gathered(c.points);
        ASSERT_TRUE(index.insertGathered(keyframe, true, true));
        // The query is a copy of the keyframe, so descriptors match and the camera's true pose is
        // the keyframe's own identity pose. Any offset in the result therefore comes from
        // cameraInFrame.
        MultiSessionKeyframeIndex::GatheredFeatures query = keyframe;
        // Depths of 1 to 2 m become 3 to 4 m, while pixels, descriptors and pointsWithDepth stay
        // as they were. The 2-D matches survive and the count still says 100, so the hybrid is
        // chosen first and then finds no pair to work on.
        if (!c.depthsUsable)
            for (auto& p : query.points)
                p = {p[0] * 2.0f, p[1] * 2.0f, p[2] + 2.0f};
        query.cameraInFrame = Pose3f::fromTranslation(0.1f, 0.0f, 0.0f);
        const KeyframeIndex::QueryReport report = index.runGatheredQuery(query);
        EXPECT_EQ(report.solverUsed, c.solver);
        ASSERT_TRUE(report.result.isValid());
        EXPECT_EQ(report.result.key, 67108896);
        // The camera sits 0.1 m along x in its frame: the frame's pose is 0.1 m the other way.
        EXPECT_NEAR(report.result.cameraPose.m[9], -0.1f, 1e-3f);
        // Elements 9, 10 and 11 of the pose hold the translation, so this is y, which the offset
        // along x must leave at zero.
        EXPECT_NEAR(report.result.cameraPose.m[10], 0.0f, 1e-3f);
    }
}

// Tracking would normally lead to collection and being lost to a query; a tracker of another kind
// must trigger neither.
TEST(MultiSessionKeyframeIndexFrames, AnyOtherTrackerDoesNothing)
{
    MultiSessionKeyframeIndex index(shortKeys(), KeyframeIndex::RelocalizationSettings());
    // A tracker of no sparse kind, tracking, then lost.
    keyframetest::ScriptedTracker tracker;
    KV::SynchronizedFrameSet frames;
    for (const bool lost : {false, true}) {
        tracker.details.flag0 = lost;
        index.processFrameSet(tracker, frames, {0, 1, 0}, true);
    }
    EXPECT_FALSE(index.hasKeyframes());
    // The two -1 values are the untouched starting states: no solver has run, and the camera
    // rotation has not moved, so no query was even begun.
    EXPECT_EQ(index.pendingReport().solverUsed, -1);
    EXPECT_EQ(index.cameraCursor(), -1);
}

// The sparse map scene's World behind a sparse tracker.
struct SceneTracker {
    kvslam::SparseMapScene scene;
    std::unique_ptr<bv::SparseTracker> tracker;

    SceneTracker()
    {
        // Must come first: the lines below write to scene.live and read scene.config.
        scene.setUpLiveTracking();
        // The live frame's time, for the hand-over (a result must be newer than the last
        // collection).
        scene.live->primaryMetadata.cameraKind = 0;
        scene.live->primaryMetadata.instantExposure = 1;
        scene.live->primaryMetadata.timestamp = 5.0;
        tracker = std::make_unique<bv::SparseTracker>(scene.config, nullptr);
        bv::SparseTrackerSnapshot snapshot;
        // Ownership of the World moves to the snapshot and from there to the tracker, so
        // scene.world is empty afterwards and must not be used by a test.
        snapshot.world = std::shared_ptr<bv::slam::World>(std::move(scene.world));
        tracker->setState(snapshot);
    }
};

// Goes through the tracker for both halves, collection and query, whereas the tests above feed
// ready-made features.
TEST(MultiSessionKeyframeIndexFrames, KeyframesAndQueriesComeFromTheSparseWorldsLiveFrame)
{
    SceneTracker sparse;
    KeyframeIndex::IndexSettings settings = shortKeys();
    // Without a larger range the landmarks' depths would be unusable.
    settings.maxDepth = 100.0f; // the scene's landmarks lie several metres away
    MultiSessionKeyframeIndex index(settings, KeyframeIndex::RelocalizationSettings());
    ASSERT_TRUE(index.collectKeyframe(*sparse.tracker, true, true, -1, 0.0));
    ASSERT_EQ(index.keyframeCount(), 1u);
    // The session is the first word of the live frame's id and the frame is the second. The camera
    // argument -1 passed above is stored as camera 0.
    const int64_t key = MultiSessionKeyframeIndex::packKeyframeKey(0, sparse.scene.live->id.w0, sparse.scene.live->id.w1);
    KeyframeIndex::KeyframeRecord record;
    ASSERT_TRUE(index.keyframe(key, record));
    EXPECT_GE(index.pointCount(), MultiSessionKeyframeIndex::kMinKeyframePoints);

    // The live frame queried against the keyframe made of itself: found where it is.
    index.requestRelocalization(*sparse.tracker, true, -1);
    const KeyframeIndex::QueryReport report = index.pendingReport();
    ASSERT_TRUE(report.result.isValid()) << report.pairCount2d << " " << report.inlierCount2d;
    EXPECT_EQ(report.result.key, key);
    const Pose3f truth = sparse.scene.live->pose.toFloat();
    // Compares the translation alone, within 2 cm per axis; the rotation is not checked here.
    for (int i = 9; i < 12; ++i)
        EXPECT_NEAR(report.result.cameraPose.m[i], truth.m[i], 0.02f);
}

// Follows a result from query to hand-over: a keyframe is collected while tracking, the tracker is
// then marked lost, processFrameSet queries, and applyLatestResult passes the pose on and leaves
// the frame id and camera in the World.
TEST(MultiSessionKeyframeIndexFrames, ALostSparseTrackerTakesThePoseAndItsWorldNotesTheKeyframe)
{
    SceneTracker sparse;
    KeyframeIndex::IndexSettings settings = shortKeys();
    settings.maxDepth = 100.0f;
    MultiSessionKeyframeIndex index(settings, KeyframeIndex::RelocalizationSettings());
    ASSERT_TRUE(index.collectKeyframe(*sparse.tracker, true, true, -1, 0.0));
    // Reads the World's fields on its own queue rather than directly. The lambda fills a local by
    // reference and returns it straight after the call, so it depends on runOnWorldQueue finishing
    // the task before it returns.
    const auto noted = [&] {
        std::pair<bv::slam::FrameId, int32_t> out;
        bv::SparseTracker::runOnWorldQueue(sparse.tracker->config(), sparse.tracker->world(), 0, "test",
                                           [&](const bv::SparseConfig&, bv::slam::World* world) {
                                               out = {world->lastRelocalizedId, world->lastRelocalizedCamera};
                                           });
        return out;
    };
    KV::SynchronizedFrameSet frames;
    // Tracking: nothing is queried or handed over.
    index.applyLatestResult(*sparse.tracker);
    EXPECT_FALSE(noted().first.isValid());

    // Has to precede processFrameSet, since a tracker that is still tracking is not queried.
    sparse.tracker->clearStatus(); // lost
    index.processFrameSet(*sparse.tracker, frames, {0, 1, 0}, true);
    ASSERT_TRUE(index.pendingReport().result.isValid());
    index.applyLatestResult(*sparse.tracker);
    EXPECT_EQ(noted().first, sparse.scene.live->id);
    EXPECT_EQ(noted().second, 0);
    int32_t camera = -1;
    uint64_t session = 0, frame = 0;
    // Unpacking must give back the ids that went into the key, the reverse of packKeyframeKey.
    MultiSessionKeyframeIndex::unpackKeyframeKey(index.pendingReport().result.key, camera, session, frame);
    EXPECT_EQ(camera, 0);
    EXPECT_EQ(session, sparse.scene.live->id.w0);
    EXPECT_EQ(frame, sparse.scene.live->id.w1);
}


// The live frame as one camera record the front end has not prepared (no keypoints, no images),
// with a stand-in extractor that gives fixed keypoints and notes the image it was handed.
struct UnpreparedRecord {
    SceneTracker sparse;
    static constexpr size_t kKeypoints = 60;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<const CameraImage*> detectedOn = std::make_shared<const CameraImage*>(nullptr);

    UnpreparedRecord()
    {
        onWorld([&](bv::slam::World& world) {
            bv::slam::Frame& live = *world.liveFrameSlot->frame;
            bv::slam::FrameImageData record;
            record.cameraKind = 3;
            record.frameId = live.id;
            record.cameraIndex = 0;
            record.primaryMetadata = live.primaryMetadata;
            record.primaryIntrinsics = live.primaryIntrinsics;
            record.bodyFromCamera = Pose3d::identity();
            // Replaces whatever cameras the frame had with exactly this one record.
            live.cameras.assign(1, record);
            // Local copies let the extractor capture the shared pointers themselves instead of
            // this, so it does not depend on the fixture's address.
            auto calls = this->calls;
            auto detectedOn = this->detectedOn;
            world.keypointExtractor = [calls, detectedOn](const CameraImage& image, std::shared_ptr<void>&,
                                                          const bv::slam::Vector3&, const bv::slam::Vector3&,
                                                          const bv::KeypointPrior&,
                                                          std::vector<bv::KeyPoint>& keypoints,
                                                          std::vector<bv::slam::Descriptor>& descriptors,
                                                          bv::slam::DetectionTiming*) {
                ++*calls;
                *detectedOn = &image;
                // Clearing first keeps the outcome at exactly 60 entries whatever the vectors held
                // before.
                keypoints.clear();
                descriptors.clear();
                for (size_t i = 0; i < kKeypoints; ++i) {
                    // Positions run from (10, 20) to (541, 315) for i = 59, so all lie inside a
                    // 640 by 480 image. Sixty is also above the minimum of 40 points.
                    keypoints.emplace_back(float(10 + 9 * i), float(20 + 5 * i), 7.0f, 0.0f, 1.0f);
                    bv::slam::Descriptor d{};
                    // The first byte carries the keypoint's index, which lets a test see that
                    // descriptors keep their order on the way into the query.
                    d[0] = uint8_t(i);
                    descriptors.push_back(d);
                }
            };
        });
    }

    void onWorld(const std::function<void(bv::slam::World&)>& task)
    {
        bv::SparseTracker::runOnWorldQueue(sparse.tracker->config(), sparse.tracker->world(), 0, "test",
                                           [&](const bv::SparseConfig&, bv::slam::World* world) { task(*world); });
    }
    // Returns a copy taken on the World's queue, so a test can examine the record's state without
    // touching the live one.
    bv::slam::FrameImageData record()
    {
        bv::slam::FrameImageData copy;
        onWorld([&](bv::slam::World& world) { copy = world.liveFrameSlot->frame->cameras.front(); });
        return copy;
    }
};

std::shared_ptr<ColorFrameData> lumaCamera(int32_t width, int32_t height)
{
    auto camera = std::make_shared<ColorFrameData>();
    camera->planes = std::make_shared<YCbCrImage>();
    camera->planes->luma.allocate8bit(width, height);
    return camera;
}

// Checks where the image for detection comes from, how often detection runs, and that an image
// borrowed for it is gone from the record afterwards, while the keypoints found remain.
TEST(MultiSessionKeyframeIndexFrames, AQueriedRecordWithoutKeypointsIsPreparedAndKeepsNoImageItLacked)
{
    enum class Source { LiveInput, StereoInput, OwnImage, None, AlreadyPrepared };
    struct Case {
        const char* what;
        Source source;
        bool gathered;
        int detections;
    };
    const Case cases[] = {
        {"images from the live frame's multi-camera input", Source::LiveInput, true, 1},
        {"a stereo pair's two cameras from the input", Source::StereoInput, true, 2},
        {"the record's own image", Source::OwnImage, true, 1},
        {"no image anywhere", Source::None, false, 0},
        {"keypoints already there", Source::AlreadyPrepared, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnpreparedRecord rig;
        const std::shared_ptr<ColorFrameData> input = lumaCamera(640, 480);
        const std::shared_ptr<ColorFrameData> secondInput = lumaCamera(640, 480);
        auto own = std::make_shared<CameraImage>();
        own->allocate8bit(640, 480);
        rig.onWorld([&](bv::slam::World& world) {
            bv::slam::FrameImageData& record = world.liveFrameSlot->frame->cameras.front();
            if (c.source == Source::LiveInput || c.source == Source::StereoInput) {
                world.frameInput.multiCameraColorFrame = std::make_shared<bv::MultiCameraColorFrame>();
                world.frameInput.multiCameraColorFrame->addCamera(input);
                // Both input cases get two cameras, so the single-camera case also shows that
                // record 0 picks the first of them.
                world.frameInput.multiCameraColorFrame->addCamera(secondInput);
            }
            if (c.source == Source::StereoInput) {
                // Camera 1 is the second camera of record 0's pair.
                record.cameraKind = 2;
                // Adding an element may reallocate the vector and leave the reference record
                // dangling, so cameraKind is set before this and record is not used after it.
                world.liveFrameSlot->frame->cameras.emplace_back();
            } else if (c.source == Source::OwnImage) {
                record.primaryImage = own;
            } else if (c.source == Source::AlreadyPrepared) {
                // Fifty keypoints exceed the minimum of 40, and each has a descriptor, so the
                // record can be gathered as it stands and the extractor must not be called.
                record.detectedKeypoints.keypoints.assign(50, bv::KeyPoint(5, 5, 7, 0, 1));
                record.detectedKeypoints.descriptors.assign(50, bv::slam::Descriptor{});
            }
        });
        MultiSessionKeyframeIndex::GatheredFeatures features;
        EXPECT_EQ(MultiSessionKeyframeIndex::gatherQueryFeatures(*rig.sparse.tracker, 0, features), c.gathered);
        EXPECT_EQ(*rig.calls, c.detections);
        const bv::slam::FrameImageData after = rig.record();
        if (c.source == Source::LiveInput) {
            // Compares addresses, not contents: the extractor must have been handed the input's
            // own luma plane rather than a copy.
            EXPECT_EQ(*rig.detectedOn, &input->planes->luma);
        }
        if (c.source == Source::StereoInput) {
            EXPECT_EQ(*rig.detectedOn, &secondInput->planes->luma); // the second camera last
            EXPECT_FALSE(after.secondaryImage);
            EXPECT_FALSE(after.auxImageB);
        }
        if (c.source == Source::OwnImage) {
            EXPECT_EQ(*rig.detectedOn, own.get());
            EXPECT_EQ(after.primaryImage, own); // held before, so kept
        } else {
            EXPECT_FALSE(after.primaryImage);
        }
        EXPECT_FALSE(after.auxImageA);
        // The count stays 60 for the stereo pair too, although its extractor ran twice: the second
        // camera's detections do not add to the record's keypoints.
        if (c.detections > 0) {
            // The prepared features stay with the record and are the query's.
            EXPECT_EQ(after.detectedKeypoints.keypoints.size(), UnpreparedRecord::kKeypoints);
            ASSERT_EQ(features.pixels.size(), UnpreparedRecord::kKeypoints);
            EXPECT_EQ(features.descriptors.size(), UnpreparedRecord::kKeypoints * 32);
            // Keypoint 7's descriptor starts at byte 224, and its first byte is the index the
            // extractor wrote there.
            EXPECT_EQ(features.descriptors[32 * 7], 7);
            EXPECT_EQ(features.camera, 0);
        }
    }
}

} // namespace
