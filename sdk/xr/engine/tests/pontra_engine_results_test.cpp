// The public engine's conversions: the RGB-D payloads it hands the core, predictions
// re-expressed per camera, the public status, metrics and HUD timing, usage hints, and the room
// layout and sparse maps as meshes.

#include "xr/engine/PontraEngineFacadeInput.h"
#include "xr/engine/PontraEngineFacadeResults.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using PE::PredictionState;

// Builds a rigid pose by overwriting the upper-left 2x2 block of a pure translation. The rest of
// the rotation stays that of the identity, so the matrix remains orthonormal as long as the four
// entries come from the same angle. The expected values below call `inversed()` on these poses and
// rely on that.
Pose3f rotZ(float angle, float x, float y, float z)
{
    Pose3f p = Pose3f::fromTranslation(x, y, z);
    p.r(0, 0) = std::cos(angle);
    p.r(0, 1) = -std::sin(angle);
    p.r(1, 0) = std::sin(angle);
    p.r(1, 1) = std::cos(angle);
    return p;
}

// Compares the twelve stored values within 1e-5. A NaN on either side fails `EXPECT_NEAR`, so
// callers that expect an invalid pose must test `hasNaN()` instead.
void expectPoseNear(const Pose3f& actual, const Pose3f& expected, const std::string& where)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], 1e-5f) << where << " value " << i;
}

// The pose and both extrinsics differ in angle and in offset, so a swapped extrinsic, a missing
// inverse or a wrong multiplication order gives a different result. The rotations share one axis
// and would commute; the translations are what make the order visible.
PredictionState stateOfKind(int32_t kind)
{
    PredictionState s;
    s.pose = rotZ(0.3f, 1, 2, 3);
    s.extrinsicA = rotZ(-0.2f, 0.05f, 0, 0);
    s.extrinsicB = rotZ(0.1f, 0, 0.02f, 0.01f);
    s.kind = kind;
    return s;
}

TEST(PontraEnginePredictionTest, ReexpressesEachKindForEachTarget)
{
    const PredictionState s0 = stateOfKind(0);
    const Pose3f& P = s0.pose;
    const Pose3f& A = s0.extrinsicA;
    const Pose3f& B = s0.extrinsicB;
    // A default-constructed `Pose3f` holds NaN, which the table uses to mark combinations that
    // have no answer.
    const Pose3f nan;
    // Rows: targets 0 (depth), 1 (colour), 2 (visible); columns: state kinds 0 to 4.
    const Pose3f expected[3][5] = {
        {P, P * A.inversed(), P * B.inversed(), nan, nan},
        {P * A, P, P * B.inversed() * A, nan, P},
        {P * B, P * A.inversed() * B, P, nan, P},
    };
    for (int target = 0; target < 3; ++target)
        for (int kind = 0; kind < 5; ++kind) {
            const Pose3f got = PE::reexpressedPose(stateOfKind(kind), target);
            const std::string where = "target " + std::to_string(target) + " kind " + std::to_string(kind);
            if (expected[target][kind].hasNaN())
                EXPECT_TRUE(got.hasNaN()) << where;
            else
                expectPoseNear(got, expected[target][kind], where);
        }
    // `kNoTarget` must give NaN whatever the kind, including kind 4, which otherwise returns the
    // pose untouched.
    for (int kind = 0; kind < 5; ++kind)
        EXPECT_TRUE(PE::reexpressedPose(stateOfKind(kind), PE::kNoTarget).hasNaN());
}

// The tracker's predicted motion becomes the prediction's four vectors; without one they stay NaN.
TEST(PontraEnginePredictionTest, MotionOfTheAnswerBecomesTheMotionVectors)
{
    bv::StateQueryAnswer answer;
    answer.state.pose = Pose3f::identity();
    answer.state.frameId = 0;
    answer.status.time = 3.0;
    const PredictionState none = PE::predictionStateOf(answer);
    for (const auto& vector : none.vectors)
        for (double value : vector)
            EXPECT_TRUE(std::isnan(value));
    // The four vectors have their non-zero values in different places, so the checks below notice
    // slots that were exchanged on the way through `predictionStateOf` and `predictionOf`.
    answer.motion = {{{0.5, 0, 0}, {0, 9.8, 0}, {0, 0, 1.5}, {0.25, 0.5, 0.75}}};
    const PredictionState moving = PE::predictionStateOf(answer);
    const KV::TrackerPrediction p = PE::predictionOf(true, moving, 0);
    EXPECT_FLOAT_EQ(p.motionVector1[0], 0.5f);
    EXPECT_FLOAT_EQ(p.motionVector2[1], 9.8f);
    EXPECT_FLOAT_EQ(p.motionVector3[2], 1.5f);
    EXPECT_FLOAT_EQ(p.motionVector4[1], 0.5f);
}

TEST(PontraEnginePredictionTest, MapsFramesOfReferenceAndFillsTheRecord)
{
    // The public numbering is not the internal one: frame of reference 1 means target 2 (visible)
    // and 2 means target 1 (colour). Passing the public value straight through would swap the two
    // cameras without any error.
    EXPECT_EQ(PE::predictionTarget(0), 0);
    EXPECT_EQ(PE::predictionTarget(1), 2);
    EXPECT_EQ(PE::predictionTarget(2), 1);
    EXPECT_EQ(PE::predictionTarget(3), PE::kNoTarget);
    EXPECT_EQ(PE::predictionTarget(-1), PE::kNoTarget);

    PredictionState s = stateOfKind(0);
    s.stateTime = 10.0;
    // Reference times are absolute, in the same clock as `stateTime`. The record reports
    // differences: 10.0 - 9.5 = 0.5, 10.0 - 9.0 = 1.0 and 10.0 - 8.0 = 2.0.
    s.referenceTimes = {9.5, 9.0, 8.0};
    s.vectors = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}};
    // A frame of reference outside 0 to 2: valid, with every element of the pose NaN.
    const KV::TrackerPrediction outside = PE::predictionOf(true, s, PE::predictionTarget(3));
    // Validity follows the first argument and not the pose, so a caller that asks for an unknown
    // frame of reference still gets usable times and motion vectors.
    EXPECT_TRUE(outside.isValid);
    for (float v : outside.pose.m)
        EXPECT_TRUE(std::isnan(v));
    EXPECT_DOUBLE_EQ(outside.timeSinceReference1, 0.5);
    EXPECT_DOUBLE_EQ(outside.timeSinceReference2, 1.0);
    EXPECT_DOUBLE_EQ(outside.timeSinceReference3, 2.0);
    EXPECT_FLOAT_EQ(outside.motionVector1[0], 1);
    EXPECT_FLOAT_EQ(outside.motionVector2[0], 4);
    EXPECT_FLOAT_EQ(outside.motionVector3[0], 7);
    EXPECT_FLOAT_EQ(outside.motionVector4[2], 12);

    const KV::TrackerPrediction depth = PE::predictionOf(true, s, 0);
    // The public pose is a column-major 4x4 matrix: the translation sits in elements 12 to 14, and
    // the bottom row (3, 7, 11, 15) ends in 1. The internal pose has just twelve values, so that
    // row is added in the conversion.
    EXPECT_FLOAT_EQ(depth.pose.m[12], 1);
    EXPECT_FLOAT_EQ(depth.pose.m[14], 3);
    EXPECT_FLOAT_EQ(depth.pose.m[3], 0);
    EXPECT_FLOAT_EQ(depth.pose.m[15], 1);

    // Not found: only the state time.
    const KV::TrackerPrediction missing = PE::predictionOf(false, s, 0);
    EXPECT_FALSE(missing.isValid);
    EXPECT_DOUBLE_EQ(missing.stateTime, 10.0);
    EXPECT_TRUE(std::isnan(missing.timeSinceReference1));
    EXPECT_TRUE(std::isnan(missing.motionVector1[0]));
    EXPECT_TRUE(missing.pose.hasNan());
}

TEST(PontraEngineStatusTest, PublicStatusOfTheSnapshot)
{
    // A status nobody has filled in must read as not ready, with NaN for progress so that it can't
    // be mistaken for a measured 0.
    const KV::PontraEngine::TrackerStatus fresh;
    EXPECT_FALSE(fresh.isTrackingGood);
    EXPECT_FALSE(fresh.isReady);
    EXPECT_TRUE(std::isnan(fresh.progress));

    PE::TrackerStatusSnapshot snapshot;
    // The value is non-zero as an integer but its low byte is 0, so a plain comparison with zero
    // would wrongly report ready.
    snapshot.motionInitialised = 0x100; // the low byte decides
    snapshot.scaleAccuracy = 42.0f;
    snapshot.statusBlock.flag6 = true;
    KV::PontraEngine::TrackerStatus status = PE::trackerStatusOf(snapshot);
    EXPECT_FALSE(status.isReady);
    EXPECT_FALSE(status.isTrackingGood);
    EXPECT_FLOAT_EQ(status.progress, 42.0f);
    // Nothing else changes between the two conversions, which shows that good tracking depends on
    // initialisation as well as on the status flags.
    snapshot.motionInitialised = 1;
    status = PE::trackerStatusOf(snapshot);
    EXPECT_TRUE(status.isReady);
    EXPECT_TRUE(status.isTrackingGood);
    snapshot.statusBlock.flag1 = true; // out of view
    EXPECT_FALSE(PE::trackerStatusOf(snapshot).isTrackingGood);
}

TEST(PontraEngineTimingTest, MetricsAndHudLinesOfTheFrameTimes)
{
    // With no samples the metrics and the HUD text must show 0.0, not NaN or a division by zero.
    // The second argument is carried through as `trackerValue`.
    bv::RunningStatistics frames;
    KV::PerformanceMetrics metrics = PE::metricsOf(frames, 3);
    EXPECT_EQ(metrics.trackingFps, 0.0f);
    EXPECT_EQ(metrics.minFrameTime, 0.0f);
    EXPECT_EQ(metrics.trackerValue, 3);
    PE::HudTimingLines lines = PE::hudTimingLines(frames);
    EXPECT_EQ(lines.trackerFps, "Tracking: 0.0 FPS - Period: 0.0 Avg / 0.0 Min / 0.0 Max (ms)");
    EXPECT_EQ(lines.startTrackingToPose, "StartTrackingToPose: 0.0 Avg / 0.0 Max (ms)");

    frames.addSample(100.0, 0.010);
    metrics = PE::metricsOf(frames, 0);
    // One sample has a duration but no time span, so the rate stays 0 while the minimum and mean
    // frame times are already available.
    EXPECT_EQ(metrics.trackingFps, 0.0f);
    EXPECT_FLOAT_EQ(metrics.minFrameTime, 0.010f);
    EXPECT_FLOAT_EQ(metrics.meanFrameTime, 0.010f);
    EXPECT_FALSE(PE::spansMoreThan(frames, PE::kHudTimingSpan));

    frames.addSample(100.1, 0.020);
    frames.addSample(100.4, 0.030);
    EXPECT_TRUE(PE::spansMoreThan(frames, PE::kHudTimingSpan));
    metrics = PE::metricsOf(frames, 0);
    // The rate is the number of samples over the span, 3 / 0.4 s = 7.5, and not the number of gaps
    // over the span, which would give 5.
    EXPECT_FLOAT_EQ(metrics.trackingFps, 3.0f / 0.4f);
    EXPECT_FLOAT_EQ(metrics.minFrameTime, 0.010f);
    EXPECT_FLOAT_EQ(metrics.meanFrameTime, 0.020f);
    lines = PE::hudTimingLines(frames);
    // Periods come from the gaps between time stamps: 100 ms and 300 ms, averaging 200 ms. They
    // are therefore not the reciprocal of the printed rate. The second HUD line uses the sample
    // durations of 10, 20 and 30 ms instead.
    EXPECT_EQ(lines.trackerFps, "Tracking: 7.5 FPS - Period: 200.0 Avg / 100.0 Min / 300.0 Max (ms)");
    EXPECT_EQ(lines.startTrackingToPose, "StartTrackingToPose: 20.0 Avg / 30.0 Max (ms)");

    bv::RunningStatistics latency;
    latency.addSample(5.0, 0.001);
    latency.addSample(5.06, 0.001);
    // These two checks pin the window length: a span of about 0.06 s has not passed it, one of
    // 0.0601 s has.
    EXPECT_FALSE(PE::spansMoreThan(latency, PE::kLatencyWindowSpan));
    latency.addSample(5.0601, 0.001);
    EXPECT_TRUE(PE::spansMoreThan(latency, PE::kLatencyWindowSpan));
}

TEST(PontraEngineTimingTest, SnapshotTakesTheWindowValuesOnlyWhenTheLatencyWindowCloses)
{
    bv::RunningStatistics frames, latency, accel, gyro, predictions;
    frames.addSample(1.0, 0.004);
    frames.addSample(1.03, 0.005);
    // A single latency sample spans no time, so the window is still open at the first write. The
    // accelerometer statistics are deliberately left empty for the second one.
    latency.addSample(1.0, 0.002);
    gyro.addSample(1.0, 0);
    gyro.addSample(1.005, 0);
    gyro.addSample(1.015, 0);
    predictions.addSample(1.0, 0.003);
    KV::PontraEngineInternalState state;
    PE::writeSnapshotTimings({frames, latency, accel, gyro, predictions}, state);
    // Values written while the window is open: the tracking duration is 5 ms, not the 4.5 ms mean
    // of the two samples, and the period is the 30 ms gap between them. Window values stay NaN,
    // meaning not yet measured.
    EXPECT_NEAR(state.trackingDurationMs(), 5.0, 1e-9);
    EXPECT_NEAR(state.trackingPeriodMs(), 30.0, 1e-9);
    EXPECT_NEAR(state.eoeToStartTrackingMs(), 2.0, 1e-9);
    EXPECT_NEAR(state.predictionGapMs(), 3.0, 1e-9);
    EXPECT_TRUE(std::isnan(state.predictionPeriodMs()));
    EXPECT_TRUE(std::isnan(state.gyroPeriodMs()));
    EXPECT_TRUE(std::isnan(state.record().maxPredictionMs));

    // The latency samples now span 0.07 s, which closes the window. The other statistics are
    // unchanged, so the values that appear next are due to this sample alone.
    latency.addSample(1.07, 0.002);
    PE::writeSnapshotTimings({frames, latency, accel, gyro, predictions}, state);
    // The gyro gaps are 5 ms and 10 ms: the period is their mean, 7.5, and the secondary value is
    // the longer one, 10.
    EXPECT_NEAR(state.gyroPeriodMs(), 7.5, 1e-9);
    EXPECT_NEAR(state.gyroPeriodSecondaryMs(), 10.0, 1e-9);
    // Once the window closes, a sensor without samples reports 0 where it was NaN before.
    EXPECT_EQ(state.accelPeriodMs(), 0.0); // no accelerometer period
    EXPECT_EQ(state.accelPeriodSecondaryMs(), 0.0);
    EXPECT_NEAR(state.record().minPredictionMs, 3.0, 1e-9);
    EXPECT_NEAR(state.record().maxPredictionMs, 3.0, 1e-9);
}

TEST(PontraEngineUsageHintTest, HintsBecomeCoreValuesOthersAreIgnored)
{
    // Known hints 0 to 2 map to one less than their value, so hint 0 gives -1. An empty optional
    // is needed for "ignored", because -1 is itself a valid core value.
    const struct {
        int32_t hint;
        std::optional<int32_t> value;
    } cases[] = {{0, -1}, {1, 0}, {2, 1}, {3, std::nullopt}, {-1, std::nullopt}, {100, std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(PE::coreUsageHint(c.hint), c.value) << "hint " << c.hint;
}

PE::RoomLayoutPlane plane(int32_t kind, std::array<double, 4> equation, std::vector<std::array<float, 3>> corners = {})
{
    PE::RoomLayoutPlane p;
    p.kind = kind;
    p.equation = equation;
    p.corners = std::move(corners);
    return p;
}

TEST(PontraEngineRoomLayoutTest, LastFloorWinsAndOnlyWallsAndRegionsBecomeQuads)
{
    // Starts with ones so that the NaN check proves the function overwrites its output even when
    // it finds no floor.
    KV::Vector4 floor{1, 1, 1, 1};
    EXPECT_FALSE(PE::floorOfRoomLayout({}, floor));
    EXPECT_TRUE(std::isnan(floor.x) && std::isnan(floor.w));
    // Kind 1 is the floor; kinds 2 and 0 can become quads. The last entry has four good corners
    // and an unknown kind, so it must be dropped for its kind alone, while the two-corner entry
    // must be dropped despite having a valid kind.
    const std::vector<PE::RoomLayoutPlane> planes = {
        plane(1, {0, 1, 0, -1.5}), plane(2, {1, 0, 0, 2}, {{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 0, 1}}),
        plane(1, {0, 1, 0, -1.25}), plane(0, {0, 0, 1, 3}, {{0, 0, 3}, {1, 0, 3}, {1, 1, 3}, {0, 1, 3}}),
        plane(2, {1, 0, 0, 4}, {{4, 0, 0}, {4, 1, 0}}), // too few corners
        plane(-1, {0, 0, 1, 5}, {{0, 0, 5}, {1, 0, 5}, {1, 1, 5}, {0, 1, 5}})};
    EXPECT_TRUE(PE::floorOfRoomLayout(planes, floor));
    EXPECT_FLOAT_EQ(floor.y, 1.0f);
    EXPECT_FLOAT_EQ(floor.w, -1.25f);

    const bv::BigMesh quads = PE::layoutPlanesMesh(planes);
    // Two planes qualify, giving 2 x 4 vertices and 2 x 2 triangles. They keep their input order,
    // so the kind 0 plane at z = 3 starts at vertex 4.
    ASSERT_EQ(quads.vertices.size(), 8u);
    ASSERT_EQ(quads.faces.size(), 4u);
    EXPECT_EQ(quads.texCoords.size(), 8u);
    EXPECT_FLOAT_EQ(quads.vertices[4].z, 3.0f);
    // A quad is split as a fan from its first corner, with indices offset by the vertices already
    // written: base 4 gives (4, 5, 6) and (4, 6, 7).
    EXPECT_EQ(quads.faces[2], (bv::BigMesh::Face{4, 5, 6}));
    EXPECT_EQ(quads.faces[3], (bv::BigMesh::Face{4, 6, 7}));

    // Only floors: no quad at all.
    EXPECT_TRUE(PE::layoutPlanesMesh({plane(1, {0, 1, 0, -1}), plane(1, {0, 1, 0, -2})}).vertices.empty());
}

PE::FloorMarkerView markerView(float k1 = 0)
{
    PE::FloorMarkerView view;
    view.worldFromCamera = Pose3f::identity();
    view.intrinsics = KV::Intrinsics(640, 480, 500, 500, 320, 240, k1, 0, 0, 0, 0);
    // This is the inverse transform, so +0.1 in x puts the second camera at x = -0.1 and the
    // midpoint between the cameras at x = -0.05.
    view.inverseSecondExtrinsics = Pose3f::fromTranslation(0.1f, 0, 0);
    return view;
}

TEST(PontraEngineRoomLayoutTest, FloorMarkerLiesWhereTheRayThroughTheLowerMiddleMeetsTheFloor)
{
    // Camera looking along +z with y down; the floor 1.5 m below it (y = 1.5). The ray leaves
    // from the midpoint between the cameras, 5 cm to the left, through pixel (320, 288).
    const std::array<double, 4> floor{0, 1, 0, -1.5};
    const std::optional<BVVector3<float>> point = PE::floorMarkerPoint(markerView(), floor);
    ASSERT_TRUE(point);
    // The pixel gives the direction (0, 48 / 500, 1) = (0, 0.096, 1). Reaching y = 1.5 takes 1.5 /
    // 0.096 = 15.625 units along it, so z is 15.625 and x stays at the ray's origin.
    EXPECT_NEAR(point->x, -0.05f, 1e-5f);
    EXPECT_NEAR(point->y, 1.5f, 1e-5f);
    EXPECT_NEAR(point->z, 1.5f / (48.0f / 500.0f), 1e-3f);

    const bv::BigMesh mesh = PE::floorMarkerMesh({plane(1, floor), plane(2, {1, 0, 0, 1})}, markerView());
    ASSERT_EQ(mesh.vertices.size(), 4u);
    ASSERT_EQ(mesh.faces.size(), 2u);
    // Averages the four corners, to check that the quad is centred on the ray's hit point and
    // doesn't merely start there.
    BVVector3<float> centre{0, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(mesh.vertices[i].y, 1.5f, 1e-5f);
        EXPECT_EQ(mesh.colors[i].x + mesh.colors[i].y + mesh.colors[i].z, 0.0f);
        centre = {centre.x + mesh.vertices[i].x / 4, centre.y + mesh.vertices[i].y / 4,
                  centre.z + mesh.vertices[i].z / 4};
    }
    EXPECT_NEAR(centre.x, point->x, 1e-4f);
    EXPECT_NEAR(centre.z, point->z, 1e-3f);
    // The floor here is horizontal, so the edge length lies entirely in x and z.
    const float side = std::hypot(mesh.vertices[1].x - mesh.vertices[0].x, mesh.vertices[1].z - mesh.vertices[0].z);
    EXPECT_NEAR(side, PE::kFloorMarkerSize, 1e-5f);

    // Distortion moves the pixel but the marker stays on the floor, further out for k1 < 0.
    const std::optional<BVVector3<float>> distorted = PE::floorMarkerPoint(markerView(-0.3f), floor);
    ASSERT_TRUE(distorted);
    EXPECT_NEAR(distorted->y, 1.5f, 1e-5f);
    EXPECT_NE(distorted->z, point->z);

    // A floor the ray runs along, and an incomplete view, give no marker.
    EXPECT_FALSE(PE::floorMarkerPoint(markerView(), {1, 0, 0, 1}));
    PE::FloorMarkerView noPose = markerView();
    // A default pose is NaN; it has to be caught before it reaches the mesh, which then stays
    // empty.
    noPose.worldFromCamera = Pose3f();
    EXPECT_FALSE(PE::floorMarkerPoint(noPose, floor));
    EXPECT_TRUE(PE::floorMarkerMesh({plane(1, floor)}, noPose).vertices.empty());
}

TEST(PontraEngineSparseMapTest, PointsAndSegmentsAsMeshes)
{
    const bv::BigMesh points = PE::pointsMesh({{1, 2, 3}, {4, 5, 6}});
    ASSERT_EQ(points.vertices.size(), 2u);
    EXPECT_FLOAT_EQ(points.vertices[1].y, 5);
    EXPECT_TRUE(points.faces.empty());

    const std::vector<PE::MapSegment> segments = {{{{0, 0, 0}, {1, 0, 0}}}, {{{0, 1, 0}, {0, 1, 1}}}};
    // Without lines, the result is just the endpoints, two per segment in input order, so segment
    // i owns vertices 2i and 2i + 1. With lines, those pairs are added as indices, hence (2, 3)
    // for the second segment.
    const bv::BigMesh bare = PE::segmentsMesh(segments, false);
    ASSERT_EQ(bare.vertices.size(), 4u);
    EXPECT_FLOAT_EQ(bare.vertices[3].z, 1);
    EXPECT_TRUE(bare.lines.empty());
    const bv::BigMesh lines = PE::segmentsMesh(segments, true);
    ASSERT_EQ(lines.lines.size(), 2u);
    EXPECT_EQ(lines.lines[1], (bv::BigMesh::Line{2, 3}));
}

} // namespace

namespace {

// Input side: what the engine hands the core of an RGB-D frame.

KV::ColorFrame distortedGreyFrame()
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(8, 8);
    // Fills the 8 x 8 luma plane, 64 bytes, which matches the size given in the intrinsics below.
    // The non-zero k1 of 0.1 is what the test follows.
    std::fill(payload->planes->luma.pixels.data(), payload->planes->luma.pixels.data() + 64, uint8_t(90));
    ImageMetadata metadata;
    metadata.intrinsics = KV::Intrinsics(8, 8, 6, 6, 4, 4, 0.1f, 0, 0, 0, 0);
    payload->setMetadata(metadata);
    return KV::ColorFrame(new KV::ColorFrame::That(payload));
}

TEST(PontraEngineInputTest, ColourIsUndistortedIntoANewPayloadOnlyWhenAsked)
{
    const KV::ColorFrame colour = distortedGreyFrame();
    const KV::DepthFrame depth;
    const PE::RgbdPayloads shared = PE::rgbdPayloadsOf(depth, colour, false);
    // Compares pointers, not contents: without undistortion the core gets the caller's own
    // payloads and no image is copied.
    EXPECT_EQ(shared.colour, colour.that()->payload);
    EXPECT_EQ(shared.depth, depth.that()->payload);

    const PE::RgbdPayloads undistorted = PE::rgbdPayloadsOf(depth, colour, true);
    ASSERT_NE(undistorted.colour, nullptr);
    EXPECT_NE(undistorted.colour, colour.that()->payload);
    // The new image no longer has lens distortion, so its intrinsics must say so; keeping k1 would
    // make a consumer correct it twice. The image size is unchanged.
    EXPECT_EQ(undistorted.colour->metadata.intrinsics.k1, 0.0f);
    EXPECT_EQ(undistorted.colour->planes->luma.width, 8);
    // The caller's frame keeps its model.
    EXPECT_FLOAT_EQ(colour.that()->payload->metadata.intrinsics.k1, 0.1f);
}

} // namespace
