// The World's frame preparation before tracking: the order of the single-camera stages (on a
// recording table), what prepareFrame returns by slot state, preparation result and tracking
// method, and what it does to the tracking reference and the recent-slot lists; runs on the
// library's stages (detection on an empty map, the map passes on the synthetic map); the keypoint depths taken from the dense model's rendered depth; the
// camera-feature job's work; the descriptor rows an extractor hands over.

#include "kvslam/SparseMapScene.h"
#include "slam/records/Frame.h"
#include "slam/records/KeypointDetection.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FeatureJobConsumer.h"
#include "slam/world/FrameFeatureHelpers.h"
#include "slam/world/LiveFeaturePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/ModelDepthFill.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"
#include "slam/world/WorldFramePreparation.h"

#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace world_frame_preparation_test {

using bv::KeyPoint;
using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::FramePreparationStages;
using bv::slam::LiveFrameSlot;
using bv::slam::World;

constexpr int kWorldWidth = 640;
constexpr int kWorldHeight = 480;
using bv::slam::kNaN;

// A focal length of 500 pixels and a centre at (320, 240). The depth tests count on these numbers:
// a sideways shift of 0.2 m at 2 m depth is 500 · 0.2 / 2 = 50 pixels.
KV::Intrinsics preparationPinhole()
{
    return KV::Intrinsics(kWorldWidth, kWorldHeight, 500, 500, 320, 240, 0, 0, 0, 0, 0);
}

std::shared_ptr<LiveFrameSlot> slotWithFrame(int32_t cameraKind)
{
    auto slot = std::make_shared<LiveFrameSlot>();
    slot->frame = std::make_shared<Frame>();
    slot->frame->cameraKind = cameraKind;
    slot->frame->primaryIntrinsics = preparationPinhole();
    // The pose has to be set: a default Pose3d counts as unset, and the depth fill then does
    // nothing, as one of its rows below shows.
    slot->frame->setPose(Pose3d::identity());
    return slot;
}

// A stage table whose every stage appends its name to `calls`; the preparation succeeds as
// `prepares` says (checking that the frame's old keypoints are gone by then), the refinement
// leaves three point matches and one line match, and the tracking step returns 7.
struct RecordingStages {
    std::vector<std::string> calls;
    bool prepares = true;
    // Starts as false, so a preparation that never ran cannot pass for one that saw empty
    // keypoints.
    bool keypointsGoneAtPreparation = false;
    int32_t cameraResult = bv::slam::kFramePrepared;
    std::shared_ptr<LiveFrameSlot> extraSlot = std::make_shared<LiveFrameSlot>();
    FramePreparationStages stages;

    // The lambdas hold this, so the object must stay where it was built. A copy's stages would go
    // on writing to the calls of the first object.
    RecordingStages()
    {
        stages.prepareFeatures = [this](const bv::SparseConfig&, World& world, Frame& frame) {
            calls.push_back("prepare");
            keypointsGoneAtPreparation =
                frame.detectedKeypoints.empty() && frame.griddedKeypoints.empty();
            world.windowSlots.push_back(extraSlot); // the preparation may touch the list
            return prepares;
        };
        stages.searchMap = step("search");
        stages.gateMatches = step("gate");
        stages.selectLocalKeyframes = step("local keyframes");
        stages.associateObservations = step("associate");
        stages.refineMatches = [this](const bv::SparseConfig&, World& world) {
            calls.push_back("refine");
            // The sizes 3 and 1 reappear in the counts that the order test expects after refining.
            world.liveFrameSlot->matchesA.resize(3);
            world.liveFrameSlot->matchesC.resize(1);
        };
        // Stands in for the path of frames with camera records. It returns a result code, where
        // prepareFeatures returns a bool, and so it can also report a deferral.
        stages.prepareCameras = [this](const bv::SparseConfig&, World& world,
                                       const std::shared_ptr<LiveFrameSlot>&) {
            calls.push_back("cameras");
            world.windowSlots.push_back(extraSlot);
            return cameraResult;
        };
        stages.track = [this](const bv::SparseConfig&, World&,
                              const std::shared_ptr<LiveFrameSlot>&) {
            calls.push_back("track");
            // A marker value: the tests recognise a result that came from the tracking step by it.
            return 7;
        };
    }

    FramePreparationStages::Step step(const char* name)
    {
        // Keeps the bare pointer and not the text, so name has to outlive the stages. The callers
        // pass string literals.
        return [this, name](const bv::SparseConfig&, World&) { calls.push_back(name); };
    }
};

// config comes before world because world is built from it. The slot and the one recent entry stay
// reachable from outside, so tests can compare them by pointer with what the World holds
// afterwards.
struct PreparationWorld {
    bv::SparseConfig config;
    World world{config};
    std::shared_ptr<LiveFrameSlot> slot = slotWithFrame(1);
    std::shared_ptr<LiveFrameSlot> recent = std::make_shared<LiveFrameSlot>();

    PreparationWorld()
    {
        world.liveFrameSlot = slot;
        world.windowSlots.push_back(recent);
        // Left-over keypoints and matches from an earlier frame. The tests check that they are
        // gone, which an empty start would not show.
        slot->frame->detectedKeypoints.keypoints.resize(5);
        slot->frame->griddedKeypoints.keypoints.resize(5);
        slot->matchesA.resize(2);
        slot->matchesB.resize(2);
        slot->matchesD.resize(1);
    }
};

TEST(WorldFramePreparation, SingleCameraStagesRunInOrder)
{
    using Calls = std::vector<std::string>;
    for (const bool associate : {false, true}) {
        SCOPED_TRACE(associate);
        PreparationWorld p;
        RecordingStages r;
        // Set after the World was built, which works here because the call below is handed the
        // config itself.
        p.config.associateThroughObservations = associate;
        EXPECT_EQ(bv::slam::prepareSingleCameraFrame(p.config, p.world, p.slot, r.stages),
                  bv::slam::kFramePrepared);
        // The setting exchanges one stage and leaves the rest alone. The gate runs twice, once on
        // the search's matches and again after they were refined or associated.
        const Calls expected{"prepare", "search", "gate", "local keyframes",
                             associate ? "associate" : "refine", "gate"};
        EXPECT_EQ(r.calls, expected);
        EXPECT_TRUE(r.keypointsGoneAtPreparation);
        EXPECT_TRUE(p.slot->matchesB.empty());
        EXPECT_TRUE(p.slot->matchesD.empty());
        // The recorded association adds no matches and the old ones were dropped first, hence the
        // zeros. Refining leaves three points and one line.
        const int32_t points = associate ? 0 : 3, lines = associate ? 0 : 1;
        EXPECT_EQ(p.slot->countA, points);
        // countB follows the size of matchesA, and countD that of matchesC, although matchesB and
        // matchesD are empty at this point.
        EXPECT_EQ(p.slot->countB, points);
        EXPECT_EQ(p.slot->countC, lines);
        EXPECT_EQ(p.slot->countD, lines);
    }

    // A camera kind the preparation refuses: nothing is matched, and the old keypoints are gone.
    PreparationWorld p;
    RecordingStages r;
    r.prepares = false;
    EXPECT_EQ(bv::slam::prepareSingleCameraFrame(p.config, p.world, p.slot, r.stages),
              bv::slam::kFramePreparationFailed);
    // A refusal ends the run at once: no search and no gate follow.
    EXPECT_EQ(r.calls, Calls{"prepare"});
    EXPECT_TRUE(p.slot->frame->detectedKeypoints.empty());
    // The old matches are dropped on failure too, so nobody can take them for those of the new
    // frame.
    EXPECT_TRUE(p.slot->matchesA.empty());

    // A slot without a frame is an error of the caller and throws; it is not reported as a failed
    // preparation.
    EXPECT_THROW(bv::slam::prepareSingleCameraFrame(p.config, p.world,
                                                    std::make_shared<LiveFrameSlot>(), r.stages),
                 std::logic_error);
}

TEST(WorldFramePreparation, ResultsByStatePreparationAndTrackingMethod)
{
    constexpr int32_t kTracked = 7;
    constexpr int32_t kFailed = bv::slam::kFramePreparationFailed;
    constexpr int32_t kPrepared = bv::slam::kFramePrepared;
    constexpr int32_t kDeferred = bv::slam::kLiveFeaturesDeferred;
    // The deferred result is tested with camera records because the single-camera preparation
    // answers with a bool, which has no room for a third outcome.
    const struct Row {
        const char* name;
        int32_t frameState;
        bool cameraRecords;
        int32_t preparation; // what the scripted preparation returns
        int32_t method;
        int32_t result;
        bool tracked;
    } rows[] = {
        {"prepared, method 0 tracks", 3, false, kPrepared, 0, kTracked, true},
        {"failed preparation stops", 3, false, kFailed, 0, kFailed, false},
        {"prepared, method 1 keeps the preparation's result", 3, false, kPrepared, 1, kPrepared,
         false},
        {"prepared, method 2 likewise", 0, false, kPrepared, 2, kPrepared, false},
        {"state 1 is not prepared, method 1 tracks", 1, false, kPrepared, 1, kTracked, true},
        {"state 1, method 0 tracks", 1, false, kPrepared, 0, kTracked, true},
        {"another method", 3, false, kPrepared, 3, kFailed, false},
        {"state 1, another method", 1, false, kPrepared, 5, kFailed, false},
        {"camera records prepared", 3, true, kPrepared, 0, kTracked, true},
        {"camera records failed", 3, true, kFailed, 0, kFailed, false},
        {"camera records deferred to the feature job", 3, true, kDeferred, 0, kDeferred, false},
    };
    // Each row gets a new World and new stages, as a run changes the slot, the lists and the
    // recorded calls.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PreparationWorld p;
        RecordingStages r;
        // Both scripted paths get the row's outcome; whether the frame has camera records decides
        // which of them runs.
        r.prepares = row.preparation == kPrepared;
        r.cameraResult = row.preparation;
        p.config.trackingMethod = row.method;
        p.slot->frameState = row.frameState;
        if (row.cameraRecords)
            p.slot->frame->cameras.resize(1);
        auto reference = std::make_shared<bv::slam::TrackingReference>(p.recent);
        p.world.trackingReference = reference;

        EXPECT_EQ(bv::slam::prepareFrame(p.config, p.world, p.slot, r.stages), row.result);
        const bool prepared = row.frameState != LiveFrameSlot::kTrackPreviousFrame;
        // The flag says that the preparation was gone through, not that it succeeded: rows with a
        // failed or a deferred preparation expect it as well. In state 1 it stays false.
        EXPECT_EQ(p.slot->featuresPrepared, prepared);
        // Tracking has to come last when it runs. The test for empty comes first because back() on
        // an empty vector is undefined.
        EXPECT_EQ(!r.calls.empty() && r.calls.back() == "track", row.tracked);
        // The recent-slot list is back as it was; a successful preparation left its own copy.
        ASSERT_EQ(p.world.windowSlots.size(), 1u);
        EXPECT_EQ(p.world.windowSlots.front(), p.recent);
        const bool copied = prepared && row.preparation == kPrepared;
        // The scripted preparation adds extraSlot to the recent one, so the copy taken after
        // success has two entries, while windowSlots is back to one. A failed or deferred
        // preparation leaves no copy.
        EXPECT_EQ(p.world.windowSlotsAux.size(), copied ? 2u : 0u);
        // Only a failed preparation drops the tracking reference.
        const bool dropped = prepared && row.preparation == kFailed;
        // This depends on the preparation and not on the returned code. The row with method 3
        // returns kFailed after a successful preparation, and its reference stays.
        EXPECT_EQ(p.world.trackingReference == reference, !dropped);
    }
}

TEST(WorldFramePreparation, WithoutATrackingStepThePreparationsResultStands)
{
    PreparationWorld p;
    RecordingStages r;
    // An empty std::function, so there is no tracking step to call and the preparation's own
    // result has to come through.
    r.stages.track = nullptr;
    p.slot->frameState = 3;
    EXPECT_EQ(bv::slam::prepareFrame(p.config, p.world, p.slot, r.stages),
              bv::slam::kFramePrepared);
    // The second call reuses the same World. In state 1 nothing is prepared, and without a
    // tracking step nothing else could give a result, so the code for a frame that was not
    // prepared is returned.
    p.slot->frameState = LiveFrameSlot::kTrackPreviousFrame;
    EXPECT_EQ(bv::slam::prepareFrame(p.config, p.world, p.slot, r.stages),
              bv::slam::kFrameNotPrepared);
}

TEST(WorldFramePreparation, LibraryStagesDetectAndSearchAnEmptyMap)
{
    PreparationWorld p;
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(kWorldWidth, kWorldHeight);
    Frame& frame = *p.slot->frame;
    frame.primaryImage = image;
    frame.primaryMetadata.intrinsics = preparationPinhole();
    int calls = 0;
    // A detector that ignores the picture and hands back two fixed keypoints, so the test does not
    // depend on image content. It captures calls by reference, which must live as long as the
    // World may use it.
    p.world.keypointExtractor = [&calls](const CameraImage&, std::shared_ptr<void>&,
                                         const bv::slam::Vector3&, const bv::slam::Vector3&,
                                         const bv::KeypointPrior&,
                                         std::vector<KeyPoint>& keypoints,
                                         std::vector<bv::slam::Descriptor>& descriptors,
                                         bv::slam::DetectionTiming*) {
        ++calls;
        keypoints = {KeyPoint(100, 100, 7, 0, 1), KeyPoint(300, 200, 7, 0, 1)};
        // One descriptor per keypoint, in the same order; both lists are replaced and not appended
        // to.
        descriptors.assign(keypoints.size(), bv::slam::Descriptor{});
    };
    p.slot->frameState = 3;
    // No stage table is passed, so the library's own stages run.
    EXPECT_EQ(bv::slam::prepareFrame(p.config, p.world, p.slot), bv::slam::kFramePrepared);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(frame.detectedKeypoints.keypoints.size(), 2u);
    EXPECT_TRUE(p.slot->matchesA.empty()) << "nothing in the map to match";
    EXPECT_EQ(p.slot->countA, 0);
}

// The library's map passes after a preparation that hands back the scene's own keypoints: the
// live frame's matches name the landmarks its keypoints observe.
TEST(WorldFramePreparation, LibraryMapPassesMatchTheSyntheticMap)
{
    kvslam::SparseMapOptions options;
    options.landmarkCount = 400;
    kvslam::SparseMapScene scene(options);
    scene.setUpLiveTracking();
    // Copies, not references: prepareSingleCameraFrame empties the frame's keypoint sets before it
    // calls the preparation, so a reference would hand back nothing.
    const bv::slam::KeypointSet detected = scene.live->detectedKeypoints;
    const bv::slam::KeypointSet gridded = scene.live->griddedKeypoints;
    // Starts from the library's table and replaces the detection alone, so the search, the gate
    // and the refinement are the real ones.
    FramePreparationStages stages = bv::slam::defaultFramePreparationStages();
    stages.prepareFeatures = [&](const bv::SparseConfig&, World&, Frame& frame) {
        frame.detectedKeypoints = detected;
        frame.griddedKeypoints = gridded;
        return true;
    };
    const std::shared_ptr<LiveFrameSlot> slot = scene.world->liveFrameSlot;
    slot->matchesA.resize(4); // stale lists are emptied first
    ASSERT_EQ(bv::slam::prepareSingleCameraFrame(scene.config, *scene.world, slot, stages),
              bv::slam::kFramePrepared);
    size_t right = 0;
    // Adds 1 for each match whose landmark is the one the scene knows for that keypoint. at()
    // throws on a keypoint index outside the truth table.
    for (const FeatureMatch& m : slot->matchesA)
        right += scene.truth.at(size_t(m.keypointIndex)) == m.feature;
    // Two different demands: enough of the visible landmarks are found, and few of the matches are
    // wrong. With 200 visible landmarks at least 190 must be right, and with 190 right there may
    // be at most 193 matches.
    EXPECT_GE(double(right), 0.95 * double(scene.visibleLandmarks.size()));
    EXPECT_GE(double(right), 0.98 * double(slot->matchesA.size()));
    EXPECT_EQ(slot->countA, int32_t(slot->matchesA.size()));
    EXPECT_FALSE(scene.world->localKeyframeIds.empty()) << "chosen from the first matches";
}

// The live frame at the origin looking along +z, and a model camera 0.2 m to its left whose
// rendered image shows a wall at `wall` metres: in the live view the wall lies 50 pixels further
// left, so only the live columns 0 to 589 see it.
struct ModelDepthScene {
    bv::SparseConfig config;
    World world{config};
    std::shared_ptr<LiveFrameSlot> slot = slotWithFrame(1);
    // The scene and the World share this source, so a test can publish poses and images after the
    // World has been set up.
    std::shared_ptr<bv::slam::ModelDepthSource> source =
        std::make_shared<bv::slam::ModelDepthSource>();
    bv::slam::KeypointSet keypoints;

    ModelDepthScene()
    {
        world.liveFrameSlot = slot;
        world.modelDepthSource = source;
        Pose3d model = Pose3d::identity();
        // The translation is along x alone. A wall point in model column u appears in live column
        // u - 50 at 2 m, so model column 639 ends up at live column 589.
        model.m[9] = -0.2;
        source->publishPose(model.toFloat());
        // The keypoints stand for separate cases: the image centre, a fractional position, just
        // left of the image, just right of it, and one that already has a depth.
        keypoints.keypoints = {KeyPoint(320, 240, 7, 0, 1), KeyPoint(10.7f, 20.2f, 7, 0, 1),
                               KeyPoint(-0.5f, 100, 7, 0, 1), KeyPoint(640.0f, 100, 7, 0, 1),
                               KeyPoint(400, 300, 7, 0, 1)};
        keypoints.depths = {kNaN, kNaN, kNaN, kNaN, 1.25};
    }

    // Fills the whole image with one depth in millimetres, so 2 m is stored as 2000, while the
    // keypoint depths the fill writes are in metres.
    void renderWall(float wall)
    {
        auto image = std::make_shared<DepthImage>();
        image->resetTo(kWorldWidth, kWorldHeight);
        image->metadata.recordedIntrinsics = preparationPinhole();
        image->metadata.intrinsics = preparationPinhole();
        for (int y = 0; y < kWorldHeight; ++y)
            for (int x = 0; x < kWorldWidth; ++x)
                *image->pixelAt(x, y) = wall * 1000.0f;
        source->publishImage(image);
    }
};

TEST(ModelDepthFill, KeypointsWithoutDepthTakeTheModelsDepthInTheLiveView)
{
    ModelDepthScene s;
    s.renderWall(2.0f);
    // Keypoints 0, 1 and 2 are filled. Keypoint 3 lies outside the view and keypoint 4 has its
    // 1.25 already, so neither counts.
    EXPECT_EQ(bv::slam::fillKeypointDepthsFromModel(s.world, s.keypoints), 3u);
    EXPECT_NEAR(s.keypoints.depths[0], 2.0, 1e-4) << "metres, as every keypoint depth";
    EXPECT_NEAR(s.keypoints.depths[1], 2.0, 1e-4);
    EXPECT_NEAR(s.keypoints.depths[2], 2.0, 1e-4) << "x = -0.5 truncates to column 0";
    EXPECT_TRUE(std::isnan(s.keypoints.depths[3])) << "column 640 is outside the view";
    EXPECT_EQ(s.keypoints.depths[4], 1.25) << "a keypoint with a depth keeps it";

    // A short depth list grows with NaN before it is filled.
    s.keypoints.depths.resize(1);
    // The cut leaves keypoint 0 with its 2.0 and takes the 1.25 from keypoint 4. The three filled
    // now are 1, 2 and 4, while 3 is still outside.
    EXPECT_EQ(bv::slam::fillKeypointDepthsFromModel(s.world, s.keypoints), 3u);
    ASSERT_EQ(s.keypoints.depths.size(), 5u);
    EXPECT_NEAR(s.keypoints.depths[4], 2.0, 1e-4);
}

TEST(ModelDepthFill, NothingChangesOutsideTheWindowOrWithoutPosesAndImages)
{
    const struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; they work
        // on the scene passed in.
        void (*setUp)(ModelDepthScene&);
    } rows[] = {
        {"wall beyond 4 m", [](ModelDepthScene& s) { s.renderWall(4.5f); }},
        {"wall nearer than 0.3 m", [](ModelDepthScene& s) { s.renderWall(0.25f); }},
        {"nothing rendered yet", [](ModelDepthScene&) {}},
        {"live pose unset",
         [](ModelDepthScene& s) {
             s.renderWall(2.0f);
             // A default pose, which is not the identity. The wall is rendered first, so the
             // missing pose is the sole reason that nothing is filled.
             s.slot->frame->setPose(Pose3d());
         }},
        {"model rotation with a NaN",
         [](ModelDepthScene& s) {
             s.renderWall(2.0f);
             Pose3f pose = s.source->latestPose();
             // Spoils one rotation element of an otherwise valid pose, which has to be enough to
             // refuse the whole fill.
             pose.m[4] = std::numeric_limits<float>::quiet_NaN();
             s.source->publishPose(pose);
         }},
        {"no model source",
         [](ModelDepthScene& s) {
             s.renderWall(2.0f);
             // Drops the World's pointer alone; the scene still holds the source with its good
             // pose and image.
             s.world.modelDepthSource.reset();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelDepthScene s;
        row.setUp(s);
        EXPECT_EQ(bv::slam::fillKeypointDepthsFromModel(s.world, s.keypoints), 0u);
        // Stops before keypoint 4, whose depth is 1.25 and not NaN.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(std::isnan(s.keypoints.depths[i]));
    }
}

TEST(FramePreparationHelpers, CameraFeatureWorkComesBackAsFarAsItCanBePrepared)
{
    int calls = 0;
    // Counts its calls, so the test can tell a record that was skipped from one whose detection
    // found nothing.
    const bv::slam::KeypointDetector detector =
        [&calls](const CameraImage&, std::shared_ptr<void>&, const bv::slam::Vector3&,
                 const bv::slam::Vector3&, const bv::KeypointPrior&,
                 std::vector<KeyPoint>& keypoints, std::vector<bv::slam::Descriptor>& descriptors,
                 bv::slam::DetectionTiming*) {
            ++calls;
            keypoints = {KeyPoint(50, 60, 7, 0, 1)};
            descriptors.assign(1, bv::slam::Descriptor{});
        };
    // Builds a record that is ready for detection except for the id, which withId adds. Each call
    // makes its own image, so records do not share pixels.
    const auto record = [](bool withId) {
        bv::slam::FrameImageData r;
        if (withId)
            r.frameId = bv::slam::FrameId{0, 3};
        r.cameraKind = 1;
        r.primaryMetadata.intrinsics = preparationPinhole();
        r.primaryIntrinsics = preparationPinhole();
        r.primaryImage = std::make_shared<CameraImage>();
        r.primaryImage->allocate8bit(kWorldWidth, kWorldHeight);
        return r;
    };

    // No records: the work comes back unchanged.
    bv::slam::FeatureJobState empty;
    // An arbitrary value that serves as a marker: finding it again shows that the config came
    // through the job unchanged.
    empty.config.gridCellWidth = 17;
    bv::slam::produceFeatureJob(empty);
    EXPECT_TRUE(empty.records.empty());
    EXPECT_FALSE(empty.producerFailed);
    EXPECT_EQ(empty.config.gridCellWidth, 17);

    // A record without a frame id is left alone; one with an id is detected.
    bv::slam::FeatureJobState work;
    work.records = {record(false), record(true)};
    // Detectors are matched to records by position, so the skipped first record still needs an
    // entry in this list.
    work.detectorCallbacks = {detector, detector};
    bv::slam::produceFeatureJob(work);
    // One call for two records: the record without an id never reached its detector.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(work.records[0].detectedKeypoints.empty());
    EXPECT_EQ(work.records[1].detectedKeypoints.keypoints.size(), 1u);
    EXPECT_FALSE(work.producerFailed);

    // A record without its detector marks the work failed instead of escaping the job.
    bv::slam::FeatureJobState missingDetector;
    // Both records have an id but there is one detector, so the second has no partner. The job
    // reports this through producerFailed, and the caller has to look at that flag, since no
    // exception arrives.
    missingDetector.records = {record(true), record(true)};
    missingDetector.detectorCallbacks = {detector};
    bv::slam::produceFeatureJob(missingDetector);
    EXPECT_TRUE(missingDetector.producerFailed);
}

TEST(FramePreparationHelpers, DescriptorRowsKeepTheirFirst32Bytes)
{
    // Three rows of 64 columns (bytes 0..63 of row k hold k·64 + column), and a fourth keypoint
    // beyond the matrix's rows.
    std::vector<uint8_t> matrix(3 * 64);
    // The matrix has 192 bytes, so the index fits in a byte without wrapping and each value is
    // unique. Row 2, column 31 holds 2 · 64 + 31 = 159.
    for (size_t i = 0; i < matrix.size(); ++i)
        matrix[i] = uint8_t(i);
    // Longer than the four keypoints asked for, so the call also has to shrink the list.
    std::vector<bv::slam::Descriptor> descriptors(9, bv::slam::Descriptor{});
    // Filled with ones beforehand, so the zeros expected in this row must have been written by the
    // call.
    descriptors[3].fill(0xff);
    // The first 64 is the step from row to row and the second the number of columns; then come 3
    // rows and 4 keypoints.
    bv::slam::copyDescriptorRows(matrix.data(), 64, 64, 3, 4, descriptors);
    ASSERT_EQ(descriptors.size(), 4u);
    for (size_t k = 0; k < 3; ++k)
        for (size_t b = 0; b < 32; ++b)
            EXPECT_EQ(descriptors[k][b], uint8_t(k * 64 + b));
    EXPECT_EQ(descriptors[3], bv::slam::Descriptor{}) << "no row for it: zero";

    // A narrower matrix fills only its columns.
    bv::slam::copyDescriptorRows(matrix.data(), 64, 16, 1, 1, descriptors);
    // The list is used again, and its first descriptor still held the bytes 0 to 31. Bytes 16 to
    // 31 therefore have to be cleared and not just skipped, although the matrix memory goes on
    // past column 16.
    for (size_t b = 0; b < 32; ++b)
        EXPECT_EQ(descriptors[0][b], b < 16 ? uint8_t(b) : 0);
}

} // namespace world_frame_preparation_test
