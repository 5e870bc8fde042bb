// The refinement of line landmarks against the live frame: a landmark seen by six keyframes
// (0.5 px noise) and started 5 cm off is recovered to a centimetre, refit to the observed extent
// and stored oriented like its home segment; outlier matches come back only below the gate; an
// inlier above the gate is still rewritten; the live residual alone refines a landmark without
// observations; matches of deleted landmarks; which observations get the two-camera cost; the
// per-camera form's lists; and where the uncertainty step runs.

#include "line_refinement_scene.h"

#include "slam/geometry/LineSegmentCosts.h"
#include "slam/matching/LineRefinement.h"
#include "slam/matching/LineUncertainty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace line_refinement_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using line_refinement_scene::LineRefinementScene;
using line_refinement_scene::SceneOptions;

// Tight enough that an untouched landmark fails: the default 5 cm shift runs oblique to the
// segment, leaving the stored ends about 3.9 cm off the true line and 3.1 cm along it.
constexpr double kRecovered = 0.01; // metres, off the true line
// The refit extent reaches the outermost of the noisy views' rays: its ends lie a little beyond
// the true ones.
constexpr double kExtentSlack = 0.02;

// A reference no lookup in the scene's map can resolve: the keyframes have ids {1, 1} to {1, 6}
// and the live frame {1, 100}, so frame {9, 9} does not exist there.
FeatureRef goneLandmark()
{
    FeatureRef ref;
    ref.frame = bv::slam::FrameId{9, 9};
    ref.camera = bv::slam::Frame::kFrameCamera;
    ref.detection = 0;
    ref.slot = 0;
    return ref;
}

// Drops the part of x - a that runs along the unit direction and measures the rest. The line is
// infinite, so sliding along it costs nothing; a and b must differ to give a direction.
double distanceFromLine(const Eigen::Vector3d& x, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    const Eigen::Vector3d d = (b - a).normalized();
    return ((x - a) - (x - a).dot(d) * d).norm();
}

// The stored landmark lies on the true line within a centimetre, its ends at the true ones
// (start to start) within the extent's slack.
void expectRecovered(LineRefinementScene& s)
{
    // These two bounds ignore sliding along the line, which is why the end-to-end distances are
    // bounded separately below. Those also catch a wrong orientation, since swapped ends would be
    // about 0.84 m away, the length of the segment.
    EXPECT_LT(distanceFromLine(s.worldStart(), s.truthA, s.truthB), kRecovered);
    EXPECT_LT(distanceFromLine(s.worldEnd(), s.truthA, s.truthB), kRecovered);
    EXPECT_LT((s.worldStart() - s.truthA).norm(), kExtentSlack);
    EXPECT_LT((s.worldEnd() - s.truthB).norm(), kExtentSlack);
}

// The live segment's error at the stored landmark, as the refinement scores it.
double liveError(LineRefinementScene& s)
{
    // The segment lives in just one place: makeFrame moves it into camera record 0 or into the
    // frame's own list, depending on the records option.
    const bv::ImageLineSegment& seg = s.options.records ? s.live->cameras[0].lineSegments[0]
                                                        : s.live->lineSegments[0];
    bv::FixedPoseLineSegmentCost cost({seg.start.x, seg.start.y}, {seg.end.x, seg.end.y},
                                      s.live->inversePose, s.live->primaryIntrinsics,
                                      s.config.lineGate, true);
    // Rounding to single precision and back shifts a coordinate near 2 m by about 1e-7 m, so
    // errors are compared with limits here and not for exact equality.
    const Eigen::Vector3d a = s.worldStart().cast<float>().cast<double>();
    const Eigen::Vector3d b = s.worldEnd().cast<float>().cast<double>();
    return cost.error(a.data(), b.data());
}

TEST(LineRefinement, ALandmarkStartedOffIsRecoveredAndOrientedLikeItsHomeSegment)
{
    for (const bool reversed : {false, true}) {
        for (const bool records : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (reversed ? "reversed" : "in order")
                                              << (records ? ", camera records" : ""));
            SceneOptions o;
            o.reversed = reversed;
            o.records = records;
            // A fresh scene for each combination, because the refinement rewrites the landmark in
            // place.
            LineRefinementScene s(o);
            s.inliers().push_back(s.liveMatch());
            // The flag has to start out false for its later true value to prove that this pass
            // wrote the landmark.
            EXPECT_FALSE(s.feature().extentRefined);
            // The form of the call must match where the match was put: inliers() returns the
            // record's list with camera records and the live slot's list otherwise.
            if (records)
                bv::slam::refineLiveLineMatches(s.config, s.world, 0);
            else
                bv::slam::refineLiveLineMatches(s.config, s.world);
            EXPECT_TRUE(s.feature().extentRefined);
            // The start is the end the home segment starts at, whichever way it was stored.
            expectRecovered(s);
            EXPECT_LT(liveError(s), s.config.lineGate);
            ASSERT_EQ(s.inliers().size(), 1u);
        }
    }
}

// One refinement of the scene's landmark against the live segment; its live error.
struct DirectRefinement {
    bool rewritten = false;
    bool accepted = false;
    // Stays NaN unless the call writes it; comparisons with NaN are false, so a test that uses an
    // unwritten error fails instead of passing by chance.
    double error = bv::slam::kNaN;
};

// Calls the single-landmark step without going through the match lists, so a test can see the
// return value, the acceptance flag and the raw error separately.
DirectRefinement refineDirectly(LineRefinementScene& s, bool established)
{
    double a[3];
    double b[3];
    // The landmark is stored in the first keyframe's coordinates; the refinement is handed world
    // coordinates, with that same keyframe passed along as the landmark's home.
    const Eigen::Vector3d wa = s.worldStart();
    const Eigen::Vector3d wb = s.worldEnd();
    for (int i = 0; i < 3; ++i) {
        a[i] = wa[i];
        b[i] = wb[i];
    }
    DirectRefinement r;
    // The match's outlier flag is the opposite of established: false gives outlier 1, true gives
    // outlier 0, so the two arguments agree.
    r.rewritten = bv::slam::refineLineLandmark(s.config, s.world, s.liveMatch(!established),
                                               established, r.accepted, s.keyframes.front(),
                                               s.feature(), a, b, bv::slam::kWholeFrame,
                                               &r.error);
    return r;
}

// Repeatable to the last bit, since the default options fix the noise seed. Callers rely on this
// to place a gate exactly at, just above or below the error that a new default scene will give.
double refinedError()
{
    LineRefinementScene s;
    return refineDirectly(s, false).error;
}

TEST(LineRefinement, AFitIsAcceptedOnlyStrictlyBelowTheGate)
{
    const double error = refinedError();
    // Also rejects NaN, and guarantees that nextafter towards 10 steps upwards in the table below.
    ASSERT_LT(error, 1.0);
    struct Case {
        const char* name;
        double gate;
        bool established;
        bool accepted;
        bool rewritten;
    };
    // nextafter gives the smallest double above the error, so the first two gates differ by one
    // representable step and tell < from <=. The last row shows that an established match is
    // rewritten even when the fit is not accepted.
    const Case cases[] = {
        {"outlier, gate just above the error", std::nextafter(error, 10.0), false, true, true},
        {"outlier, gate equal to the error", error, false, false, false},
        {"inlier, gate equal to the error", error, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineRefinementScene s;
        s.config.lineGate = c.gate;
        const bv::slam::Vector3 before = s.feature().start();
        const DirectRefinement r = refineDirectly(s, c.established);
        // Exact equality holds because the gate only judges the finished fit and does not
        // influence it.
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.rewritten, c.rewritten);
        EXPECT_EQ(s.feature().extentRefined, c.rewritten);
        if (!c.rewritten) {
            // A rejected outlier must leave the stored landmark exactly as it was, not merely
            // close to it.
            EXPECT_EQ(s.feature().start(), before);
        }
    }
}

TEST(LineRefinement, OutlierMatchesThatFitAgainAreReadmittedAtTheEnd)
{
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "fits" : "does not fit");
        LineRefinementScene s;
        // Half the error this same scene will reach, so the fit is sure to miss the gate.
        if (!fits)
            s.config.lineGate = refinedError() * 0.5;
        // An inlier that cannot be resolved fills the first place in the list, so the checks can
        // tell that a readmitted match is appended after it and does not replace it.
        FeatureMatch other = s.liveMatch();
        other.feature = goneLandmark();
        s.inliers() = {other};
        s.outliers() = {s.liveMatch(1)};
        bv::slam::refineLiveLineMatches(s.config, s.world);
        ASSERT_EQ(s.inliers().size(), fits ? 2u : 1u);
        EXPECT_EQ(s.inliers()[0].feature, goneLandmark());
        ASSERT_EQ(s.outliers().size(), fits ? 0u : 1u);
        if (fits) {
            EXPECT_EQ(s.inliers()[1].feature, s.line);
            // Moving between the lists is not enough: the match's own flag has to be cleared too.
            EXPECT_EQ(s.inliers()[1].outlier, 0);
        } else {
            EXPECT_EQ(s.outliers()[0].outlier, 1);
            EXPECT_FALSE(s.feature().extentRefined);
        }
    }
}

TEST(LineRefinement, AnInlierAboveTheGateIsStillRewritten)
{
    LineRefinementScene s;
    // The same gate that keeps an outlier out in the test above; here the match starts in the
    // inlier list, and that alone changes the outcome.
    s.config.lineGate = refinedError() * 0.5;
    s.inliers().push_back(s.liveMatch());
    bv::slam::refineLiveLineMatches(s.config, s.world);
    EXPECT_TRUE(s.feature().extentRefined);
    expectRecovered(s);
    ASSERT_EQ(s.inliers().size(), 1u);
}

TEST(LineRefinement, ALandmarkWithoutObservationsFollowsTheLiveSegmentAlone)
{
    SceneOptions o;
    o.landmarkOffset = 0.02;
    LineRefinementScene s(o);
    // Removes the six keyframe observations but leaves the landmark in the map, so the live
    // segment is the only constraint left.
    s.world.observationIndex.removeLineLandmark(s.line);
    s.inliers().push_back(s.liveMatch());
    const double before = liveError(s);
    bv::slam::refineLiveLineMatches(s.config, s.world);
    EXPECT_TRUE(s.feature().extentRefined);
    // The live segment is projected without noise, so the error can come close to zero. The
    // distance to the true line is not checked: one view only fixes the plane through the camera
    // centre and the segment, and the landmark may still be off within it.
    EXPECT_LT(liveError(s), 0.05);
    EXPECT_LT(liveError(s), before);
}

TEST(LineRefinement, MatchesOfDeletedLandmarksLeaveOnlyTheOutlierList)
{
    LineRefinementScene s;
    FeatureMatch gone = s.liveMatch();
    gone.feature = goneLandmark();
    // The same unresolvable landmark goes into both lists, so the difference in outcome comes from
    // the list alone: the inlier entry stays, the outlier entry is dropped.
    s.inliers() = {gone};
    FeatureMatch goneOutlier = gone;
    goneOutlier.outlier = 1;
    s.outliers() = {goneOutlier};
    bv::slam::refineLiveLineMatches(s.config, s.world);
    ASSERT_EQ(s.inliers().size(), 1u);
    EXPECT_EQ(s.inliers()[0].feature, goneLandmark());
    EXPECT_TRUE(s.outliers().empty());
}

// Stereo observations whose segment depths are wrong (twice the truth): the two-camera cost
// pulls the solution away from the one-camera result, so where it is used shows.
TEST(LineRefinement, OnlyStereoObservationsWithBothDepthsGetTheTwoCameraCost)
{
    struct Case {
        const char* name;
        int32_t kind;
        bool records;
        bool nanEnd;
        bool twoCamera;
    };
    const Case cases[] = {
        {"stereo frames with both depths", 2, false, false, true},
        {"stereo frames, one depth unknown", 2, false, true, false},
        {"stereo camera records with both depths", 2, true, false, true},
        {"single-camera frames with depths", 1, false, false, false},
        {"single-camera records with depths", 1, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Vector3d result[2];
        // The bool doubles as the index: result[0] is the solution with stereo residuals switched
        // off, result[1] with them on. Both runs share the seed, so the switch is their only
        // difference.
        for (const bool stereoResiduals : {false, true}) {
            SceneOptions o;
            o.cameraKind = c.kind;
            o.records = c.records;
            o.depths = true;
            // An end 2 m in front of the camera is recorded at 4 m. With correct depths both costs
            // would agree on nearly the same line and the switch would leave no clear trace.
            o.depthScale = 2.0;
            o.nanEndDepth = c.nanEnd;
            LineRefinementScene s(o);
            s.config.stereoLineResiduals = stereoResiduals;
            s.inliers().push_back(s.liveMatch());
            if (c.records)
                bv::slam::refineLiveLineMatches(s.config, s.world, 0);
            else
                bv::slam::refineLiveLineMatches(s.config, s.world);
            result[stereoResiduals] = s.worldStart();
        }
        if (c.twoCamera) {
            EXPECT_GT((result[1] - result[0]).norm(), 1e-3);
        } else {
            // Bitwise equality, as an observation that does not qualify must go through the same
            // one-camera computation whatever the switch says.
            EXPECT_EQ(result[1], result[0]);
        }
    }
}

TEST(LineRefinement, ThePerCameraFormLeavesTheSlotWithTheRecordsLists)
{
    SceneOptions o;
    o.records = true;
    LineRefinementScene s(o);
    FeatureMatch gone = s.liveMatch();
    gone.feature = goneLandmark();
    s.inliers() = {gone};
    // Stale contents whose sizes, two and one, differ from the record's one and zero, so leaving
    // the slot untouched or appending to it would be noticed.
    s.world.liveFrameSlot->matchesC = {s.liveMatch(), s.liveMatch()};
    s.world.liveFrameSlot->matchesD = {s.liveMatch(1)};
    bv::slam::refineLiveLineMatches(s.config, s.world, 0);
    const bv::slam::Frame::ImageData& record = s.live->cameras[0];
    ASSERT_EQ(s.world.liveFrameSlot->matchesC.size(), record.matchListC.size());
    EXPECT_EQ(s.world.liveFrameSlot->matchesC[0].feature, goneLandmark());
    EXPECT_TRUE(s.world.liveFrameSlot->matchesD.empty());
    // The scene creates a single camera record, so index 1 is already out of range and must throw.
    EXPECT_THROW(bv::slam::refineLiveLineMatches(s.config, s.world, 1), std::out_of_range);
}

TEST(LineRefinement, TheUncertaintyStepRunsInTheBackgroundOnlyForModesZeroAndOne)
{
    struct Case {
        int32_t mode;
        bool background;
        bool stored; // spreads written right after the pass
    };
    // Modes 3 and -1 lie outside the handled values: they start no task and store nothing, yet the
    // pending lines must still be collected.
    const Case cases[] = {{0, true, false}, {1, true, false}, {2, false, true},
                          {3, false, false}, {-1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LineRefinementScene s;
        s.config.lineUncertaintyEnabled = true;
        s.config.lineUncertaintyMode() = c.mode;
        s.inliers().push_back(s.liveMatch());
        bv::slam::refineLiveLineMatches(s.config, s.world);
        EXPECT_TRUE(s.world.map.pendingLines().empty()) << "collected";
        EXPECT_EQ(s.world.taskSlot4->isBusy(), c.background);
        // One parameter stands in for the spreads: it holds kUnsetParameter until a result is
        // written. In the background modes it must still be unset here, because results reach the
        // landmark only through waitAndApply.
        const double spread = s.feature().segmentParameters()[0];
        EXPECT_EQ(spread != bv::slam::LineFeature::kUnsetParameter, c.stored);
        if (c.background) {
            s.world.taskSlot4->waitAndApply(s.config, &s.world);
            EXPECT_FALSE(s.world.taskSlot4->isBusy());
            // Less-than is stricter than not-equal: it also fails for NaN and for values above the
            // unset marker.
            EXPECT_LT(s.feature().segmentParameters()[0], bv::slam::LineFeature::kUnsetParameter);
        }
    }
}

} // namespace line_refinement_test
