/*
 * Tests the fundamental, essential and homography matrices of two views on synthetic scenes, where
 * the true camera motion is known. Pixels come from makeScene; the results are held against
 * OpenCV, against the matrix built from the true poses, and against the epipolar or transfer error
 * of the points themselves. Matrices known only up to scale and sign go through canonical before
 * they are subtracted. The eight-point solver has a stricter test too, which compares its bytes
 * with a plain full-SVD solution.
 */
#include "two_view_scene.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/geometry/TwoViewMatrices.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace twoview;

// Translates a point set to its centroid and scales it to a mean distance of √2; returns T with
// normalised = T·(x, y, 1).
Eigen::Matrix3d normalising(const bv::EightPoints& points, bv::EightPoints& normalised)
{
    // The points must not all coincide: the mean distance would be 0 and the scale infinite.
    Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
    for (const auto& p : points)
        centroid += p;
    centroid /= points.size();
    double meanDistance = 0;
    for (const auto& p : points)
        meanDistance += (p - centroid).norm();
    meanDistance /= points.size();
    const double scale = std::sqrt(2.0) / meanDistance;
    for (size_t i = 0; i < points.size(); ++i)
        normalised[i] = (points[i] - centroid) * scale;
    Eigen::Matrix3d t;
    // The last column carries the centroid already scaled, since x' = scale·(x − cx) = scale·x −
    // scale·cx.
    t << scale, 0, -scale * centroid.x(), 0, scale, -scale * centroid.y(), 0, 0, 1;
    return t;
}

Eigen::Matrix3d eightPointInPixels(const bv::EightPoints& first, const bv::EightPoints& second)
{
    bv::EightPoints n1, n2;
    const Eigen::Matrix3d t1 = normalising(first, n1);
    const Eigen::Matrix3d t2 = normalising(second, n2);
    Eigen::Matrix3d f;
    bv::fundamentalFromEightPoints(n1, n2, f);
    // The solver satisfies n2ᵀ·F·n1 = 0 with n1 = T1·x1 and n2 = T2·x2, so the pixel matrix is
    // T2ᵀ·F·T1. The transpose belongs to the second image; exchanging the two transforms would
    // break the constraint.
    return t2.transpose() * f * t1;
}

// Distance in pixels of the second point from the epipolar line of the first.
double epipolarDistance(const Eigen::Matrix3d& f, const Eigen::Vector2d& p1, const Eigen::Vector2d& p2)
{
    const Eigen::Vector3d line = bv::applyToHomogeneousPoint(f, p1);
    // For a line (a, b, c) the value a·x + b·y + c is a distance only after division by the length
    // of (a, b). This also removes the unknown scale of F.
    return std::abs(line.dot(Eigen::Vector3d(p2.x(), p2.y(), 1.0))) / line.head<2>().norm();
}

Scene defaultScene(unsigned seed = 7)
{
    // A small turn combined with a mostly sideways move gives a translation well away from zero,
    // which the epipolar constraint needs: without it E and F vanish.
    return makeScene(seed, Pose3d::identity(), Eigen::Vector3d(0.05, -0.1, 0.03),
                     Eigen::Vector3d(0.6, 0.1, -0.2));
}

TEST(FundamentalFromEightPoints, MatchesOpenCvAndFitsTheWholeScene)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        const Scene scene = defaultScene(seed);
        bv::EightPoints first, second;
        std::vector<cv::Point2d> cvFirst, cvSecond;
        for (int i = 0; i < bv::kEightPointCount; ++i) {
            // Spreads the sample over the scene: indices 5, 28, 51 and so on up to 166, all below
            // kScenePoints.
            const int pick = i * 23 + 5;
            first[i] = scene.pixels1[pick];
            second[i] = scene.pixels2[pick];
            cvFirst.push_back(scene.cvPixels1[pick]);
            cvSecond.push_back(scene.cvPixels2[pick]);
        }
        bv::EightPoints n1, n2;
        normalising(first, n1);
        normalising(second, n2);
        Eigen::Matrix3d normalisedF;
        bv::fundamentalFromEightPoints(n1, n2, normalisedF);
        // Singular values come in decreasing order, so sigma[2] is the one that must vanish. The
        // bound is relative to sigma[0] because it is at the level of rounding.
        const Eigen::Vector3d sigma = Eigen::JacobiSVD<Eigen::Matrix3d>(normalisedF).singularValues();
        EXPECT_LT(sigma[2], 1e-15 * sigma[0]) << "rank 2";
        // The solution starts as a unit null vector, and dropping the smallest singular value can
        // only shorten it.
        EXPECT_LE(normalisedF.norm(), 1.0 + 1e-12);

        const Eigen::Matrix3d f = eightPointInPixels(first, second);
        // The matrix comes from eight points but must fit all of them, which holds this tightly
        // because the pixels carry no noise.
        for (int i = 0; i < kScenePoints; ++i)
            ASSERT_LT(epipolarDistance(f, scene.pixels1[i], scene.pixels2[i]), 1e-6) << i;

        // OpenCV solves the same system through the normal equations, so it agrees to its own
        // accuracy; against the matrix of the true poses ours agrees far closer.
        const cv::Mat reference = cv::findFundamentalMat(cvFirst, cvSecond, cv::FM_8POINT);
        // OpenCV returns an empty matrix when it finds no solution; stop here before fromCv reads
        // entries.
        ASSERT_EQ(reference.rows, 3);
        EXPECT_LT((canonical(f) - canonical(fromCv(reference))).norm(), 1e-5) << seed;
        Eigen::Matrix3d truth;
        bv::fundamentalFromPoses(scene.first, scene.second, pinhole(), pinhole(), truth);
        EXPECT_LT((canonical(f) - canonical(truth)).norm(), 1e-9) << seed;

        // Exchanging the images turns x2ᵀ·F·x1 = 0 into x1ᵀ·Fᵀ·x2 = 0, so the result must be the
        // transpose up to scale and sign.
        const Eigen::Matrix3d swapped = eightPointInPixels(second, first);
        EXPECT_LT((canonical(swapped) - canonical(f.transpose())).norm(), 1e-9);
    }
}

// The eight-point matrix by its definition: the last right singular vector of the full SVD of
// the 8×9 system, forced to rank 2 through the SVD of the 3×3 matrix.
Eigen::Matrix3d eightPointByFullSvd(const bv::EightPoints& first, const bv::EightPoints& second)
{
    Eigen::Matrix<double, bv::kEightPointCount, 9> a;
    for (int i = 0; i < bv::kEightPointCount; ++i) {
        const double x1 = first[i].x(), y1 = first[i].y();
        const double x2 = second[i].x(), y2 = second[i].y();
        // One row is x2ᵀ·F·x1 = 0 written out, with the entries of F taken row by row. The order
        // must match the unpacking h[3 * r + c] below, and the bitwise test also depends on it.
        a.row(i) << x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0;
    }
    // The full V is needed: a thin one has only eight columns, while the null vector of the 8×9
    // system is the ninth.
    const Eigen::JacobiSVD<Eigen::Matrix<double, bv::kEightPointCount, 9>> systemSvd(
        a, Eigen::ComputeFullV);
    const Eigen::Matrix<double, 9, 1> h = systemSvd.matrixV().col(8);
    Eigen::Matrix3d f0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            f0(r, c) = h[3 * r + c];
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(f0, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Vector3d sigma = svd.singularValues();
    // Removing the smallest singular value gives the closest rank-2 matrix in the Frobenius norm.
    sigma[2] = 0.0;
    return svd.matrixU() * sigma.asDiagonal() * svd.matrixV().transpose();
}

TEST(FundamentalFromEightPoints, BitForBitTheFullSvdsMatrix)
{
    std::mt19937 rng(85);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1e-3);
    struct Case {
        std::string name;
        bv::EightPoints first, second;
    };
    std::vector<Case> cases;
    // Calls the generator once per index and stores the points, so that both solvers later see
    // identical input even when the generator draws random numbers.
    const auto add = [&](const std::string& name, auto&& point) {
        Case c{name, {}, {}};
        for (int i = 0; i < bv::kEightPointCount; ++i) {
            const std::pair<Eigen::Vector2d, Eigen::Vector2d> p = point(i);
            c.first[i] = p.first;
            c.second[i] = p.second;
        }
        cases.push_back(c);
    };
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const Scene scene = defaultScene(seed);
        bv::EightPoints p1, p2, n1, n2;
        for (int i = 0; i < bv::kEightPointCount; ++i) {
            // The remainder matters for the last seeds: i = 7 with seed 40 gives 201, which wraps
            // to point 1.
            p1[i] = scene.pixels1[(i * 23 + seed) % kScenePoints];
            p2[i] = scene.pixels2[(i * 23 + seed) % kScenePoints];
        }
        normalising(p1, n1);
        normalising(p2, n2);
        add("scene " + std::to_string(seed), [&](int i) { return std::make_pair(n1[i], n2[i]); });
        add("noisy scene " + std::to_string(seed), [&](int i) {
            // The explicit Vector2d evaluates the sum at once; the pair would otherwise hold an
            // expression referring to the temporary noise vector.
            return std::make_pair(Eigen::Vector2d(n1[i] + Eigen::Vector2d(noise(rng), noise(rng))),
                                  Eigen::Vector2d(n2[i] + Eigen::Vector2d(noise(rng), noise(rng))));
        });
        // Raw pixels, not normalised, give columns of very different size, from products of
        // coordinates down to the ones.
        add("pixels " + std::to_string(seed), [&](int i) { return std::make_pair(p1[i], p2[i]); });
    }
    for (int k = 0; k < 200; ++k) {
        // The magnitudes run through 1e-4 to 1e4, one power of ten per step of k, and then repeat.
        const double magnitude = std::pow(10.0, double(k % 9) - 4.0);
        add("random " + std::to_string(k), [&](int) {
            // Evaluated here: a product left as an expression would refer to a temporary that
            // is gone once the pair is returned.
            const Eigen::Vector2d a = Eigen::Vector2d(unit(rng), unit(rng)) * magnitude;
            const Eigen::Vector2d b = Eigen::Vector2d(unit(rng), unit(rng)) * magnitude;
            return std::make_pair(a, b);
        });
    }
    // Degenerate samples: the system has a null space of more than one dimension, or zero rows
    // but for the ones.
    add("collinear", [&](int i) {
        // The first points lie on y = 2x − 0.3 and the second on y = 0.6 − 2x.
        return std::make_pair(Eigen::Vector2d(0.1 * i, 0.2 * i - 0.3),
                              Eigen::Vector2d(0.3 - 0.05 * i, 0.1 * i));
    });
    add("four points twice", [&](int i) {
        // Indices i and i + 4 give the same pair, so at most four rows differ and the null space
        // has at least five dimensions.
        return std::make_pair(Eigen::Vector2d(0.3 * (i % 4), 0.7 - 0.2 * (i % 4) * (i % 4)),
                              Eigen::Vector2d(-0.1 * (i % 4), 0.25 * (i % 2)));
    });
    add("one point", [&](int) {
        // Eight equal rows have rank one, leaving an eight-dimensional null space.
        return std::make_pair(Eigen::Vector2d(0.25, -0.5), Eigen::Vector2d(0.125, 0.75));
    });
    add("origin", [&](int) { return std::make_pair(Eigen::Vector2d(0, 0), Eigen::Vector2d(0, 0)); });
    // When x2 = A·x1, any skew matrix S gives a solution S·A, because x2ᵀ·S·x2 = 0. The null space
    // therefore has at least three dimensions.
    add("an affine map's points", [&](int) {
        const Eigen::Vector2d x(unit(rng), unit(rng));
        return std::make_pair(x, Eigen::Vector2d(1.1 * x.x() + 0.2 * x.y() + 0.05,
                                                 -0.1 * x.x() + 0.9 * x.y() - 0.02));
    });
    for (const Case& c : cases) {
        Eigen::Matrix3d f;
        bv::fundamentalFromEightPoints(c.first, c.second, f);
        const Eigen::Matrix3d want = eightPointByFullSvd(c.first, c.second);
        ASSERT_TRUE(want.allFinite()) << c.name;
        // Comparing bytes pins down the very null vector chosen in the degenerate cases, where
        // many others would solve the system equally well. It also tells 0.0 from -0.0.
        ASSERT_EQ(std::memcmp(f.data(), want.data(), sizeof(double) * 9), 0)
            << c.name << "\n" << f << "\nwant\n" << want;
    }

    // A non-finite coordinate gives NaNs throughout.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
        bv::EightPoints first = cases[0].first;
        first[3].y() = bad;
        // Starts from zeros so that the NaNs found afterwards must have been written by the call.
        Eigen::Matrix3d f = Eigen::Matrix3d::Zero();
        bv::fundamentalFromEightPoints(first, cases[0].second, f);
        EXPECT_TRUE(f.array().isNaN().all()) << f;
    }
}

TEST(EssentialFromPoses, MatchesOpenCvFromExactCorrespondences)
{
    const Scene scene = defaultScene();
    Eigen::Matrix3d essential;
    bv::essentialFromPoses(scene.first, scene.second, essential);
    cv::Mat mask;
    // The threshold of 1e-3 pixels suits exact correspondences; K is passed because the points are
    // in pixels.
    const cv::Mat reference = cv::findEssentialMat(scene.cvPixels1, scene.cvPixels2,
                                                   toCv(cameraK()), cv::RANSAC, 0.999, 1e-3, mask);
    ASSERT_EQ(reference.rows, 3);
    EXPECT_LT((canonical(essential) - canonical(fromCv(reference))).norm(), 1e-6);

    const Eigen::Matrix3d k = cameraK();
    for (int i = 0; i < kScenePoints; ++i) {
        // K⁻¹ turns a pixel into a viewing ray with z = 1, the coordinates in which the essential
        // matrix holds: x2ᵀ·E·x1 = 0.
        const Eigen::Vector3d x1 = k.inverse() * scene.pixels1[i].homogeneous();
        const Eigen::Vector3d x2 = k.inverse() * scene.pixels2[i].homogeneous();
        ASSERT_NEAR(x2.dot(essential * x1), 0.0, 1e-12);
    }
}

TEST(FundamentalFromPoses, AgreesWithTheEightPointMatrixAndConvertsBackToE)
{
    const Scene scene = defaultScene();
    Eigen::Matrix3d f;
    bv::fundamentalFromPoses(scene.first, scene.second, pinhole(), pinhole(), f);
    for (int i = 0; i < kScenePoints; ++i)
        ASSERT_LT(epipolarDistance(f, scene.pixels1[i], scene.pixels2[i]), 1e-9);

    Eigen::Matrix3d e, fromF;
    bv::essentialFromPoses(scene.first, scene.second, e);
    bv::essentialFromFundamental(pinhole(), pinhole(), f, fromF);
    // Compared without canonical on purpose: converting F back must return E with its scale and
    // sign intact.
    EXPECT_LT((fromF - e).norm(), 1e-12 * e.norm()) << "the same scale: F is not normalised";
}

TEST(EssentialFromPoses, Tables)
{
    // Only the second camera pose of each scene is used, as a ready supply of general poses; b is
    // placed relative to a.
    const Pose3d a = makeScene(3, Pose3d::identity(), {0.2, 0.1, -0.3}, {1, 2, 3}).second;
    const Pose3d b = makeScene(4, a, {-0.1, 0.3, 0.2}, {0.5, -1, 0.25}).second;
    Eigen::Matrix3d e;
    // The essential matrix is linear in the relative translation, which is zero between a pose and
    // itself.
    bv::essentialFromPoses(a, a, e);
    EXPECT_LT(e.norm(), 1e-12) << "no translation, no epipolar geometry";

    Eigen::Matrix3d plain, swapped;
    bv::essentialFromPoses(b, a, plain);
    bv::essentialFromPosesSwapped(a, b, swapped);
    // The swapped form must equal the plain one with its arguments exchanged, to the last bit.
    EXPECT_EQ(plain, swapped);
    bv::essentialFromPoses(a, b, plain);
    EXPECT_GT((plain - swapped).norm(), 1e-3) << "the order of the poses matters";
}

TEST(FundamentalFromPoses, SidewaysTranslationGivesHorizontalEpipolarLines)
{
    const Pose3d first = Pose3d::identity();
    // Moving along the x axis without turning puts the epipoles at infinity in that direction, so
    // a point keeps its row.
    const Pose3d second = poseFrom(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0));
    Eigen::Matrix3d f;
    bv::fundamentalFromPoses(first, second, pinhole(), pinhole(), f);
    for (const Eigen::Vector2d& p : {Eigen::Vector2d(10, 20), Eigen::Vector2d(320, 240),
                                    Eigen::Vector2d(600, 470)}) {
        const Eigen::Vector3d line = bv::applyToHomogeneousPoint(f, p);
        // The bound scales with the line's length because F has no fixed scale.
        EXPECT_NEAR(line.x(), 0.0, 1e-12 * line.norm());
        // With a = 0 the line b·y + c = 0 lies at y = -c/b, which must be the row of the point.
        EXPECT_NEAR(-line.z() / line.y(), p.y(), 1e-9) << "on the same row";
    }
}

TEST(HomographyFromCorrespondences, FourPlanePointsGiveOpenCvsHomography)
{
    const Scene scene = defaultScene();
    // A plane n·X = d in camera 1 induces H = K·(R + t·nᵀ/d)·K⁻¹.
    const Eigen::Vector3d normal = Eigen::Vector3d(0.1, -0.2, 1.0).normalized();
    const double distance = 4.0;
    const Eigen::Matrix3d truth = cameraK() *
                                  (scene.rotation + scene.translation * normal.transpose() / distance) *
                                  cameraK().inverse();
    std::vector<Eigen::Vector2d> first, second;
    std::vector<cv::Point2d> cvFirst, cvSecond;
    // Four points near the image corners, no three on one line, fix the eight degrees of freedom
    // of a homography exactly.
    for (const Eigen::Vector2d& p : {Eigen::Vector2d(50, 60), Eigen::Vector2d(590, 40),
                                    Eigen::Vector2d(600, 430), Eigen::Vector2d(70, 400)}) {
        first.push_back(p);
        second.push_back(bv::transferByHomography(truth, p));
        cvFirst.emplace_back(p.x(), p.y());
        cvSecond.emplace_back(second.back().x(), second.back().y());
    }
    Eigen::Matrix3d h;
    bv::homographyFromCorrespondences(first, second, h);
    EXPECT_NEAR(h.norm(), 1.0, 1e-12);
    // Method 0 is the plain least-squares fit over all points, without outlier rejection.
    const cv::Mat reference = cv::findHomography(cvFirst, cvSecond, 0);
    ASSERT_EQ(reference.rows, 3);
    EXPECT_LT((canonical(h) - canonical(fromCv(reference))).norm(), 1e-6);
    EXPECT_LT((canonical(h) - canonical(truth)).norm(), 1e-8);
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_LT((bv::transferByHomography(h, first[i]) - second[i]).norm(), 1e-6);
}

TEST(HomographyFromCorrespondences, ShortSecondListIsAnIndexError)
{
    // The second list is one short, so index 4 exists only in the first.
    const std::vector<Eigen::Vector2d> first(5, Eigen::Vector2d(1, 2));
    const std::vector<Eigen::Vector2d> second(4, Eigen::Vector2d(1, 2));
    Eigen::Matrix3d h;
    try {
        bv::homographyFromCorrespondences(first, second, h);
        // Reached only if nothing was thrown; without it a silent return would pass.
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& error) {
        // The message text is part of what is checked, so changing the wording of the exception
        // breaks this test.
        EXPECT_EQ(std::string(error.what()), "invalid vector<T> subscript");
    }
    // Fewer than four points (none at all included) still give a unit null vector.
    for (size_t n : {0u, 1u, 3u}) {
        const std::vector<Eigen::Vector2d> few(n, Eigen::Vector2d(3, 4));
        // The same point repeated, or no point, leaves many null vectors; only the unit length is
        // checked, not which one is chosen.
        bv::homographyFromCorrespondences(few, few, h);
        EXPECT_NEAR(h.norm(), 1.0, 1e-12) << n;
    }
}

TEST(TransferByHomography, DividesByTheThirdRow)
{
    Eigen::Matrix3d h;
    h << 2, 0, 1, 0, 3, -1, 0, 0, 2;
    // H·(1, 1, 1) = (3, 2, 2), and dividing by the third entry gives (1.5, 1).
    const Eigen::Vector2d p = bv::transferByHomography(h, Eigen::Vector2d(1, 1));
    EXPECT_DOUBLE_EQ(p.x(), 1.5);
    EXPECT_DOUBLE_EQ(p.y(), 1.0);
    // The origin now maps to (1, -1, 0); the division by zero gives an infinite x instead of an
    // error.
    h(2, 2) = 0;
    EXPECT_TRUE(std::isinf(bv::transferByHomography(h, Eigen::Vector2d(0, 0)).x()));
    // The undivided product stays finite: (2 + 1, 3 − 1, 0) = (3, 2, 0).
    const Eigen::Vector3d raw = bv::applyToHomogeneousPoint(h, Eigen::Vector2d(1, 1));
    EXPECT_EQ(raw, Eigen::Vector3d(3, 2, 0));
}

} // namespace
