#include "alignment_scene.h"

#include "evaluation/TrajectoryAlignment.h"
#include "evaluation/TrajectoryEvaluator.h"
#include "evaluation_reference_fake.h"

#include <gtest/gtest.h>
#include <scenemath/TrajectoryError.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// The published figures on real trajectory shapes: each TUM stretch's motion-capture ground
// truth against a copy of itself moved by a known world transform and noised by 2 mm / 0.1°
// (RMS). Under the identity device, translation-only residuals and no clock search the
// alignment's RMSE is the benchmark's ATE and its 1 s window the benchmark's RPE; under a world,
// device, clock offset (and scale) the alignment recovers them, and the evaluator reports the same
// ATE for a copy on a clock 0.2 s ahead.

namespace {

using namespace alignment_test;

const char* const kStretches[] = {"tum_fr1_rpy", "tum_fr1_rpy_fast"};

bool readGroundTruth(const std::string& folder, bv::PoseTrajectory& out, std::string& error)
{
    const std::string path = std::string(MARAVEL_SHARED_DATA) + "/" + folder +
                             "/rgbd_dataset_freiburg1_rpy/groundtruth.txt";
    return readTrajectoryTextFile(out, TrajectoryFormat::QuaternionSpace, path, &error);
}

// A pose moved by a random rotation and translation of the given RMS sizes.
class Noise {
public:
    Noise(unsigned seed, double metres, double degrees)
        : random_(seed), position_(0.0, metres / std::sqrt(3.0)),
          angle_(0.0, degrees * kDegree / std::sqrt(3.0))
    {
    }
    Eigen::Isometry3d operator()(const Eigen::Isometry3d& pose)
    {
        const Eigen::Vector3d w(angle_(random_), angle_(random_), angle_(random_));
        Eigen::Isometry3d out = pose;
        out.linear() = out.linear() * Eigen::AngleAxisd(w.norm(), w.normalized()).matrix();
        out.translation() += Eigen::Vector3d(position_(random_), position_(random_),
                                             position_(random_));
        return out;
    }
    Eigen::Vector3d axis()
    {
        return Eigen::Vector3d(position_(random_), position_(random_), position_(random_))
            .normalized();
    }

private:
    std::mt19937 random_;
    std::normal_distribution<double> position_;
    std::normal_distribution<double> angle_;
};

// Horn's closed-form absolute orientation by unit quaternions: the rotation and translation that
// best map `from` onto `to`, and the RMS of the position differences left (the TUM benchmark's
// ATE).
double hornAte(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to)
{
    const double n = double(from.size());
    Eigen::Vector3d meanFrom = Eigen::Vector3d::Zero(), meanTo = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < from.size(); ++i) {
        meanFrom += from[i];
        meanTo += to[i];
    }
    meanFrom /= n;
    meanTo /= n;
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < from.size(); ++i)
        s += (from[i] - meanFrom) * (to[i] - meanTo).transpose();
    Eigen::Matrix4d nMatrix;
    nMatrix << s(0, 0) + s(1, 1) + s(2, 2), s(1, 2) - s(2, 1), s(2, 0) - s(0, 2), s(0, 1) - s(1, 0),
        s(1, 2) - s(2, 1), s(0, 0) - s(1, 1) - s(2, 2), s(0, 1) + s(1, 0), s(2, 0) + s(0, 2),
        s(2, 0) - s(0, 2), s(0, 1) + s(1, 0), -s(0, 0) + s(1, 1) - s(2, 2), s(1, 2) + s(2, 1),
        s(0, 1) - s(1, 0), s(2, 0) + s(0, 2), s(1, 2) + s(2, 1), -s(0, 0) - s(1, 1) + s(2, 2);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eigen(nMatrix);
    const Eigen::Vector4d q = eigen.eigenvectors().col(3); // largest eigenvalue: (w, x, y, z)
    const Eigen::Matrix3d r = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix();
    const Eigen::Vector3d t = meanTo - r * meanFrom;
    double sum = 0.0;
    for (std::size_t i = 0; i < from.size(); ++i)
        sum += (r * from[i] + t - to[i]).squaredNorm();
    return std::sqrt(sum / n);
}

// The benchmark's RPE over the given index pairs: the RMS translation of
// (Q_i⁻¹·Q_j)⁻¹·(P_i⁻¹·P_j) with Q the reference and P the estimate.
double benchmarkRpe(const std::vector<Eigen::Isometry3d>& reference,
                    const std::vector<Eigen::Isometry3d>& estimate,
                    const std::vector<std::pair<std::size_t, std::size_t>>& pairs)
{
    double sum = 0.0;
    for (const auto& [i, j] : pairs) {
        const Eigen::Isometry3d e = (reference[i].inverse() * reference[j]).inverse() *
                                    (estimate[i].inverse() * estimate[j]);
        sum += e.translation().squaredNorm();
    }
    return std::sqrt(sum / double(pairs.size()));
}

// Two JSON values alike, a "NAN" string standing for a NaN number (the text form's unset value)
// and numbers compared by value (so -0 read back as the integer 0 matches).
bool sameValues(const kvjson::Json& a, const kvjson::Json& b)
{
    const auto nan = [](const kvjson::Json& v) {
        return (v.isString() && v.stringValue() == "NAN") ||
               (v.isNumber() && std::isnan(v.numberValue()));
    };
    if (nan(a) || nan(b))
        return nan(a) && nan(b);
    if (a.type() != b.type())
        return false;
    if (a.isArray()) {
        if (a.arrayItems().size() != b.arrayItems().size())
            return false;
        for (std::size_t i = 0; i < a.arrayItems().size(); ++i)
            if (!sameValues(a[i], b[i]))
                return false;
        return true;
    }
    if (a.isObject()) {
        if (a.objectItems().size() != b.objectItems().size())
            return false;
        for (const auto& [key, value] : a.objectItems())
            if (!b.hasMember(key) || !sameValues(value, b[key]))
                return false;
        return true;
    }
    return a == b;
}

class TumAlignmentFigures : public ::testing::TestWithParam<const char*> {};

TEST_P(TumAlignmentFigures, RmseIsTheBenchmarkAteAndTheSecondWindowItsRpe)
{
    bv::PoseTrajectory truth;
    std::string error;
    if (!readGroundTruth(GetParam(), truth, error))
        GTEST_SKIP() << "no ground truth: " << error;
    ASSERT_GT(truth.size(), 300u);

    Noise noise(11, 2e-3, 0.1);
    const Eigen::Isometry3d world =
        isometryOf(30 * kDegree, noise.axis(), Eigen::Vector3d(0.6, -0.48, 0.64));
    bv::PoseTrajectory copy;
    std::vector<Eigen::Isometry3d> reference, estimate;
    for (const StampedPose& s : truth) {
        StampedPose moved = s;
        moved.pose = pose3fOf(world * noise(isometryOf(s.pose)));
        copy.push_back(moved);
        reference.push_back(isometryOf(s.pose));
        estimate.push_back(isometryOf(moved.pose));
    }

    bv::TrajectoryAlignmentOptions options = evaluatorSearchOptions();
    options.searchTimeOffset = false;
    options.translationOnly = true;
    options.relativeErrorWindows = {1.0};
    bv::TrajectoryAlignmentResult result;
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(truth, copy, options, result));
    EXPECT_EQ(result.time1FromTime0, 0.0);
    // Same timestamps: every sample of the copy is paired with its own ground-truth sample.
    ASSERT_EQ(result.translationErrors.size(), truth.size());

    std::vector<Eigen::Vector3d> from, to;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        from.push_back(reference[i].translation());
        to.push_back(estimate[i].translation());
    }
    const double horn = hornAte(from, to);
    const double project = scenemath::absoluteTrajectoryError(to, from);
    EXPECT_NEAR(result.rmseTranslationError, horn, 1e-4);
    EXPECT_NEAR(result.rmseTranslationError, project, 1e-4);

    // The window's segments: from each sample, the first one 0.9 to 1.1 s later.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < truth.size(); ++i)
        for (std::size_t j = i + 1; j < truth.size(); ++j) {
            const double dt = truth[j].timestamp - truth[i].timestamp;
            if (std::abs(dt - 1.0) <= 0.1) {
                pairs.push_back({i, j});
                break;
            }
            if (dt > 1.2)
                break;
        }
    ASSERT_EQ(result.relativeErrorWindowResults.size(), 1u);
    const bv::RelativeErrorWindowResult& window = result.relativeErrorWindowResults[0];
    ASSERT_EQ(window.segmentCount, double(pairs.size()));
    const double rpe = benchmarkRpe(reference, estimate, pairs);
    EXPECT_NEAR(window.rmsTranslation, rpe, 1e-4);
    std::printf("%s: %zu pairs, RMSE %.4f mm, Horn ATE %.4f mm, project ATE %.4f mm; %zu 1 s "
                "segments, window RMS %.4f mm, RPE %.4f mm\n",
                GetParam(), truth.size(), 1e3 * result.rmseTranslationError, 1e3 * horn,
                1e3 * project, pairs.size(), 1e3 * window.rmsTranslation, 1e3 * rpe);
}

TEST_P(TumAlignmentFigures, RecoversWorldDeviceClockOffsetAndScale)
{
    bv::PoseTrajectory truth;
    std::string error;
    if (!readGroundTruth(GetParam(), truth, error))
        GTEST_SKIP() << "no ground truth: " << error;

    for (const double scale : {1.0, 1.25}) {
        SCOPED_TRACE(scale);
        Noise noise(23, 2e-3, 0.1);
        TruthBlocks blocks = {isometryOf(30 * kDegree, noise.axis(), 1.0 * noise.axis()),
                              isometryOf(10 * kDegree, noise.axis(), 0.05 * noise.axis()), scale,
                              0.37};
        // The copy at 30 Hz on its own clock: the ground truth interpolated every 1/30 s.
        bv::PoseTrajectory copy;
        for (double t = truth.front().timestamp; t <= truth.back().timestamp; t += 1.0 / 30.0) {
            Eigen::Matrix4d m;
            ASSERT_TRUE(bv::poseAtTime(truth, t, std::nan(""), m));
            Eigen::Isometry3d pose;
            pose.matrix() = m;
            StampedPose s;
            s.pose = pose3fOf(noise(world1FromDevice1Of(blocks, pose)));
            s.timestamp = t + blocks.time1FromTime0;
            copy.push_back(s);
        }

        bv::TrajectoryAlignmentOptions options = evaluatorSearchOptions();
        options.minOverlap = 1.5;
        options.optimizeDeviceRotation = options.optimizeDeviceTranslation = true;
        options.optimizeTimeOffset = true;
        options.optimizeScale = scale != 1.0;
        bv::TrajectoryAlignmentResult result;
        ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(truth, copy, options, result));

        const Eigen::Isometry3d w = isometryOf(result.world1FromWorld0);
        const Eigen::Isometry3d d = isometryOf(result.device0FromDevice1);
        const double worldAngle =
            Eigen::AngleAxisd(w.linear().transpose() * blocks.world1FromWorld0.linear()).angle();
        const double deviceAngle =
            Eigen::AngleAxisd(d.linear().transpose() * blocks.device0FromDevice1.linear()).angle();
        const double worldShift = (w.translation() - blocks.world1FromWorld0.translation()).norm();
        const double deviceShift =
            (d.translation() - blocks.device0FromDevice1.translation()).norm();
        const double clock = std::abs(result.time1FromTime0 - blocks.time1FromTime0);
        // Where the middle of the trajectory lands in world 1: the world translation alone also
        // carries the scale's error times the distance of the trajectory from the origin.
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        for (const StampedPose& s : truth)
            centroid += isometryOf(s.pose).translation();
        centroid /= double(truth.size());
        const double landing =
            (result.scaleWorld1FromWorld0 * (w.linear() * centroid) + w.translation() -
             (scale * (blocks.world1FromWorld0.linear() * centroid) +
              blocks.world1FromWorld0.translation()))
                .norm();
        const double scaleError = std::abs(result.scaleWorld1FromWorld0 / scale - 1.0);
        // 2 mm / 0.1° of noise on 30 Hz samples of a rotation-dominated motion: world and device
        // rotations are told apart only by the few axes the stretch turns about, and their errors
        // (some 0.03 to 0.09° on these stretches and seeds) compensate each other.
        EXPECT_LT(clock, 1e-3);
        EXPECT_LT(scaleError, 0.005);
        EXPECT_LT(worldAngle, 0.15 * kDegree);
        EXPECT_LT(deviceAngle, 0.15 * kDegree);
        EXPECT_LT(deviceShift, 3e-3);
        EXPECT_LT(landing, 3e-3);
        EXPECT_LT(worldShift, 3e-3 + scaleError * scale * centroid.norm());
        std::printf("%s, scale %.2f: clock %.3f ms, world %.4f deg %.3f mm (trajectory lands "
                    "%.3f mm off), device %.4f deg %.3f mm, scale %.5f (%.3f %%), search shift "
                    "%.3f s\n",
                    GetParam(), scale, 1e3 * clock, worldAngle / kDegree, 1e3 * worldShift,
                    1e3 * landing, deviceAngle / kDegree, 1e3 * deviceShift,
                    result.scaleWorld1FromWorld0, 100.0 * scaleError, result.startTime1From0);
    }
}

TEST_P(TumAlignmentFigures, GroundTruthEvaluationOfAShiftedNoisedCopy)
{
    bv::PoseTrajectory truth;
    std::string error;
    if (!readGroundTruth(GetParam(), truth, error))
        GTEST_SKIP() << "no ground truth: " << error;

    // The copy as a tracker would report it: moved by a world transform, its clock 0.2 s ahead,
    // 2 mm (RMS) of noise on its positions.
    Noise noise(31, 2e-3, 0.0);
    const Eigen::Isometry3d world =
        isometryOf(30 * kDegree, noise.axis(), Eigen::Vector3d(1.0, 0.5, -0.25));
    bv::RecordedTrajectoryPoses tracker;
    tracker.sensorKind = 0;
    for (const StampedPose& s : truth) {
        StampedPose moved;
        moved.timestamp = s.timestamp + 0.2;
        moved.pose = pose3fOf(world * noise(isometryOf(s.pose)));
        tracker.raw.push_back(moved);
        tracker.rawHighAccuracy.push_back(true);
    }
    evaluation_test::FakeReference reference;
    reference.referencePoses = truth;
    reference.referenceSettings.deviceIsIdentity = true;
    reference.referenceSettings.minOverlap = 1.5;
    bv::TrajectoryEvaluatorOptions options;
    options.evaluateFrameQuality = true;
    options.trajectoryName = "tracked";
    bv::TrajectoryEvaluator evaluator(options);
    ASSERT_TRUE(evaluator.evaluate(reference, tracker, {0}));
    const bv::TrajectoryAlignmentResult& a = evaluator.rawResults()->alignment;
    EXPECT_NEAR(a.time1FromTime0, 0.2, 1e-3);

    // Horn's ATE over the pairs the result compares: each tracker sample with the ground truth
    // at its time less the solved offset.
    std::vector<Eigen::Vector3d> from, to;
    for (const StampedPose& s : tracker.raw) {
        Eigen::Matrix4d m;
        if (!bv::poseAtTime(truth, s.timestamp - a.time1FromTime0, 0.5, m))
            continue;
        from.push_back(m.topRightCorner<3, 1>());
        to.push_back(isometryOf(s.pose).translation());
    }
    ASSERT_EQ(from.size(), a.translationErrors.size());
    const double horn = hornAte(from, to);
    EXPECT_NEAR(a.rmseTranslationError, horn, 1e-4);

    const std::string text = evaluator.toJson().dumpIndented();
    std::string parseError;
    const kvjson::Json back = kvjson::Json::parse(text, parseError);
    ASSERT_EQ(parseError, "");
    EXPECT_TRUE(sameValues(back, evaluator.toJson())) << text;
    EXPECT_EQ(back["rawTrajectoryMetrics"]["trajectoryAlignmentMetrics"]["time1FromTime0"]
                  .numberValue(),
              a.time1FromTime0);
    std::printf("%s evaluation: clock %.4f ms off, RMSE %.4f mm, Horn ATE %.4f mm over %zu "
                "pairs, jitter median %.4f mm\n",
                GetParam(), 1e3 * std::abs(a.time1FromTime0 - 0.2), 1e3 * a.rmseTranslationError,
                1e3 * horn, from.size(), 1e3 * evaluator.rawResults()->jitter.medianNorm);
}

INSTANTIATE_TEST_SUITE_P(Stretches, TumAlignmentFigures, ::testing::ValuesIn(kStretches),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
