// The extractors on recorded frames: keypoints of frames i and i + 3 of the TUM freiburg1_rpy
// excerpt are matched by mutual nearest Hamming distance and each match is checked against the
// ground-truth poses and the depth of frame i (reprojection within 3 pixels). The share of correct
// matches is printed beside OpenCV ORB's with the same budget, factor and levels, for the front
// end's keypoint extractor and for the ORB extractor with either keypoint selection.

#include "TumFrames.h"

#include "features/extractor/KeypointExtractor.h"
#include "features/orb/OrbFeatureExtractor.h"
#include "frames/camera/CameraModel.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

constexpr int kBudget = 1000;
constexpr float kFactor = 1.2f;
constexpr int kLevels = 8;
constexpr int kFrameGap = 3;
// Pairs start every kPairStep frames: 40 pairs over the excerpt, some 16,000 checked matches an
// extractor, so that shares a point apart are told apart.
constexpr size_t kPairStep = 6;
constexpr double kTolerancePixels = 3.0;
constexpr double kDepthUnitsPerMetre = 5000.0;

// A camera-to-world pose: rotation (row-major) and translation in metres.
struct Pose {
    std::array<double, 9> r;
    std::array<double, 3> t;
};

struct StampedPose {
    double time;
    std::array<double, 3> t;
    std::array<double, 4> q; // x, y, z, w
};

std::vector<StampedPose> groundTruth()
{
    std::vector<StampedPose> poses;
    std::ifstream in(featuretest::tumDirectory() + "/groundtruth.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        StampedPose p;
        if (f >> p.time >> p.t[0] >> p.t[1] >> p.t[2] >> p.q[0] >> p.q[1] >> p.q[2] >> p.q[3])
            poses.push_back(p);
    }
    return poses;
}

// The pose at a time: translation interpolated linearly, rotation by spherical interpolation.
bool poseAt(const std::vector<StampedPose>& poses, double time, Pose& pose)
{
    for (size_t i = 1; i < poses.size(); ++i) {
        if (poses[i].time < time)
            continue;
        const StampedPose& a = poses[i - 1];
        const StampedPose& b = poses[i];
        if (a.time > time)
            return false;
        const double s = (time - a.time) / (b.time - a.time);
        std::array<double, 4> qb = b.q;
        double dot = a.q[0] * qb[0] + a.q[1] * qb[1] + a.q[2] * qb[2] + a.q[3] * qb[3];
        if (dot < 0) {
            for (double& v : qb)
                v = -v;
            dot = -dot;
        }
        const double angle = std::acos(std::min(1.0, dot));
        double wa = 1 - s, wb = s;
        if (angle > 1e-9) {
            wa = std::sin((1 - s) * angle) / std::sin(angle);
            wb = std::sin(s * angle) / std::sin(angle);
        }
        std::array<double, 4> q;
        double norm = 0;
        for (int k = 0; k < 4; ++k) {
            q[size_t(k)] = wa * a.q[size_t(k)] + wb * qb[size_t(k)];
            norm += q[size_t(k)] * q[size_t(k)];
        }
        norm = std::sqrt(norm);
        const double x = q[0] / norm, y = q[1] / norm, z = q[2] / norm, w = q[3] / norm;
        pose.r = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                  2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                  2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
        for (int k = 0; k < 3; ++k)
            pose.t[size_t(k)] = a.t[size_t(k)] + s * (b.t[size_t(k)] - a.t[size_t(k)]);
        return true;
    }
    return false;
}

// TUM's calibration of the freiburg1 colour camera (k1, k2, p1, p2, k3 = d0 … d4).
KV::Intrinsics tumColourCamera()
{
    return KV::Intrinsics(640, 480, 517.3f, 516.5f, 318.6f, 255.3f, 0.2624f, -0.9531f, 1.1633f,
                          -0.0054f, 0.0026f);
}

struct Features {
    std::vector<cv::Point2f> points;
    std::vector<std::array<uint8_t, 32>> descriptors;
};

std::vector<std::pair<size_t, size_t>> mutualNearest(const Features& a, const Features& b)
{
    const auto distance = [](const std::array<uint8_t, 32>& x, const std::array<uint8_t, 32>& y) {
        int bits = 0;
        for (size_t i = 0; i < 32; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, x.data() + i, 8);
            std::memcpy(&b, y.data() + i, 8);
            bits += int(std::bitset<64>(a ^ b).count());
        }
        return bits;
    };
    const auto nearest = [&](const Features& from, const Features& to, std::vector<size_t>& out) {
        out.assign(from.descriptors.size(), 0);
        for (size_t i = 0; i < from.descriptors.size(); ++i) {
            int best = 1 << 30;
            for (size_t j = 0; j < to.descriptors.size(); ++j) {
                const int d = distance(from.descriptors[i], to.descriptors[j]);
                if (d < best) {
                    best = d;
                    out[i] = j;
                }
            }
        }
    };
    std::vector<size_t> ab, ba;
    nearest(a, b, ab);
    nearest(b, a, ba);
    std::vector<std::pair<size_t, size_t>> matches;
    for (size_t i = 0; i < ab.size(); ++i)
        if (!b.descriptors.empty() && ba[ab[i]] == i)
            matches.push_back({i, ab[i]});
    return matches;
}

// Counts the matches whose point of frame a, lifted by its depth and moved by the ground truth,
// lands within the tolerance of its partner in frame b. Matches without depth are not counted.
void checkMatches(const Features& a, const Features& b, const cv::Mat& depthA, const Pose& poseA,
                  const Pose& poseB, int& checked, int& correct)
{
    const KV::Intrinsics in = tumColourCamera();
    for (const auto& [i, j] : mutualNearest(a, b)) {
        const cv::Point2f p = a.points[i];
        const int u = int(std::lround(p.x)), v = int(std::lround(p.y));
        if (u < 0 || v < 0 || u >= depthA.cols || v >= depthA.rows)
            continue;
        const double z = depthA.at<uint16_t>(v, u) / kDepthUnitsPerMetre;
        if (z <= 0)
            continue;
        float ux, uy;
        Intrinsics::undistortPixel(in, p.x, p.y, ux, uy);
        const double c[3] = {(ux - in.cx) / in.fx * z, (uy - in.cy) / in.fy * z, z};
        double w[3], d[3], cb[3];
        for (int r = 0; r < 3; ++r)
            w[r] = poseA.r[size_t(3 * r)] * c[0] + poseA.r[size_t(3 * r + 1)] * c[1] +
                   poseA.r[size_t(3 * r + 2)] * c[2] + poseA.t[size_t(r)];
        for (int r = 0; r < 3; ++r)
            d[r] = w[r] - poseB.t[size_t(r)];
        for (int r = 0; r < 3; ++r) // the transpose of B's rotation
            cb[r] = poseB.r[size_t(r)] * d[0] + poseB.r[size_t(3 + r)] * d[1] +
                    poseB.r[size_t(6 + r)] * d[2];
        if (cb[2] <= 0)
            continue;
        float px = float(in.fx * cb[0] / cb[2] + in.cx), py = float(in.fy * cb[1] / cb[2] + in.cy);
        Intrinsics::distortPixel(in, px, py, px, py);
        ++checked;
        correct += std::hypot(px - b.points[j].x, py - b.points[j].y) <= kTolerancePixels;
    }
}

// The front end's keypoint extractor with the budget, factor and levels of the comparison.
Features keypointExtractorFeatures(const cv::Mat& grey)
{
    bv::KeypointExtractor::Settings s;
    s.maxFeatures = kBudget;
    s.scaleFactor = kFactor;
    s.levels = kLevels;
    const bv::KeypointExtractor extractor(s, nullptr);
    CameraImage image;
    featuretest::fillFromMat(image, grey);
    std::vector<bv::KeyPoint> keypoints;
    PixelImage descriptors;
    extractor.detectAndDescribe(image, {}, keypoints, descriptors, nullptr, nullptr);
    Features f;
    for (size_t k = 0; k < keypoints.size(); ++k) {
        f.points.push_back({keypoints[k].x, keypoints[k].y});
        std::array<uint8_t, 32> row;
        std::memcpy(row.data(), descriptors.pixels.data() + k * 32, 32);
        f.descriptors.push_back(row);
    }
    return f;
}

// The ORB extractor with the sparse preset's FAST scores and 31-pixel patches and border, its
// keypoints either spread by the quadtree as the preset spreads them (15 a node, depth 5) or
// culled to the best responses of each level as OpenCV's ORB culls them.
Features orbExtractorFeatures(const cv::Mat& grey, bool quadtree)
{
    bv::OrbFeatureExtractor::Parameters p;
    p.nfeatures = kBudget;
    p.scaleFactor = kFactor;
    p.nlevels = kLevels;
    p.scoreType = 1;
    p.useQuadtree = quadtree;
    p.quadtreeCapacity = 15;
    p.quadtreeDepth = 5;
    const bv::OrbFeatureExtractor extractor(p);
    CameraImage image;
    featuretest::fillFromMat(image, grey);
    std::vector<bv::KeyPoint> keypoints;
    CameraImage descriptors;
    extractor.detectAndCompute(image, keypoints, descriptors);
    Features f;
    for (size_t k = 0; k < keypoints.size(); ++k) {
        f.points.push_back({keypoints[k].x, keypoints[k].y});
        std::array<uint8_t, 32> row;
        std::memcpy(row.data(), descriptors.pixels.data() + k * size_t(descriptors.stride), 32);
        f.descriptors.push_back(row);
    }
    return f;
}

Features orbExtractorSpread(const cv::Mat& grey) { return orbExtractorFeatures(grey, true); }
Features orbExtractorCulled(const cv::Mat& grey) { return orbExtractorFeatures(grey, false); }

Features openCvFeatures(const cv::Mat& grey)
{
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(kBudget, kFactor, kLevels);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
    Features f;
    for (int k = 0; k < int(keypoints.size()); ++k) {
        f.points.push_back(keypoints[size_t(k)].pt);
        std::array<uint8_t, 32> row;
        std::memcpy(row.data(), descriptors.ptr<uint8_t>(k), 32);
        f.descriptors.push_back(row);
    }
    return f;
}

// OpenCV's features of a frame, made once for all the cases.
const Features& referenceFeatures(const featuretest::TumFrame& frame, const cv::Mat& grey)
{
    static std::map<std::string, Features> made;
    auto found = made.find(frame.rgbFile);
    if (found == made.end())
        found = made.emplace(frame.rgbFile, openCvFeatures(grey)).first;
    return found->second;
}

struct ExtractorCase {
    const char* name;
    Features (*extract)(const cv::Mat& grey);
    // The least share of OpenCV's correct-match share the extractor keeps.
    double minShareOfReference;
};

class ExtractorOnTum : public ::testing::TestWithParam<ExtractorCase>
{
};

TEST_P(ExtractorOnTum, MatchesAgreeWithGroundTruthAsOftenAsOpenCvOrb)
{
    const ExtractorCase& c = GetParam();
    const std::vector<featuretest::TumFrame> frames = featuretest::tumFrames();
    const std::vector<StampedPose> truth = groundTruth();
    if (frames.size() < size_t(kFrameGap) + 1 || truth.empty())
        GTEST_SKIP() << "no TUM excerpt at " << featuretest::tumDirectory();

    int checked[2] = {0, 0}, correct[2] = {0, 0};
    for (size_t i = 0; i + kFrameGap < frames.size(); i += kPairStep) {
        const featuretest::TumFrame& fa = frames[i];
        const featuretest::TumFrame& fb = frames[i + kFrameGap];
        Pose poseA, poseB;
        if (!poseAt(truth, fa.rgbTime, poseA) || !poseAt(truth, fb.rgbTime, poseB))
            continue;
        const cv::Mat a = featuretest::tumGrey(fa), b = featuretest::tumGrey(fb);
        const cv::Mat depth =
            cv::imread(featuretest::tumDirectory() + "/" + fa.depthFile, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(a.empty() || b.empty() || depth.empty()) << fa.rgbFile;
        ASSERT_EQ(depth.type(), CV_16UC1);
        checkMatches(c.extract(a), c.extract(b), depth, poseA, poseB, checked[0], correct[0]);
        checkMatches(referenceFeatures(fa, a), referenceFeatures(fb, b), depth, poseA, poseB,
                     checked[1], correct[1]);
    }
    ASSERT_GT(checked[0], 500);
    ASSERT_GT(checked[1], 500);
    const double share = double(correct[0]) / checked[0];
    const double reference = double(correct[1]) / checked[1];
    std::printf("%s: correct matches (within %.0f px) %d of %d (%.1f %%), OpenCV ORB %d of %d "
                "(%.1f %%)\n",
                c.name, kTolerancePixels, correct[0], checked[0], 100 * share, correct[1],
                checked[1], 100 * reference);
    EXPECT_GT(share, c.minShareOfReference * reference);
}

// Measured here (40 pairs): OpenCV 57.9 %; the ORB extractor with OpenCV's selection 57.9 %, with
// the quadtree's spread 55.5 %; the front end's extractor 47.5 %. Spreading keeps weaker corners in
// plain regions, which match less often, but the sparse tracker needs them: without the spread its
// trajectory on the same recordings is 13 to 29 % worse.
INSTANTIATE_TEST_SUITE_P(
    Extractors, ExtractorOnTum,
    ::testing::Values(ExtractorCase{"keypoint", keypointExtractorFeatures, 0.75},
                      ExtractorCase{"orb_culled", orbExtractorCulled, 0.98},
                      ExtractorCase{"orb_spread", orbExtractorSpread, 0.9}),
    [](const ::testing::TestParamInfo<ExtractorCase>& info) { return std::string(info.param.name); });

} // namespace
