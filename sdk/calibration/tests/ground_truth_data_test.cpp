/*
 * Exercises ground-truth loading, time scaling, alignment, lookup and frame conversion on poses
 * whose values can be worked out by hand. The fixture tests write small CSV, velocity or recording
 * files into a folder of their own, name them in a GroundTruthConfig, and let
 * GroundTruthData::load fill a GroundTruthData that is then inspected. Files have to be closed
 * before load runs, since it reads them from disk. The plain tests at the end skip the disk and
 * fill poses, velocities and extrinsics in memory.
 */
#include "calibration/groundtruth/GroundTruthData.h"

#include "base/geometry/Rotations.h"

#include <kvtest/SyntheticRecording.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using F = bv::FrameOfReference;

// Angles are in radians. A vector is turned by angleX first and by angleZ second, and the products
// are formed in double so that only the last step rounds to float.
Pose3f makePose(double angleZ, double angleX, float tx, float ty, float tz)
{
    Pose3f pose = Pose3f::identity();
    const double cz = std::cos(angleZ), sz = std::sin(angleZ);
    const double cx = std::cos(angleX), sx = std::sin(angleX);
    // R = Rz · Rx
    const double r[3][3] = {{cz, -sz * cx, sz * sx}, {sz, cz * cx, -cz * sx}, {0, sx, cx}};
    // Going through r(i, j) keeps this independent of how m orders the nine rotation values.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            pose.r(i, j) = static_cast<float>(r[i][j]);
    // Elements 9 to 11 of m are x, y and z of the translation; many checks below read them by
    // index.
    pose.m[9] = tx;
    pose.m[10] = ty;
    pose.m[11] = tz;
    return pose;
}

class GroundTruthDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test name keeps cases of this fixture apart even when they run at the same time with
        // the same seed. With seed 0 a folder is called gt_0_ChoosesBetweenCsvAndRecording, for
        // example.
        m_dir = fs::temp_directory_path() /
                ("gt_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    // GoogleTest also calls this after a failed ASSERT in the test body, so the folder goes away
    // either way.
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    // A MatrixSeconds file with a header line and CR LF endings.
    std::string writeCsv(const std::string& name, const std::vector<StampedPose>& poses)
    {
        // Binary mode keeps the CR LF pairs as written on every platform.
        std::ofstream out(path(name), std::ios::binary);
        out << "# time, m00 .. m33\r\n";
        // Seventeen significant digits let a double survive the trip through text, which the
        // timestamp comparisons rely on.
        out.precision(17);
        for (const StampedPose& stamped : poses) {
            out << stamped.timestamp;
            // Writes the 4x4 matrix row by row. Column 3 takes the translation m[9 + r]; its
            // rotation term reads column 0 only to stay in range and is multiplied by zero. The
            // last row is 0, 0, 0, 1.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    out << "," << (r < 3 ? stamped.pose.r(r, c == 3 ? 0 : c) * (c < 3) +
                                               (c == 3 ? stamped.pose.m[9 + r] : 0.0f)
                                         : (c == 3 ? 1.0f : 0.0f));
            out << "\r\n";
        }
        // The stream is closed when the function returns, so the caller gets the path of a
        // complete file.
        return path(name);
    }

    fs::path m_dir;
};

// Pose i lies at x = 0.1 * i, turned by 0.01 * i about z, at time start + step * i. Position does
// not depend on time, so rescaling the timestamps must leave it alone.
std::vector<StampedPose> uniformTrajectory(int count, double start, double step)
{
    std::vector<StampedPose> list;
    for (int i = 0; i < count; ++i)
        list.push_back({makePose(0.01 * i, 0.0, 0.1f * i, 0.0f, 0.0f), start + step * i});
    return list;
}

TEST_F(GroundTruthDataTest, CsvTimestampsAreBroughtToSeconds)
{
    struct Case {
        int count;
        double start;
        double step;
        double expectedFirst;
        // Expected value of config.timestampsInSeconds after loading. It is true only for the
        // nine-pose list; the 40-pose list that already holds seconds still expects false.
        bool inSeconds;
    };
    const Case cases[] = {
        {40, 1.0e18, 1.0e9 / 30.0, 1.0e9, false}, // nanoseconds: divided by 1000 three times
        {40, 12.0, 1.0 / 30.0, 12.0, false},      // seconds: untouched
        {9, 1.0e9, 1.0e6, 1.0e9, true},           // too few poses to guess: never rescaled
    };
    for (const Case& c : cases) {
        GroundTruthConfig config;
        config.type = GroundTruthConfig::Type::PoseTrajectory;
        config.groundTruthPath = writeCsv("gt.csv", uniformTrajectory(c.count, c.start, c.step));
        GroundTruthData data;
        GroundTruthData::load(data, config);
        ASSERT_EQ(data.trajectory.size(), static_cast<std::size_t>(c.count));
        // The tolerance is relative: 1000 for an expected 1e9 and 0.000012 for 12. One division by
        // 1000 too few or too many misses by far more than that.
        EXPECT_NEAR(data.trajectory.front().timestamp, c.expectedFirst, 1e-6 * c.expectedFirst);
        EXPECT_EQ(data.config.timestampsInSeconds, c.inSeconds);
        // Pose 3 was written at x = 0.1 * 3, so this shows that rows and columns were read in the
        // right places.
        EXPECT_NEAR(data.trajectory[3].pose.m[9], 0.3f, 1e-5);
    }
}

TEST_F(GroundTruthDataTest, ChoosesBetweenCsvAndRecording)
{
    kvtest::SyntheticSessionCounts counts;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path("set.bvr"), {1.0}, &counts));
    // With no recorded poses the first case would expect 0 and skip its detailed checks, so the
    // test stops here instead.
    ASSERT_GT(counts.poses, 0);
    // The temporary stream is closed at the end of this statement, so the header is on disk before
    // any load.
    std::ofstream(path("empty.csv")) << "# only a header\n";

    struct Case {
        GroundTruthConfig::Type type;
        GroundTruthConfig::Format format;
        std::string csv;
        std::size_t expected;
    };
    const std::size_t recorded = static_cast<std::size_t>(counts.poses);
    // An empty groundTruthPath with Auto yields the recording's poses. Naming a CSV without poses
    // yields none, with no fall back to the recording. The last two cases pair a type with a
    // format that has nothing to read.
    const Case cases[] = {
        {GroundTruthConfig::Type::RecordingPoses, GroundTruthConfig::Format::Auto, "", recorded},
        {GroundTruthConfig::Type::RecordingPoses, GroundTruthConfig::Format::Auto,
         path("empty.csv"), 0},
        {GroundTruthConfig::Type::RecordingPoses, GroundTruthConfig::Format::Csv, "", 0},
        {GroundTruthConfig::Type::PoseTrajectory, GroundTruthConfig::Format::Recording, "", 0},
    };
    for (const Case& c : cases) {
        GroundTruthConfig config;
        config.type = c.type;
        config.format = c.format;
        config.datasetPath = path("set.bvr"); // "set.csv" beside it does not exist
        config.groundTruthPath = c.csv;
        GroundTruthData data;
        GroundTruthData::load(data, config);
        EXPECT_EQ(data.trajectory.size(), c.expected) << static_cast<int>(c.format);
        if (c.expected > 0) {
            EXPECT_FALSE(bv::isUnsetFrame(data.config.frameOfReference));
            EXPECT_EQ(data.config.timeOffset, 0.0); // recording poses share the clock
            EXPECT_FALSE(data.trajectory.front().pose.hasNaN());
            // Equal neighbouring timestamps pass this check; only a step back in time fails it.
            EXPECT_TRUE(std::is_sorted(data.trajectory.begin(), data.trajectory.end(),
                                       [](const StampedPose& a, const StampedPose& b) {
                                           return a.timestamp < b.timestamp;
                                       }));
        }
    }
}

TEST_F(GroundTruthDataTest, AlignedVelocitiesMatchTheAlignedTrajectory)
{
    // Raw motion: rotation about z at w rad/s and translation along x at a m/s, in the raw world.
    const double w = 0.8, a = 0.5, dt = 0.005;
    std::vector<StampedPose> raw;
    std::ofstream velocityFile(path("velocity.txt"));
    velocityFile.precision(17);
    for (int i = 0; i < 100; ++i) {
        const double t = 3.0 + dt * i;
        raw.push_back({makePose(w * t, 0.0, static_cast<float>(a * t), 0.0f, 0.0f), t});
        // Seven columns: time, linear velocity x, y, z, then angular velocity x, y, z. They are
        // the exact derivatives of the pose pushed just above.
        velocityFile << t << "," << a << ",0,0,0,0," << w << "\n";
    }
    // The line cannot be parsed and must be dropped without losing the others: 100 velocities are
    // expected below.
    velocityFile << "not a velocity\n";
    // Flushes the samples to disk before load opens the file.
    velocityFile.close();

    GroundTruthConfig config;
    config.type = GroundTruthConfig::Type::PoseTrajectory;
    config.groundTruthPath = writeCsv("gt.csv", raw);
    config.velocityPath = path("velocity.txt");
    config.timeOffset = 0.5;
    config.worldAlignment = makePose(0.3, 0.5, 1.0f, -2.0f, 0.5f).toPose3d();
    config.bodyAlignment = makePose(-0.4, 0.2, 0.1f, 0.2f, 0.3f).toPose3d();

    int rebuilt = 0;
    // The rebuilder is set on the class, not on one object, and the lambda refers to the local
    // counter. It therefore has to be cleared before this test ends, or a later load could call it
    // with a dangling reference.
    GroundTruthData::setMotionSegmentRebuilder(
        [&](std::shared_ptr<MotionSegmentList>&, const std::vector<StampedPose>& trajectory,
            const std::vector<VelocitySample>& velocities) {
            ++rebuilt;
            EXPECT_EQ(trajectory.size(), velocities.size());
        });
    GroundTruthData data;
    GroundTruthData::load(data, config);
    GroundTruthData::setMotionSegmentRebuilder(nullptr);
    EXPECT_EQ(rebuilt, 1);

    ASSERT_EQ(data.velocities.size(), 100u);
    ASSERT_EQ(data.alignedVelocities.size(), 100u);
    // Samples 1, 8, 15 up to 92, so both neighbours i - 1 and i + 1 always exist among the 100
    // poses.
    for (int i = 1; i < 99; i += 7) {
        const StampedPose& prev = data.alignedTrajectory[i - 1];
        const StampedPose& next = data.alignedTrajectory[i + 1];
        const VelocitySample& v = data.alignedVelocities[i];
        EXPECT_NEAR(data.alignedTrajectory[i].timestamp, raw[i].timestamp - 0.5, 1e-9);
        EXPECT_NEAR(v.timestamp, raw[i].timestamp - 0.5, 1e-9);
        // Two steps of 0.005 s, about 0.01 s. The expected velocity is a central difference of the
        // aligned poses themselves, so it tests that velocities and poses went through matching
        // transforms. Dividing by 0.01 enlarges float rounding a hundredfold, hence the 2e-3
        // tolerance.
        const double span = next.timestamp - prev.timestamp;
        EXPECT_NEAR(v.linearVelocity.x, (next.pose.m[9] - prev.pose.m[9]) / span, 2e-3);
        EXPECT_NEAR(v.linearVelocity.y, (next.pose.m[10] - prev.pose.m[10]) / span, 2e-3);
        EXPECT_NEAR(v.linearVelocity.z, (next.pose.m[11] - prev.pose.m[11]) / span, 2e-3);
        // Body-frame angular velocity from prevᵀ·next ≈ I + [ω]× span.
        const Pose3f delta = prev.pose.inversed() * next.pose;
        // Subtracting mirrored elements cancels the symmetric part of the small rotation and
        // leaves twice the sine term. At 0.8 rad/s over 0.01 s that gives sin(0.008) / 0.01, about
        // 0.79999.
        EXPECT_NEAR(v.angularVelocity.x, (delta.r(2, 1) - delta.r(1, 2)) / (2 * span), 2e-3);
        EXPECT_NEAR(v.angularVelocity.y, (delta.r(0, 2) - delta.r(2, 0)) / (2 * span), 2e-3);
        EXPECT_NEAR(v.angularVelocity.z, (delta.r(1, 0) - delta.r(0, 1)) / (2 * span), 2e-3);
    }

    // More velocities than poses: the extra ones are dropped, the paired ones kept.
    data.velocities.resize(130, data.velocities.back());
    GroundTruthData::setAlignment(data, 0.5, config.bodyAlignment, config.worldAlignment, Pose3d());
    EXPECT_EQ(data.alignedVelocities.size(), 100u);
    // A NaN offset leaves the aligned lists empty.
    GroundTruthData::setAlignment(data, NAN, config.bodyAlignment, config.worldAlignment, Pose3d());
    EXPECT_TRUE(data.alignedTrajectory.empty());
    EXPECT_TRUE(data.alignedVelocities.empty());
}

TEST_F(GroundTruthDataTest, RandomAndTruncatedFilesLoadWithoutHarm)
{
    std::ostringstream good;
    good << "1.0,0.1,0.2,0.3,0.01,0.02,0.03\n2.0,0.1,0.2,0.3,0.01,0.02,0.03\n";
    const std::string text = good.str();
    // The fixed seed makes each run use the same sequence of files.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string bytes;
        if (round % 2 == 0) {
            // The extra 1 lets the cut fall anywhere from an empty file to the whole text.
            bytes = text.substr(0, random() % (text.size() + 1));
        } else {
            bytes.resize(random() % 300);
            for (char& c : bytes)
                c = static_cast<char>(random() % 256);
        }
        std::ofstream(path("v.txt"), std::ios::binary) << bytes;
        std::ofstream(path("gt.csv"), std::ios::binary) << bytes;
        GroundTruthConfig config;
        config.type = GroundTruthConfig::Type::NotEvaluated;
        config.groundTruthPath = path("gt.csv");
        config.velocityPath = path("v.txt");
        config.extraTrajectoryPaths = {path("gt.csv"), path("missing.csv")};
        GroundTruthData data;
        GroundTruthData::load(data, config);
        // The intact text holds two samples, so a cut one can give no more; the random bytes are
        // held to the same bound.
        EXPECT_LE(data.velocities.size(), 2u);
        // Each listed path keeps its place, so a missing file gives an empty list rather than
        // shifting the later ones.
        EXPECT_EQ(data.extraTrajectories.size(), 2u);
        EXPECT_TRUE(data.extraTrajectories[1]->empty());
        // Even rounds hold a prefix of the good text, so a sample read from it must carry time 1
        // or 2. Odd rounds hold random bytes and may give any time.
        for (const VelocitySample& v : data.velocities)
            EXPECT_TRUE(v.timestamp == 1.0 || v.timestamp == 2.0 || round % 2 == 1);
    }
}

TEST(GroundTruthLookup, InterpolatesWithinTheTolerance)
{
    const std::vector<StampedPose> list = {{makePose(0.0, 0.0, 0.0f, 0.0f, 0.0f), 1.0},
                                           {makePose(0.2, 0.0, 1.0f, 0.0f, 0.0f), 2.0},
                                           {makePose(0.4, 0.0, 3.0f, 0.0f, 0.0f), 3.0}};
    // One sample fewer than there are poses, which lets the cases below reach a pose without a
    // velocity.
    std::vector<VelocitySample> velocities(2);
    velocities[0].linearVelocity = {1.0f, 0.0f, 0.0f};
    velocities[0].angularVelocity = {0.0f, 0.0f, 2.0f};
    velocities[1].linearVelocity = {3.0f, 0.0f, 0.0f};
    velocities[1].angularVelocity = {0.0f, 0.0f, 4.0f};

    struct Case {
        double t;
        double tolerance;
        bool found;
        float x;
        float vx; // NaN when no velocity is given
    };
    const float nan = NAN;
    // Times and tolerances such as 1.5 with 0.5 and 0.75 with 0.25 are exact in binary, so the
    // limit cases really test equality. At 1.5 the blend is halfway: x = (0 + 1) / 2 = 0.5 and vx
    // = (1 + 3) / 2 = 2.
    const Case cases[] = {
        {1.0, 0.01, true, 0.0f, 1.0f},  // first pose: end rule
        {2.0, 0.01, true, 1.0f, 3.0f},  // at a pose: blend with α = 1
        {1.5, 0.5, true, 0.5f, 2.0f},   // nearer neighbour exactly the tolerance away
        {1.5, 0.49, false, 0.0f, nan},
        {0.75, 0.25, false, 0.0f, nan}, // ends need strictly less than the tolerance
        {3.25, 0.25, false, 0.0f, nan},
        {0.995, 0.01, true, 0.0f, 1.0f},
        {3.005, 0.01, true, 3.0f, nan}, // last pose has no velocity: list is shorter
        {2.5, 0.5, true, 2.0f, nan},    // neighbour b past the velocity list
    };
    for (const Case& c : cases) {
        Pose3f pose;
        // Starting from NaN means a velocity that the lookup never writes still reads as not
        // given.
        BVVector3<float> linear{nan, nan, nan}, angular{nan, nan, nan};
        EXPECT_EQ(lookupStampedPose(list, c.t, c.tolerance, &velocities, pose, linear, angular),
                  c.found)
            << c.t;
        if (!c.found)
            continue;
        EXPECT_NEAR(pose.m[9], c.x, 1e-5) << c.t;
        if (std::isnan(c.vx))
            EXPECT_TRUE(std::isnan(linear.x)) << c.t;
        else
            EXPECT_NEAR(linear.x, c.vx, 1e-5) << c.t;
    }
    Pose3f pose;
    BVVector3<float> linear{}, angular{};
    // An empty list and a null velocity pointer are both accepted and simply find nothing.
    EXPECT_FALSE(lookupStampedPose({}, 1.0, 1.0, nullptr, pose, linear, angular));
}

TEST(GroundTruthFrames, ConversionTable)
{
    PoseInFrame in;
    in.pose = makePose(0.3, 0.1, 1.0f, 2.0f, 3.0f);
    in.depthFromColor = makePose(0.05, 0.0, 0.02f, 0.0f, 0.0f);
    in.depthFromVisible = makePose(-0.1, 0.2, -0.03f, 0.01f, 0.0f);
    const Pose3f p = in.pose, e1 = in.depthFromColor, e2 = in.depthFromVisible;
    // A default pose marks the pairs that have no conversion.
    const Pose3f n;
    const F frames[] = {F::Depth, F::iOSColor, F::CoreVisible, F::ControllerIMU,
                        F::FirstColorCamera};
    // expected[target][source]
    const Pose3f expected[5][5] = {
        {p, p * e1.inversed(), p * e2.inversed(), n, n},
        {p * e1, p, p * e2.inversed() * e1, n, p},
        {p * e2, p * e1.inversed() * e2, p, n, p},
        {n, n, n, p, n},
        {p * e2, p * e1.inversed() * e2, p, n, p},
    };
    for (int target = 0; target < 5; ++target)
        for (int source = 0; source < 5; ++source) {
            in.frame = frames[source];
            const Pose3f got = in.expressIn(frames[target]);
            const Pose3f& want = expected[target][source];
            ASSERT_EQ(got.hasNaN(), want.hasNaN()) << target << " " << source;
            // NaN never compares as near, so pairs without a conversion are settled by the check
            // above and skipped here.
            for (int k = 0; k < 12 && !want.hasNaN(); ++k)
                EXPECT_NEAR(got.m[k], want.m[k], 1e-5) << target << " " << source;
        }
    in.frame = F::Unknown;
    EXPECT_TRUE(in.expressIn(F::Depth).hasNaN());
    in.frame = F::Depth;
    EXPECT_TRUE(in.expressIn(F::Invalid).hasNaN());
    // The source is still Depth, so the color target needs the extrinsic that was just unset.
    in.depthFromColor = Pose3f();
    EXPECT_TRUE(in.expressIn(F::iOSColor).hasNaN());
}

TEST(GroundTruthQueries, RelativeMotionAndFrames)
{
    GroundTruthData data;
    data.config.frameOfReference = F::Depth;
    data.trajectory = {{makePose(0.0, 0.0, 0.0f, 0.0f, 0.0f), 0.0},
                       {makePose(0.5, 0.0, 1.0f, 0.0f, 0.0f), 1.0}};
    // An arbitrary start pose, far from the ground truth's. Only the motion between the two poses
    // counts, so this offset must cancel out.
    const Pose3f a = makePose(1.0, 0.3, 5.0f, 5.0f, 5.0f);
    const Pose3f exact = a * makePose(0.5, 0.0, 1.0f, 0.0f, 0.0f);
    RelativeMotionComparison same =
        data.compareRelativeMotion(a, F::Depth, 0.0, exact, 1.0, {}, 0.01);
    ASSERT_TRUE(same.valid);
    EXPECT_NEAR(same.translationError, 0.0, 1e-5);
    EXPECT_NEAR(same.translationRatio, 1.0, 1e-5);
    EXPECT_NEAR(same.rotationErrorDegrees, 0.0, 0.05);

    // The relative motion now differs by 0.1 rad about z and 0.2 along y, so the expected errors
    // are 0.2 and about 5.73 degrees.
    const Pose3f perturbed = a * makePose(0.5 + 0.1, 0.0, 1.0f, 0.2f, 0.0f);
    RelativeMotionComparison off =
        data.compareRelativeMotion(a, F::Depth, 0.0, perturbed, 1.0, {}, 0.01);
    ASSERT_TRUE(off.valid);
    EXPECT_NEAR(off.translationError, 0.2, 1e-5);
    EXPECT_NEAR(off.translationDifference.y, 0.2f, 1e-5);
    EXPECT_NEAR(off.rotationErrorDegrees, 0.1 * 57.29577951308232, 0.05);

    // Time 5.0 is four seconds past the last pose, far outside the 0.01 tolerance.
    EXPECT_FALSE(data.compareRelativeMotion(a, F::Depth, 0.0, exact, 5.0, {}, 0.01).valid);

    // No extrinsics: only the targets the table maps by P itself give poses.
    EXPECT_TRUE(data.canExpressIn(F::Depth));
    EXPECT_FALSE(data.canExpressIn(F::iOSColor));
    EXPECT_FALSE(data.trajectoryIn(F::Depth)[1].pose.hasNaN());
    // Poses that cannot be converted stay in the list as NaN with their timestamps, so indices
    // still match the source trajectory.
    const std::vector<StampedPose> inColor = data.trajectoryIn(F::iOSColor);
    ASSERT_EQ(inColor.size(), 2u);
    EXPECT_TRUE(inColor[1].pose.hasNaN());
    EXPECT_EQ(inColor[1].timestamp, 1.0);

    data.config.frameOfReference = F::Invalid;
    EXPECT_TRUE(data.relativePose(0.0, 1.0, F::Depth, {}, 0.01).hasNaN());
    // Only trajectory was filled here, and this selection must throw rather than hand back an
    // empty list.
    EXPECT_THROW(data.selectTrajectory({6, 0}), std::out_of_range);
}

} // namespace
