/*
 * Tests the splitting of essential matrices and plane homographies into candidate camera motions.
 * Scenes with a known rotation and translation supply the input matrices; the candidates are then
 * compared with that truth and with OpenCV's own decompositions. Translations are compared as unit
 * directions, because neither matrix fixes the length of the baseline. Further cases cover the
 * sign freedom of the singular value decomposition, the fixed order of the homography hypotheses
 * and the inputs that must be refused.
 */
#include "two_view_scene.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/geometry/MotionHypotheses.h"
#include "slam/geometry/TwoViewMatrices.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

namespace {

using namespace twoview;

constexpr double kClose = 1e-9;

bool isRotation(const Eigen::Matrix3d& r)
{
    return (r * r.transpose() - Eigen::Matrix3d::Identity()).norm() < 1e-12 &&
           std::abs(r.determinant() - 1.0) < 1e-12;
}

TEST(DecomposeEssential, ContainsTheTrueMotionAndOpenCvPicksIt)
{
    const Scene scene = makeScene(11, Pose3d::identity(), Eigen::Vector3d(0.1, -0.05, 0.2),
                                  Eigen::Vector3d(-0.5, 0.2, 0.1));
    Eigen::Matrix3d e;
    bv::essentialFromPoses(scene.first, scene.second, e);
    Eigen::Vector3d t1, t2;
    Eigen::Matrix3d r1, r2;
    bv::decomposeEssential(e, t1, r1, t2, r2);

    const Eigen::Vector3d direction = scene.translation.normalized();
    // An essential matrix allows two rotations, each with two opposite translation directions, so
    // the truth may sit in either slot.
    EXPECT_TRUE((r1 - scene.rotation).norm() < kClose || (r2 - scene.rotation).norm() < kClose);
    EXPECT_EQ(t2, -t1);
    // The absolute value accepts both directions, since the sign of the translation cannot be read
    // from the matrix alone.
    EXPECT_NEAR(std::abs(t1.dot(direction)), 1.0, kClose);

    cv::Mat cvR, cvT;
    // OpenCV settles the ambiguity by triangulating the matches and keeping the motion that puts
    // the most points in front of both cameras. For exact data every scene point must count.
    const int inFront = cv::recoverPose(toCv(e), scene.cvPixels1, scene.cvPixels2, toCv(cameraK()),
                                        cvR, cvT);
    EXPECT_EQ(inFront, kScenePoints);
    const Eigen::Matrix3d chosenR = fromCv(cvR);
    const Eigen::Vector3d chosenT(cvT.at<double>(0), cvT.at<double>(1), cvT.at<double>(2));
    EXPECT_LT((chosenR - scene.rotation).norm(), 1e-8);
    EXPECT_LT((chosenT - direction).norm(), 1e-8);
    // Rotation and translation are looked up separately, because the four candidate motions are
    // all pairings of r1, r2 with t1, t2.
    const bool amongOurs = ((chosenR - r1).norm() < 1e-8 || (chosenR - r2).norm() < 1e-8) &&
                           ((chosenT - t1).norm() < 1e-8 || (chosenT - t2).norm() < 1e-8);
    EXPECT_TRUE(amongOurs);
}

TEST(DecomposeEssential, BothRotationsAreProperWhateverTheSignOfTheDecomposition)
{
    int flipped = 0, kept = 0;
    for (unsigned seed = 0; seed < 40; ++seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> angle(-0.5, 0.5), shift(-1.0, 1.0);
        const Scene scene = makeScene(seed, Pose3d::identity(),
                                      {angle(random), angle(random), angle(random)},
                                      {shift(random), shift(random), shift(random)});
        Eigen::Matrix3d e;
        bv::essentialFromPoses(scene.first, scene.second, e);
        // E is only defined up to sign, so −E must lead to the same rotations.
        for (const double sign : {1.0, -1.0}) {
            const Eigen::Matrix3d signedE = sign * e;
            // Used only to classify the case. E has rank two, which leaves the signs of the third
            // singular vectors free, so det(U)·det(V) may be +1 or −1. A product U·W·Vᵀ with
            // det(W) = 1 would be a reflection in the second case.
            const Eigen::JacobiSVD<Eigen::Matrix3d> svd(signedE,
                                                        Eigen::ComputeFullU | Eigen::ComputeFullV);
            (svd.matrixU().determinant() * svd.matrixV().determinant() < 0 ? flipped : kept)++;
            Eigen::Vector3d t1, t2;
            Eigen::Matrix3d r1, r2;
            bv::decomposeEssential(signedE, t1, r1, t2, r2);
            EXPECT_TRUE(isRotation(r1)) << seed;
            EXPECT_TRUE(isRotation(r2)) << seed;
            EXPECT_NEAR(t1.norm(), 1.0, 1e-12);
            EXPECT_TRUE((r1 - scene.rotation).norm() < 1e-8 || (r2 - scene.rotation).norm() < 1e-8)
                << seed;
        }
    }
    EXPECT_GT(flipped, 0) << "the table must meet det(U)·det(Vᵀ) = −1";
    EXPECT_GT(kept, 0);
}

// A homography H = K·(R + t·nᵀ/d)·K⁻¹ of a plane n·X = d seen by two cameras.
struct PlaneCase {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    Eigen::Matrix3d homography;
};

PlaneCase planeCase()
{
    const Scene scene = makeScene(5, Pose3d::identity(), Eigen::Vector3d(0.05, 0.2, -0.1),
                                  Eigen::Vector3d(0.7, -0.1, 0.3));
    // The normal must have unit length for 5.0 to be the plane's distance.
    const Eigen::Vector3d normal = Eigen::Vector3d(0.2, -0.1, 1.0).normalized();
    const double distance = 5.0;
    PlaneCase c{scene.rotation, scene.translation, Eigen::Matrix3d()};
    // Only the ratio t/d enters, here about 0.768 / 5 = 0.154, so the length of the translation
    // cannot be recovered from H.
    c.homography = cameraK() * (c.rotation + c.translation * normal.transpose() / distance) *
                   cameraK().inverse();
    return c;
}

// Zero, including −0.0, counts as positive.
int signOf(double value)
{
    return value < 0 ? -1 : 1;
}

TEST(DecomposeHomography, EightHypothesesInTheFixedOrderContainTheTruthAndOpenCvs)
{
    const PlaneCase plane = planeCase();
    bv::MotionHypothesis out[bv::kHomographyHypothesisCount];
    ASSERT_TRUE(bv::decomposeHomography(pinhole(), pinhole(), plane.homography, out));

    const Eigen::Vector3d direction = plane.translation.normalized();
    int truthFound = 0;
    for (const auto& h : out) {
        EXPECT_TRUE(isRotation(h.rotation));
        EXPECT_NEAR(h.translation.norm(), 1.0, 1e-12);
        if ((h.rotation - plane.rotation).norm() < 1e-8 && (h.translation - direction).norm() < 1e-8)
            ++truthFound;
    }
    // Exactly one match: the true motion must be present and must not be repeated among the
    // hypotheses.
    EXPECT_EQ(truthFound, 1);

    // The order: in the frame of the decomposition, translation signs (x₁, x₃) and the sine of
    // the rotation about y follow (+,+,+), (+,−,−), (−,+,−), (−,−,+), first for d′ = +d₂ then −d₂.
    const Eigen::Matrix3d a = cameraK().inverse() * plane.homography * cameraK();
    // The expected signs are relative to the columns of U and V, and a decomposition may negate
    // such a pair. Doing so to the first pair flips x₁ and the sine, turning pattern (+,+,+) into
    // (−,+,−), so this check relies on the same column signs as the tested code.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d u = svd.matrixU(), v = svd.matrixV();
    const double s = u.determinant() * v.determinant();
    const int patterns[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    for (int i = 0; i < bv::kHomographyHypothesisCount; ++i) {
        const Eigen::Vector3d tp = u.transpose() * out[i].translation;
        // The factor s makes this a proper rotation even if U or V is a reflection, as the
        // determinant becomes s³·s = 1.
        const Eigen::Matrix3d rp = s * u.transpose() * out[i].rotation * v;
        const int* p = patterns[i % 4];
        const bool plus = i < 4;
        EXPECT_EQ(signOf(tp.x()), p[0]) << i;
        // The z sign is reversed in the first half: for the second pattern, p[1] = −1 gives +1 at
        // i = 1 and −1 at i = 5.
        EXPECT_EQ(signOf(tp.z()), plus ? -p[1] : p[1]) << i;
        EXPECT_EQ(signOf(rp(2, 0)), p[2]) << i;
        // The middle entry tells the halves apart: +1 for a rotation about y in hypotheses 0 to 3,
        // −1 in 4 to 7.
        EXPECT_NEAR(rp(1, 1), plus ? 1.0 : -1.0, 1e-12) << i;
    }

    std::vector<cv::Mat> rotations, translations, normals;
    const int solutions = cv::decomposeHomographyMat(toCv(plane.homography), toCv(cameraK()),
                                                     rotations, translations, normals);
    ASSERT_GT(solutions, 0);
    for (int k = 0; k < solutions; ++k) {
        const Eigen::Matrix3d r = fromCv(rotations[k]);
        const cv::Mat& t = translations[k];
        // OpenCV returns the translation divided by the plane distance, so it is brought to unit
        // length before comparing.
        const Eigen::Vector3d td =
            Eigen::Vector3d(t.at<double>(0), t.at<double>(1), t.at<double>(2)).normalized();
        bool matched = false;
        for (const auto& h : out)
            matched = matched || ((h.rotation - r).norm() < 1e-8 && (h.translation - td).norm() < 1e-8);
        EXPECT_TRUE(matched) << "OpenCV solution " << k;
    }
}

// Unit camera matrices make A equal to H, so the singular values are set exactly.
KV::Intrinsics unitCamera()
{
    return KV::Intrinsics(2, 2, 1.0f, 1.0f, 0.0f, 0.0f, 0, 0, 0, 0, 0);
}

TEST(DecomposeHomography, DegenerateSingularValueRatiosAreRefused)
{
    struct Case {
        const char* name;
        Eigen::Vector3d singularValues;
        bool accepted;
    };
    // Two equal singular values leave the motion undetermined, so neighbouring ratios must reach
    // 1.00001, with the limit itself accepted. A smallest value of zero is valid and must not fail
    // through a division.
    const Case cases[] = {
        {"identity", {1.0, 1.0, 1.0}, false},
        {"ratio d1/d2 exactly 1.00001", {1.00001, 1.0, 0.5}, true},
        {"ratio d1/d2 just below", {1.0000099, 1.0, 0.5}, false},
        {"ratio d2/d3 exactly 1.00001", {2.0, 1.00001, 1.0}, true},
        {"ratio d2/d3 just below", {2.0, 1.0000099, 1.0}, false},
        {"plane through the centre", {2.0, 1.0, 0.0}, true},
    };
    for (const Case& c : cases) {
        // A diagonal matrix with non-negative, descending entries has those entries as its
        // singular values.
        const Eigen::Matrix3d h = c.singularValues.asDiagonal();
        bv::MotionHypothesis out[bv::kHomographyHypothesisCount];
        // A recognisable value that a refused call must leave in place.
        out[0].translation = Eigen::Vector3d(7, 7, 7);
        EXPECT_EQ(bv::decomposeHomography(unitCamera(), unitCamera(), h, out), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(out[0].translation, Eigen::Vector3d(7, 7, 7)) << "untouched: " << c.name;
        }
    }

    // A pure rotation: H = K·R·K⁻¹ has three equal singular values.
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1.0, -0.4).normalized()).toRotationMatrix();
    bv::MotionHypothesis out[bv::kHomographyHypothesisCount];
    EXPECT_FALSE(
        bv::decomposeHomography(pinhole(), pinhole(), cameraK() * r * cameraK().inverse(), out));
    // A single NaN entry must lead to refusal, not to hypotheses filled with NaN.
    Eigen::Matrix3d nan = Eigen::Matrix3d::Identity();
    nan(0, 1) = std::nan("");
    EXPECT_FALSE(bv::decomposeHomography(pinhole(), pinhole(), nan, out));
}

} // namespace
