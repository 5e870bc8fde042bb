// One loop pair verified at 1,000 keypoints a frame: descriptor matching through the newer
// keyframe's stored index, the landmark positions of both frames and the RANSAC alignment
// (verifyLoopCandidates), beside OpenCV's brute-force matcher with the ratio test followed by
// cv::estimateAffine3D on the same descriptors and points. Seven in ten keypoints of the newer
// frame see the older one's scene point through a descriptor a few bits off; the rest are random.
// The index is built outside the timed loop, as a keyframe keeps it.

#include "loop_world_fixture.h"

#include "slam/backend/KeyframeFollowUp.h"
#include "slam/backend/LoopCandidates.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t kKeypoints = 1000;
constexpr double kSharedShare = 0.7;
// Flips are drawn with repetition and a bit hit twice returns to its old value, so a shared pair
// differs in at most 10 of 256 bits. Two random descriptors differ in about 128.
constexpr int kMaxFlips = 10;
// Both benchmarks use this ratio, one through the config and the other in its own test.
constexpr float kRatio = 0.8f;

// Row i of each descriptor matrix, entry i of each point list and keypoint i of the matching frame
// belong together; the OpenCV benchmark relies on this to turn match indices into points.
struct Scene {
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    cv::Mat descriptorsA;
    cv::Mat descriptorsB;
    std::vector<cv::Point3f> pointsA; // keypoint i's landmark in A's coordinates
    std::vector<cv::Point3f> pointsB;
};

Scene& scene()
{
    // Built on the first call and then shared by both benchmarks and all their repeated runs.
    // Callers fetch it before their timed loop, so its construction isn't measured.
    static Scene s = [] {
        Scene out;
        out.config.loopMatchRatio() = kRatio;
        out.world = std::make_unique<bv::slam::World>(out.config);
        std::mt19937 random(5);
        std::uniform_real_distribution<double> coordinate(-2.0, 2.0);
        std::uniform_int_distribution<int> flips(0, kMaxFlips);
        std::uniform_int_distribution<int> bit(0, 255);
        const auto samples =
            keyframe_road_fixture::gridKeypoints(kKeypoints, [](size_t) { return 2.0; });
        // The points of each frame are expressed in its own coordinates, so the motion between
        // these two poses is what the alignment has to find.
        const Pose3d poses[2] = {loopworld::yawPose(0.0, 0.0, 0.0, 0.0),
                                 loopworld::yawPose(0.3, 0.2, 0.0, 0.0)};
        std::shared_ptr<bv::slam::Frame> frames[2];
        for (int f = 0; f < 2; ++f) {
            frames[f] = keyframe_road_fixture::makeFrame(uint64_t(f), double(f), samples, poses[f]);
            out.world->map.insert(frames[f]);
        }
        out.descriptorsA.create(int(kKeypoints), 32, CV_8U);
        out.descriptorsB.create(int(kKeypoints), 32, CV_8U);
        for (size_t i = 0; i < kKeypoints; ++i) {
            bv::slam::Descriptor a;
            for (uint8_t& byte : a)
                byte = uint8_t(random() & 0xFF);
            bv::slam::Descriptor b = a;
            // With a share of 0.7, keypoints 0 to 699 are shared and 700 to 999 are not.
            const bool shared = double(i) < kSharedShare * double(kKeypoints);
            if (shared) {
                for (int k = flips(random); k > 0; --k) {
                    const int which = bit(random);
                    // The bit number splits into byte and position: bit 77 is bit 5 of byte 9.
                    b[size_t(which / 8)] ^= uint8_t(1u << (which % 8));
                }
            } else {
                for (uint8_t& byte : b)
                    byte = uint8_t(random() & 0xFF);
            }
            // Written by index, so the frames must already hold a descriptor for each keypoint.
            frames[0]->detectedKeypoints.descriptors[i] = a;
            frames[1]->detectedKeypoints.descriptors[i] = b;
            std::copy(a.begin(), a.end(), out.descriptorsA.ptr<uint8_t>(int(i)));
            std::copy(b.begin(), b.end(), out.descriptorsB.ptr<uint8_t>(int(i)));
            // Both points are drawn for every keypoint, even where the second goes unused. The
            // braces fix the order of the three draws, which a function's arguments would not.
            const BVVector3<double> scenePoint = {coordinate(random), coordinate(random),
                                                  coordinate(random)};
            const BVVector3<double> other = {coordinate(random), coordinate(random),
                                             coordinate(random)};
            for (int f = 0; f < 2; ++f) {
                // The older frame takes the scene point in any case. The newer one takes it only
                // for a shared keypoint, and otherwise gets an unrelated point that fits no common
                // motion.
                const BVVector3<double> p =
                    poses[f].inversed() * (shared || f == 0 ? scenePoint : other);
                const bv::slam::FeatureRef ref =
                    bv::slam::pointLandmarkForKeypoint(*out.world, frames[f], uint32_t(i));
                // The landmark gets the same position as the point list, so both benchmarks align
                // the same geometry.
                frames[f]->pointFeature(ref)->assignPosition({p.x, p.y, p.z});
                (f == 0 ? out.pointsA : out.pointsB)
                    .emplace_back(float(p.x), float(p.y), float(p.z));
            }
        }
        // This comes after the loop because the descriptors are only written there; an index built
        // earlier would describe other contents. Only the newer frame gets one, since the matching
        // looks up the older frame's descriptors in it.
        frames[1]->detectedKeypoints.buildDescriptorIndex(out.config.lshTableNumber,
                                                          out.config.lshKeySize,
                                                          out.config.lshMultiProbeLevel,
                                                          out.config.lshUseBitset);
        return out;
    }();
    return s;
}

void BM_VerifyLoopPair(benchmark::State& state)
{
    Scene& s = scene();
    const std::vector<bv::slam::FrameId> a = {bv::slam::FrameId{0, 0}};
    const std::vector<bv::slam::FrameId> b = {bv::slam::FrameId{0, 1}};
    int64_t inliers = 0;
    for (auto _ : state) {
        // Emptied each time so that the front entry is this iteration's result and the list
        // doesn't grow over the run. When no constraint is made, the inlier count keeps its
        // previous value.
        s.world->pendingLoopConstraints.clear();
        bv::slam::verifyLoopCandidates(s.config, *s.world, a, b, false, false);
        if (!s.world->pendingLoopConstraints.empty())
            inliers = s.world->pendingLoopConstraints.front()->inlierCount;
    }
    state.counters["inliers"] = double(inliers);
}
BENCHMARK(BM_VerifyLoopPair)->Unit(benchmark::kMillisecond);

void BM_OpenCvRatioMatchAndAffine3D(benchmark::State& state)
{
    Scene& s = scene();
    // Cross-checking stays off, its default, because the ratio test needs two neighbours per
    // query.
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    int64_t inliers = 0;
    for (auto _ : state) {
        std::vector<std::vector<cv::DMatch>> knn;
        // A is the query side and B the train side, so queryIdx selects from pointsA and trainIdx
        // from pointsB.
        matcher.knnMatch(s.descriptorsA, s.descriptorsB, knn, 2);
        std::vector<cv::Point3f> from;
        std::vector<cv::Point3f> to;
        for (const auto& pair : knn)
            if (pair.size() == 2 && pair[0].distance <= kRatio * pair[1].distance) {
                // A best distance of 6 against a second of 90 passes, as 6 is below 72; 120
                // against 130 fails, as the limit is 104.
                from.push_back(s.pointsA[size_t(pair[0].queryIdx)]);
                to.push_back(s.pointsB[size_t(pair[0].trainIdx)]);
            }
        cv::Mat affine;
        std::vector<uchar> mask;
        // This fits a general affine map with twelve unknowns, not just a rotation and
        // translation. A match is an inlier when its error is within 0.1 in the points' units, and
        // the mask holds a nonzero byte for each.
        cv::estimateAffine3D(from, to, affine, mask, 0.1, 0.99);
        inliers = cv::countNonZero(mask);
        benchmark::DoNotOptimize(affine);
    }
    state.counters["inliers"] = double(inliers);
}
BENCHMARK(BM_OpenCvRatioMatchAndAffine3D)->Unit(benchmark::kMillisecond);

} // namespace
