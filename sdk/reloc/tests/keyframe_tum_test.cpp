// The keyframe index on recorded data: keyframes collected over the first half of the TUM
// freiburg1_rpy stretch from the dense depth tracker (started at the ground truth), which, when
// the stream then jumps ahead, resumes from the index's relocalised pose; every frame of the
// second half and of the faster stretch that follows relocalised against the first half's
// keyframes and checked against the ground truth through the rigid alignment of the tracker's
// first half to it. Beside it, OpenCV's ORB, brute-force matcher and PnP RANSAC on the same
// keyframes, and the LSH search's recall against brute force. Skips without the data.

#include "reloc/keyframes/KeyframeIndex.h"

#include "features/lsh/LshIndex.h"
#include "features/lsh/ParamMap.h"
#include "features/matching/HammingDistance.h"
#include "features/orb/OrbFeatureExtractor.h"
#include "base/profiling/SteadyClock.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "kvtest/Fuzz.h"
#include "kvtest/TumStretch.h"
#include "reloc/common/TrackerRelocalization.h"
#include "tum_tracker_input.h"

#include "tum_dense_tracking.h"

#include "keyframe_room_scene.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <cmath>
#include <cstdio>
#include <map>

namespace {

using bv::KeyframeIndex;
using keyframetest::rotationErrorDegrees;
using keyframetest::translationError;
using keyframetest::kGoodRotation;
using keyframetest::kGoodTranslation;
using keyframetest::kWrongRotation;
using keyframetest::kWrongTranslation;

struct QueryFrame {
    std::shared_ptr<CameraImage> grey;
    std::shared_ptr<DepthFrameData> depth;
    BVVector3<float> gravity;
    Pose3f truth;
};

bool loadFrame(const kvtest::TumStretch& stretch, size_t i, QueryFrame& out)
{
    tumtracker::TrackerInput input;
    if (!tumtracker::loadTrackerInput(stretch, i, input))
        return false;
    float g[3];
    if (!stretch.gravityInCameraAt(stretch.frame(i).colourTime, g) ||
        !stretch.groundTruthPose(stretch.frame(i).colourTime, out.truth))
        return false;
    out.gravity = {g[0], g[1], g[2]};
    out.grey = std::make_shared<CameraImage>();
    input.colour->copyPixelsTo(*out.grey);
    out.depth = std::shared_ptr<DepthFrameData>(std::move(input.depth));
    return true;
}

struct Tally {
    size_t queries = 0, valid = 0, good = 0, wrong = 0;
    double milliseconds = 0;
    void add(bool isValid, const Pose3f& pose, const Pose3f& truth, double ms)
    {
        ++queries;
        milliseconds += ms;
        if (!isValid)
            return;
        ++valid;
        const double t = translationError(pose, truth), r = rotationErrorDegrees(pose, truth);
        good += t < kGoodTranslation && r < kGoodRotation;
        wrong += t > kWrongTranslation || r > kWrongRotation;
    }
    std::string line(const char* what) const
    {
        char text[256];
        std::snprintf(text, sizeof(text), "%s: %zu queries, %zu valid, %zu within 5 cm and 5 deg (%.0f %%), %zu wrong, %.1f ms a query",
                      what, queries, valid, good, 100.0 * double(good) / double(std::max<size_t>(queries, 1)), wrong,
                      milliseconds / double(std::max<size_t>(queries, 1)));
        return text;
    }
};

// A recorded frame as the back end hands it to the tracker and to the index: the frame set
// (colour and registered depth) and the tracker's depth and intensity.
struct StreamFrame {
    KV::SynchronizedFrameSet set;
    DepthFrameData trackerDepth;
    std::shared_ptr<CameraImage> intensity;
    BVVector3<float> gravity;
    Pose3f truth;
};

bool loadStreamFrame(const kvtest::TumStretch& stretch, size_t i, StreamFrame& out)
{
    tumtracker::TrackerInput input;
    float g[3];
    const double time = stretch.frame(i).colourTime;
    if (!tumtracker::loadTrackerInput(stretch, i, input) || !stretch.gravityInCameraAt(time, g) ||
        !stretch.groundTruthPose(time, out.truth))
        return false;
    out.gravity = {g[0], g[1], g[2]};
    DepthImageMetadata& metadata = input.depth->millimeterImage.metadata;
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    metadata.timestamp = metadata.recordedTimestamp = time;
    metadata.exposureDuration = metadata.recordedExposureDuration = 0.0;
    metadata.recordedIntrinsics = kvtest::TumStretch::intrinsics();
    metadata.depthSource = kDepthSourceShiftRecorded;
    metadata.setReference(0, atColour, true);
    input.depth->metadata = metadata;
    out.trackerDepth.copyFrom(*input.depth);
    out.intensity = std::make_shared<CameraImage>();
    input.colour->copyPixelsTo(*out.intensity);
    out.set = KV::SynchronizedFrameSet();
    out.set.colorFrame = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(input.colour));
    out.set.depthFrame = std::make_shared<KV::DepthFrame>(
        new KV::DepthFrame::That(std::shared_ptr<DepthFrameData>(std::move(input.depth))));
    return true;
}

// The rigid motion A that carries tracked poses onto the ground truth, A·tracked ≈ truth, fitted
// to whole poses (a slow stretch's camera centre moves too little to fix a rotation): the
// rotation is the nearest to the sum of R_truth·R_trackedᵀ, the translation the mean residual.
Pose3f alignmentOf(const std::vector<Pose3f>& tracked, const std::vector<Pose3f>& truth)
{
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < tracked.size(); ++i)
        sum += Eigen::Map<const Eigen::Matrix3f>(truth[i].m).cast<double>() *
               Eigen::Map<const Eigen::Matrix3f>(tracked[i].m).cast<double>().transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d r = svd.matrixU() * svd.matrixV().transpose();
    if (r.determinant() < 0) {
        Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
        flip(2, 2) = -1;
        r = svd.matrixU() * flip * svd.matrixV().transpose();
    }
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < tracked.size(); ++i)
        t += Eigen::Vector3d(truth[i].m[9], truth[i].m[10], truth[i].m[11]) -
             r * Eigen::Vector3d(tracked[i].m[9], tracked[i].m[10], tracked[i].m[11]);
    t /= double(std::max<size_t>(tracked.size(), 1));
    Pose3f a = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            a.r(row, c) = float(r(row, c));
    for (int k = 0; k < 3; ++k)
        a.m[9 + k] = float(t[k]);
    return a;
}

// The dense depth tracker over the whole stretch from the ground truth at its first frame,
// without an index: the pose of every frame (NaN where it failed).
std::vector<Pose3f> trackWithoutTheJump(const kvtest::TumStretch& stretch)
{
    const std::unique_ptr<bv::DenseDepthTracker> tracker = kvtum::lockStepDenseTracker();
    std::vector<Pose3f> poses(stretch.size());
    for (size_t i = 0; i < stretch.size(); ++i) {
        StreamFrame frame;
        if (!loadStreamFrame(stretch, i, frame))
            continue;
        if (i == 0) {
            bv::ReferencedPose start;
            start.pose = frame.truth;
            start.frameId = 0;
            tracker->applyPoseSample(start, stretch.frame(i).colourTime);
        }
        Pose3f pose;
        if (tracker->trackDepthFrame(frame.trackerDepth, frame.intensity, pose))
            poses[i] = pose;
    }
    return poses;
}

// OpenCV's pipeline on the same keyframes: ORB (500 features), 2-nearest brute-force Hamming
// matching with the index's distance and ratio tests, PnP RANSAC with its iterations, pixel
// threshold, confidence and inlier minimum.
class OpenCvRelocalizer
{
public:
    OpenCvRelocalizer() : m_orb(cv::ORB::create(500)), m_matcher(cv::NORM_HAMMING) {}

    void addKeyframe(const CameraImage& grey, const DepthImage& depth, const Pose3f& pose)
    {
        const cv::Mat image(grey.height, grey.width, CV_8UC1, const_cast<uint8_t*>(grey.pixels.data()), size_t(grey.stride));
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
        m_orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
        const KV::Intrinsics k = depth.metadata.intrinsics;
        for (size_t i = 0; i < keypoints.size(); ++i) {
            const int x = int(keypoints[i].pt.x), y = int(keypoints[i].pt.y);
            const float z = *depth.pixelAt(x, y) / 1000.0f;
            if (!(z >= 0.5f && z <= 3.0f))
                continue;
            // OpenCV's pixel centres lie at whole numbers, the library's at +0.5.
            const BVVector3<float> c{(keypoints[i].pt.x + 0.5f - k.cx) * z / k.fx, (keypoints[i].pt.y + 0.5f - k.cy) * z / k.fy, z};
            const BVVector3<float> w = pose * c;
            m_points.emplace_back(w.x, w.y, w.z);
            m_descriptors.push_back(descriptors.row(int(i)));
        }
    }

    bool relocalize(const CameraImage& grey, Pose3f& pose)
    {
        const cv::Mat image(grey.height, grey.width, CV_8UC1, const_cast<uint8_t*>(grey.pixels.data()), size_t(grey.stride));
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
        m_orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
        if (descriptors.empty())
            return false;
        std::vector<std::vector<cv::DMatch>> matches;
        m_matcher.knnMatch(descriptors, m_descriptors, matches, 2);
        std::vector<cv::Point3f> world;
        std::vector<cv::Point2f> pixels;
        for (const auto& m : matches) {
            if (m.empty() || m[0].distance >= 35.0f || (m.size() > 1 && !(m[0].distance / m[1].distance < 1.0f)))
                continue;
            world.push_back(m_points[size_t(m[0].trainIdx)]);
            pixels.push_back(keypoints[size_t(m[0].queryIdx)].pt + cv::Point2f(0.5f, 0.5f));
        }
        if (world.size() < 4)
            return false;
        const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
        const cv::Mat camera = (cv::Mat_<double>(3, 3) << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1);
        cv::Mat rvec, tvec;
        std::vector<int> inliers;
        if (!cv::solvePnPRansac(world, pixels, camera, cv::noArray(), rvec, tvec, false, 1000, 4.0f, 0.99999, inliers) ||
            inliers.size() <= 25)
            return false;
        cv::Mat rotation;
        cv::Rodrigues(rvec, rotation);
        Pose3f worldToCamera = Pose3f::identity();
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                worldToCamera.r(r, c) = float(rotation.at<double>(r, c));
            worldToCamera.m[9 + r] = float(tvec.at<double>(r));
        }
        pose = worldToCamera.inversed();
        return true;
    }

private:
    cv::Ptr<cv::ORB> m_orb;
    cv::BFMatcher m_matcher;
    std::vector<cv::Point3f> m_points;
    cv::Mat m_descriptors;
};

TEST(KeyframeIndexTum, RelocalisesTheSecondHalfAndTheFastStretchOnKeyframesOfTheFirstHalf)
{
    kvtest::TumStretch slow, fast;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !fast.open(kvtest::TumStretch::fastStretchPath()))
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    ASSERT_TRUE(slow.hasGroundTruth());

    // The dense depth tracker runs the first half from the ground truth, the index collecting as
    // the back end drives it (applyLatestResult before tracking, processFrameSet after).
    KeyframeIndex::RelocalizationSettings settings;
    settings.inputMode = 1;
    settings.keepImages = true;
    KeyframeIndex collector(KeyframeIndex::IndexSettings(), settings);
    std::map<int64_t, size_t> keyframeFrames;
    const std::unique_ptr<bv::DenseDepthTracker> tracker = kvtum::lockStepDenseTracker();
    std::vector<Pose3f> trackedPoses, truePoses;
    const size_t half = slow.size() / 2;
    size_t tracked = 0;
    for (size_t i = 0; i < half; ++i) {
        StreamFrame frame;
        ASSERT_TRUE(loadStreamFrame(slow, i, frame));
        if (i == 0) {
            bv::ReferencedPose start;
            start.pose = frame.truth;
            start.frameId = 0;
            tracker->applyPoseSample(start, slow.frame(i).colourTime);
        }
        collector.applyLatestResult(*tracker);
        Pose3f pose;
        if (tracker->trackDepthFrame(frame.trackerDepth, frame.intensity, pose)) {
            ++tracked;
            trackedPoses.push_back(pose);
            truePoses.push_back(frame.truth);
        }
        const size_t before = collector.keyframeCount();
        collector.processFrameSet(*tracker, frame.set, frame.gravity, true);
        if (collector.keyframeCount() > before)
            keyframeFrames[int64_t(std::trunc(slow.frame(i).colourTime * 1000.0))] = i;
    }
    EXPECT_GT(tracked, half * 9 / 10);
    ASSERT_GE(collector.keyframeCount(), 5u);
    ASSERT_EQ(keyframeFrames.size(), collector.keyframeCount());
    // Tracked poses (and with them the keyframes' points) carried onto the ground truth.
    const Pose3f toTruth = alignmentOf(trackedPoses, truePoses);
    double firstHalfSquares = 0;
    for (size_t i = 0; i < trackedPoses.size(); ++i)
        firstHalfSquares += std::pow(translationError(toTruth * trackedPoses[i], truePoses[i]), 2);
    std::printf("dense depth tracker over the first half: %zu of %zu frames tracked, %zu keyframes collected, "
                "%.2f cm from the truth after alignment (rms)\n",
                tracked, half, collector.keyframeCount(),
                100.0 * std::sqrt(firstHalfSquares / double(trackedPoses.size())));

    // Queries run against the first half's keyframes, with the rigid, hybrid and PnP solvers.
    const std::vector<uint8_t> saved = kvtest::serializedBytes(collector);
    std::vector<std::unique_ptr<KeyframeIndex>> indexes;
    for (const int32_t solver : {0, 1, 2}) {
        settings.solverKind = solver;
        indexes.push_back(std::make_unique<KeyframeIndex>(KeyframeIndex::IndexSettings(), settings));
        ASSERT_EQ(indexes.back()->deserialize(ByteBuffer::view(saved.data(), saved.size()), 0), saved.size());
    }

    // The stream jumps to frame 160: the tracker, lost (or told so when it does not notice),
    // gets the index's pose for that frame on the next one and tracks on from it.
    constexpr size_t kJumpTo = 160;
    size_t resumedFrames = 0, resumedGood = 0;
    double resumedSquares = 0, handedMetres = NAN, handedDegrees = NAN;
    Pose3f truthAtJump;
    bool noticed = false;
    for (size_t i = kJumpTo; i < slow.size(); ++i) {
        StreamFrame frame;
        ASSERT_TRUE(loadStreamFrame(slow, i, frame));
        if (i == kJumpTo + 1) {
            const bv::RelocalizerResult handed = collector.pendingReport().result;
            ASSERT_TRUE(handed.isValid()) << "frame " << kJumpTo << " was not relocalised";
            handedMetres = translationError(toTruth * handed.cameraPose, truthAtJump);
            handedDegrees = rotationErrorDegrees(toTruth * handed.cameraPose, truthAtJump);
        }
        collector.applyLatestResult(*tracker);
        Pose3f pose;
        const bool ok = tracker->trackDepthFrame(frame.trackerDepth, frame.intensity, pose);
        if (i == kJumpTo) {
            truthAtJump = frame.truth;
            noticed = bv::wantsRelocalization(*tracker);
            if (!noticed)
                tracker->clearStatus();
        }
        if (i > kJumpTo && ok) {
            ++resumedFrames;
            const double t = translationError(toTruth * pose, frame.truth);
            const double r = rotationErrorDegrees(toTruth * pose, frame.truth);
            resumedSquares += t * t;
            resumedGood += t < kGoodTranslation && r < kGoodRotation;
        }
        collector.processFrameSet(*tracker, frame.set, frame.gravity, true);
    }
    // The same tracker over the whole stretch without the jump, aligned on its own first half,
    // over the same later frames.
    const std::vector<Pose3f> uninterrupted = trackWithoutTheJump(slow);
    std::vector<Pose3f> ownFirstHalf, ownTruth;
    for (size_t i = 0; i < half; ++i) {
        StreamFrame frame;
        if (!uninterrupted[i].hasNaN() && loadStreamFrame(slow, i, frame)) {
            ownFirstHalf.push_back(uninterrupted[i]);
            ownTruth.push_back(frame.truth);
        }
    }
    const Pose3f ownToTruth = alignmentOf(ownFirstHalf, ownTruth);
    size_t wholeFrames = 0, wholeGood = 0;
    double wholeSquares = 0;
    for (size_t i = kJumpTo + 1; i < slow.size(); ++i) {
        Pose3f truth;
        if (uninterrupted[i].hasNaN() || !slow.groundTruthPose(slow.frame(i).colourTime, truth))
            continue;
        ++wholeFrames;
        const double t = translationError(ownToTruth * uninterrupted[i], truth);
        wholeSquares += t * t;
        wholeGood += t < kGoodTranslation && rotationErrorDegrees(ownToTruth * uninterrupted[i], truth) < kGoodRotation;
    }
    const double resumedRms = std::sqrt(resumedSquares / double(std::max<size_t>(resumedFrames, 1)));
    const double wholeRms = std::sqrt(wholeSquares / double(std::max<size_t>(wholeFrames, 1)));
    std::printf("stream jumps from frame %zu to %zu (%s by the tracker): handed pose %.2f cm and %.2f deg off; "
                "over the %zu frames after "
                "it, resumed: %zu tracked, %zu within 5 cm and 5 deg, %.2f cm rms; without the jump: %zu tracked, "
                "%zu within, %.2f cm rms\n",
                half - 1, kJumpTo, noticed ? "noticed" : "not noticed", handedMetres * 100, handedDegrees,
                slow.size() - kJumpTo - 1, resumedFrames,
                resumedGood, resumedRms * 100, wholeFrames, wholeGood, wholeRms * 100);
    // The handed pose is the keyframes' (drifted) frame's: within what counts as right.
    EXPECT_LT(handedMetres, kWrongTranslation);
    EXPECT_LT(handedDegrees, kWrongRotation);
    EXPECT_EQ(resumedFrames, slow.size() - kJumpTo - 1);
    // Resumed from the handed pose, the tracker is about as far from the truth as without the jump.
    EXPECT_LT(resumedRms, wholeRms + 0.02);

    OpenCvRelocalizer opencv;
    double worstKeyframeMetres = 0, worstKeyframeDegrees = 0;
    for (const auto& [key, i] : keyframeFrames) {
        KeyframeIndex::KeyframeRecord record;
        ASSERT_TRUE(collector.keyframe(key, record));
        QueryFrame frame;
        ASSERT_TRUE(loadFrame(slow, i, frame));
        opencv.addKeyframe(*record.image, frame.depth->millimeterImage, toTruth * record.pose);
        worstKeyframeMetres = std::max(worstKeyframeMetres, translationError(toTruth * record.pose, frame.truth));
        worstKeyframeDegrees = std::max(worstKeyframeDegrees, rotationErrorDegrees(toTruth * record.pose, frame.truth));
    }
    // What the tracker got wrong at a keyframe, a relocalisation onto it inherits.
    std::printf("keyframe poses after the alignment: up to %.2f cm and %.2f deg from the truth\n",
                worstKeyframeMetres * 100, worstKeyframeDegrees);

    // Every frame of the second half and of the fast stretch, through each index and OpenCV.
    Tally second[4], quick[4];
    for (const auto& [stretch, tallies] : {std::make_pair(&slow, second), std::make_pair(&fast, quick)}) {
        for (size_t i = stretch == &slow ? half : 0; i < stretch->size(); ++i) {
            QueryFrame frame;
            ASSERT_TRUE(loadFrame(*stretch, i, frame));
            for (size_t s = 0; s < indexes.size(); ++s) {
                const bv::RelocalizerResult result =
                    indexes[s]->relocalize(frame.depth->millimeterImage, frame.grey, nullptr, frame.gravity, nullptr);
                double t = 0, ms = 0;
                ASSERT_TRUE(indexes[s]->lastQueryTiming(t, ms));
                tallies[s].add(result.isValid(), toTruth * result.cameraPose, frame.truth, ms);
            }
            Pose3f pose;
            const double start = bv::nowInMilliseconds();
            const bool ok = opencv.relocalize(*frame.grey, pose);
            tallies[3].add(ok, pose, frame.truth, bv::nowInMilliseconds() - start);
        }
    }
    const char* const names[] = {"rigid", "hybrid", "pnp", "opencv"};
    std::printf("%zu keyframes from %zu frames\n", size_t(keyframeFrames.size()), half);
    for (size_t s = 0; s < 4; ++s) {
        std::printf("%s\n  %s\n  %s\n", names[s], second[s].line("second half").c_str(),
                    quick[s].line("fast stretch").c_str());
        RecordProperty(std::string(names[s]) + "_second_half", second[s].line("").c_str());
        RecordProperty(std::string(names[s]) + "_fast", quick[s].line("").c_str());
    }
    // The keyframes carry the tracker's drift (printed above): a relocalisation onto them is as
    // far from the truth as they are, so the shares are lower and a few poses land beyond 10 cm
    // that the same index on ground-truth keyframes places right.
    for (size_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(names[s]);
        EXPECT_GT(double(second[s].good), 0.5 * double(second[s].queries));
        EXPECT_GT(double(quick[s].good), 0.6 * double(quick[s].queries));
    }
    // With depth a wrong pose is rare; PnP alone, on pixels, more often (OpenCV's as often).
    for (size_t s = 0; s < 2; ++s)
        EXPECT_LE(double(second[s].wrong + quick[s].wrong), 0.05 * double(second[s].queries + quick[s].queries))
            << names[s];
    EXPECT_LE(double(second[2].wrong + quick[2].wrong), 0.1 * double(second[2].queries + quick[2].queries));

    // The LSH search's 2-nearest answers against brute force, over the query descriptors of
    // every tenth frame of the second half.
    uint64_t cols = 0;
    const std::vector<uint8_t> rows = collector.descriptorRows(cols);
    const uint64_t rowCount = rows.size() / cols;
    bv::LshIndex lsh(bv::DescriptorMatrix(rows.data(), rowCount, cols), bv::makeLshIndexParams(12, 20, 0, true));
    lsh.build();
    const bv::OrbFeatureExtractor extractor{bv::OrbFeatureExtractor::Parameters()};
    size_t searched = 0, bestFound = 0, pairFound = 0, closeSearched = 0, closeFound = 0;
    for (size_t i = half; i < slow.size(); i += 10) {
        QueryFrame frame;
        ASSERT_TRUE(loadFrame(slow, i, frame));
        std::vector<bv::KeyPoint> keypoints;
        CameraImage descriptors;
        extractor.detectAndCompute(*frame.grey, keypoints, descriptors, frame.gravity);
        const bv::DescriptorMatrix queries(descriptors.pixels.data(), uint64_t(descriptors.height), 32,
                                           uint64_t(descriptors.stride));
        std::vector<int32_t> found(queries.rows * 2), distances(queries.rows * 2);
        bv::IndexMatrix foundMatrix(found.data(), queries.rows, 2), distanceMatrix(distances.data(), queries.rows, 2);
        lsh.knnSearch(queries, foundMatrix, distanceMatrix, 2, bv::makeLshSearchParams());
        for (uint64_t q = 0; q < queries.rows; ++q) {
            int32_t best = INT32_MAX, next = INT32_MAX;
            for (uint64_t r = 0; r < rowCount; ++r) {
                const int32_t d = int32_t(bv::hammingDistance(queries.row(q), rows.data() + r * cols, 32));
                if (d < best) {
                    next = best;
                    best = d;
                } else if (d < next) {
                    next = d;
                }
            }
            ++searched;
            bestFound += distances[q * 2] == best;
            pairFound += distances[q * 2] == best && distances[q * 2 + 1] == next;
            if (best < settings.maxDescriptorDistance) {
                ++closeSearched;
                closeFound += distances[q * 2] == best;
            }
        }
    }
    char text[256];
    std::snprintf(text, sizeof(text),
                  "LSH recall against brute force: best %.1f %%, both of k = 2 %.1f %% (%zu queries); best below "
                  "distance 35: %.1f %% (%zu)",
                  100.0 * double(bestFound) / double(searched), 100.0 * double(pairFound) / double(searched), searched,
                  100.0 * double(closeFound) / double(std::max<size_t>(closeSearched, 1)), closeSearched);
    std::printf("%s\n", text);
    RecordProperty("lsh_recall", text);
    EXPECT_GT(closeFound, closeSearched / 2);
}

TEST(KeyframeIndexTum, TheAccelerometerLogAgreesWithTheGroundTruth)
{
    // Gravity in the camera through the ground truth should point one way in the world.
    kvtest::TumStretch slow;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    BVVector3<double> mean{0, 0, 0};
    std::vector<BVVector3<double>> directions;
    for (size_t i = 0; i < slow.size(); i += 5) {
        float g[3];
        Pose3f truth;
        ASSERT_TRUE(slow.gravityInCameraAt(slow.frame(i).colourTime, g));
        ASSERT_TRUE(slow.groundTruthPose(slow.frame(i).colourTime, truth));
        BVVector3<double> w{0, 0, 0};
        for (int r = 0; r < 3; ++r) {
            const double v = truth.r(r, 0) * g[0] + truth.r(r, 1) * g[1] + truth.r(r, 2) * g[2];
            (r == 0 ? w.x : r == 1 ? w.y : w.z) = v;
        }
        directions.push_back(w);
        mean.x += w.x;
        mean.y += w.y;
        mean.z += w.z;
    }
    const double n = std::sqrt(mean.x * mean.x + mean.y * mean.y + mean.z * mean.z);
    double worst = 0;
    for (const auto& d : directions)
        worst = std::max(worst, std::acos(std::min(1.0, (d.x * mean.x + d.y * mean.y + d.z * mean.z) / n)) * 180.0 / M_PI);
    std::printf("gravity in the world from the log: (%.3f, %.3f, %.3f), largest deviation %.1f deg\n", mean.x / n,
                mean.y / n, mean.z / n, worst);
    EXPECT_LT(worst, 10.0);
}

} // namespace
