// The read side of the keyframe index: matching a live image (or given features) against the
// stored descriptors, the pose by RANSAC, the keyframe vote and the dense check.

#include "reloc/keyframes/KeyframeIndex.h"

#include "reloc/keyframes/KeyframeExtraction.h"
#include "reloc/keyframes/KeyframeGeometry.h"

#include "reloc/common/MapAlignment.h"

#include "base/geometry/PoseHelpers.h"
#include "base/profiling/SteadyClock.h"
#include "features/camera/PointProjection.h"
#include "features/lsh/LshIndex.h"
#include "features/lsh/ParamMap.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "mapping/places/SharedRendererState.h"
#include "tracking/dense/registration/PnpRansac.h"
#include "tracking/dense/registration/RigidRansac.h"
#include "tracking/dense/registration/RigidRansacWithReprojection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace bv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Two neighbours, because the ratio test in matchFeatures compares the best distance with the
// second best. It is also the row width of the flat result lists: query row i owns entries 2i and
// 2i + 1, so row 5 reads 10 and 11.
constexpr int32_t kNearestNeighbours = 2;
constexpr double kPnpConfidence = 0.99999;
// Debug colours of the verification (four-byte pixels as stored).
constexpr uint32_t kInlierColour = 0xFF00FF00u;
constexpr uint32_t kOutlierColour = 0xFF0000FFu;
constexpr uint32_t kInlier2dColour = 0xFF006400u;
constexpr uint32_t kOutlier2dColour = 0xFF000064u;

double exposureTime(const ImageMetadata& metadata) { return computeColorFrameTiming(metadata).midExposure; }

// Builds a result from a solved pose. With a depth image the record takes its reference data from
// that image's metadata; without one it holds just the pose and the sensor code. The timestamp is
// set after the conversion so that the result carries the query's time. No key is set here:
// callers assign it afterwards.
RelocalizerResult poseResult(const Pose3f& pose, int32_t sensorCode, const DepthImage* depth, double timestamp)
{
    ReferencedPose record;
    if (depth) {
        record = makeReferencedPose(pose, sensorCode, depth->metadata);
    } else {
        record.pose = pose;
        record.frameId = sensorCode;
    }
    RelocalizerResult result = resultOfReferencedPose(record);
    result.timestamp = timestamp;
    return result;
}

// Clears the poses and the sensor code but leaves the timestamp and the key as they were, so a
// result refused by the dense check still tells which query and keyframe it came from.
void invalidate(RelocalizerResult& result)
{
    result.cameraPose = Pose3f();
    result.extrinsicPoses = {Pose3f(), Pose3f()};
    result.sensorCode = RelocalizerResult::kNoSensor;
}

// The transform is a flat column-major 4 × 4 matrix: row r, column c sits at c * 4 + r, so row 1,
// column 2 is t[9]. The translation is the fourth column, t[12] to t[14]; the bottom row is
// dropped.
Pose3f poseOfTransform(const RansacTransform& t)
{
    Pose3f pose;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = t[c * 4 + r];
    pose.m[9] = t[12];
    pose.m[10] = t[13];
    pose.m[11] = t[14];
    return pose;
}

// The key with most votes; on equal counts the one counted first keeps the lead.
int64_t voteForKeyframe(const std::vector<int64_t>& keys3d, const std::vector<bool>* inliers3d,
                        const std::vector<int64_t>& keys2d, const std::vector<bool>* inliers2d,
                        const std::vector<int32_t>* inlierIndices2d)
{
    // The hash map has no dependable iteration order, so the keys are also listed as they first
    // appear and the winner is sought along that list. Votes 7, 9, 9, 7 give both keys two; 9 does
    // not exceed the lead of 7, so 7 wins.
    std::unordered_map<int64_t, size_t> tally;
    std::vector<int64_t> order; // first-counted order
    const auto count = [&](int64_t key) {
        const auto [it, fresh] = tally.emplace(key, 0);
        if (fresh)
            order.push_back(key);
        ++it->second;
    };
    // The 3D votes are counted before the 2D ones, so a tie goes to a key first seen among the 3D
    // inliers. Keys and mask are parallel lists, and the loop ends with the shorter.
    if (inliers3d)
        for (size_t i = 0; i < keys3d.size() && i < inliers3d->size(); ++i)
            if ((*inliers3d)[i])
                count(keys3d[i]);
    if (inliers2d)
        for (size_t i = 0; i < keys2d.size() && i < inliers2d->size(); ++i)
            if ((*inliers2d)[i])
                count(keys2d[i]);
    // The PnP solver reports its inliers as indices into the pair list instead of a mask; an index
    // outside the keys casts no vote.
    if (inlierIndices2d)
        for (const int32_t i : *inlierIndices2d)
            if (i >= 0 && size_t(i) < keys2d.size())
                count(keys2d[size_t(i)]);
    // Without a single vote the answer stays kNoKey. Pairs from an index without row keys all vote
    // for kNoKey, which gives the same answer.
    int64_t best = RelocalizerResult::kNoKey;
    size_t bestCount = 0;
    for (const int64_t key : order)
        if (tally[key] > bestCount) {
            best = key;
            bestCount = tally[key];
        }
    return best;
}

} // namespace

RelocalizerResult KeyframeIndex::relocalize(const DepthImage& depth, std::shared_ptr<CameraImage> grey,
                                            std::shared_ptr<MultiCameraColorFrame> colour, BVVector3<float> gravity,
                                            std::shared_ptr<CameraImage> debugImage)
{
    const double start = nowInMilliseconds();
    // A query needs a grey image: the multi-camera input supplies none and finds nothing.
    const double timestamp = (m_settings.inputMode == 0 || m_settings.inputMode == 1) && grey
                                 ? exposureTime(grey->metadata)
                                 : kNaN;
    // The colour frame is not used by the query; this call's reference to it is dropped before the
    // long work starts.
    colour.reset();
    RelocalizerResult result;
    Correspondences matches;
    // The input mode affects just the timestamp above: whenever a grey image is given, it is
    // matched. The caller gets the result alone, not the pair counts or the rejected pose of the
    // report.
    if (grey && matchImage(depth, *grey, gravity, matches)) {
        result = verifyMatches(timestamp, *grey, &depth, matches, debugImage).result;
    } else {
        result.timestamp = timestamp;
    }
    // Recorded for failed queries too, and the timestamp may then be NaN.
    setQueryTiming(timestamp, nowInMilliseconds() - start);
    return result;
}

// Matches features the caller has already extracted. No depth image goes to verifyMatches, so the
// dense check cannot run and the result takes its sensor code from the camera kind.
KeyframeIndex::QueryReport KeyframeIndex::relocalizeFeatures(const CameraImage& image, const QueryFeatures& features,
                                                             const std::shared_ptr<CameraImage>& debugImage)
{
    const double start = nowInMilliseconds();
    const double timestamp = exposureTime(image.metadata);
    QueryReport report;
    // Set up front for the case where matching fails; on success the whole report is replaced.
    report.result.timestamp = timestamp;
    Correspondences matches;
    if (matchFeatures(features, matches))
        report = verifyMatches(timestamp, image, nullptr, matches, debugImage);
    setQueryTiming(timestamp, nowInMilliseconds() - start);
    return report;
}

namespace {

// One k = 2 search of every query row under the index lock; false without an index, and for
// query rows of another width than the stored descriptors (they cannot be compared).
bool searchNeighbours(const LshIndex* index, const DescriptorMatrix& queries, std::vector<int32_t>& rows,
                      std::vector<int32_t>& distances)
{
    if (!index || queries.rows == 0 || queries.cols != index->featureSize())
        return false;
    // The fill values mark slots the search leaves untouched: row −1 is skipped by matchFeatures.
    // With a single neighbour at distance 20 the second stays at the int32 maximum, so the ratio
    // is nearly 0 and the match passes any ordinary threshold.
    rows.assign(queries.rows * kNearestNeighbours, -1);
    distances.assign(queries.rows * kNearestNeighbours, std::numeric_limits<int32_t>::max());
    // The matrices are built over the vectors' own storage, so the vectors must not be resized
    // until the search is done.
    IndexMatrix rowMatrix(rows.data(), queries.rows, kNearestNeighbours);
    IndexMatrix distanceMatrix(distances.data(), queries.rows, kNearestNeighbours);
    // The caller reads column 0 as the nearest neighbour and column 1 as the second, so the
    // results must come back in order of distance.
    index->knnSearch(queries, rowMatrix, distanceMatrix, kNearestNeighbours, makeLshSearchParams(32, 0.0f, true));
    return true;
}

} // namespace

// Turns a live image into QueryFeatures (pixels, camera-space points where the solver needs them,
// descriptors) and hands them to matchFeatures. It returns false, with out emptied, when gravity
// has a NaN component, no index exists, the feature kind is not 0 or no keypoint is found.
bool KeyframeIndex::matchImage(const DepthImage& depth, const CameraImage& grey, BVVector3<float> gravity,
                               Correspondences& out) const
{
    out = Correspondences();
    if (std::isnan(gravity.x) || std::isnan(gravity.y) || std::isnan(gravity.z))
        return false;
    // Tested before the costly extraction. searchNeighbours tests the index pointer again under
    // m_indexLock, since it may change in between.
    if (!hasLshIndex() || m_indexSettings.featureKind != 0)
        return false;
    const OrbFeatureExtractor extractor(keyframeExtractorParameters(m_indexSettings));
    std::vector<KeyPoint> keypoints;
    extractor.detect(grey, keypoints, gravity);
    if (keypoints.empty())
        return false;
    CameraImage descriptors;
    extractor.compute(grey, keypoints, descriptors);

    // The pixels are copied after compute has run, so they follow the keypoint list as compute
    // leaves it. Entry i of pixels, points and descriptor rows must describe the same keypoint.
    QueryFeatures features;
    features.pixels.reserve(keypoints.size());
    for (const KeyPoint& keypoint : keypoints)
        features.pixels.push_back({keypoint.x, keypoint.y});
    // Solver 2 works from pixels alone, so the depth lookups are skipped for it.
    if (m_settings.solverKind == 0 || m_settings.solverKind == 1) {
        features.points.reserve(keypoints.size());
        for (const KeyPoint& keypoint : keypoints) {
            // The grey and depth images have their own intrinsics, so a grey pixel must be mapped
            // before depth is read there. A point is stored for every keypoint, even one without
            // usable depth, to keep the indices aligned; matchFeatures filters by depth later.
            const std::array<float, 2> at =
                mapPixelToDepth(keypoint.x, keypoint.y, grey.metadata.intrinsics, depth.metadata.intrinsics);
            features.points.push_back(backProjectDepthPixel(depth, at[0], at[1]));
        }
    }
    // Built from a pointer into descriptors, one row per image line and one column per pixel byte.
    // The local image has to stay alive until matchFeatures returns.
    features.descriptors = DescriptorMatrix(descriptors.pixels.data(), uint64_t(descriptors.height),
                                            uint64_t(descriptors.width), uint64_t(descriptors.stride));
    return matchFeatures(features, out);
}

// Searches the two nearest stored rows for each query row, filters them by distance and ratio, and
// writes the survivors as 2D pairs, 3D pairs or both, depending on the solver.
bool KeyframeIndex::matchFeatures(const QueryFeatures& features, Correspondences& out) const
{
    out = Correspondences();
    const DescriptorMatrix& queries = features.descriptors;
    // Pixels are read by descriptor row number, so more rows than pixels are refused; surplus
    // pixels are ignored.
    if (queries.rows == 0 || !queries.data || queries.rows > features.pixels.size())
        return false;
    std::vector<int32_t> rows, distances;
    {
        // Held for the search alone and released before the two list locks below are taken.
        std::lock_guard<std::mutex> lock(m_indexLock);
        if (!searchNeighbours(m_lshIndex.get(), queries, rows, distances))
            return false;
    }
    const int32_t solver = m_settings.solverKind;
    const bool want2d = solver == 1 || solver == 2;
    // Without a point for every row no 3D pairs are formed. Solvers 0 and 1 then get an empty 3D
    // list, which verifyMatches turns into a report without a pose.
    const bool want3d = (solver == 0 || solver == 1) && features.points.size() >= queries.rows;
    const size_t n = size_t(queries.rows);
    if (want3d) {
        out.cameraPoints3d.reserve(n);
        out.worldPoints3d.reserve(n);
        out.keys3d.reserve(n);
    }
    if (want2d) {
        out.pixels2d.reserve(n);
        out.worldPoints2d.reserve(n);
        out.keys2d.reserve(n);
    }
    // Points lock first, then row-key lock: code that nests these two must keep this order or it
    // can deadlock.
    std::lock_guard<std::mutex> pointsLock(m_pointsLock);
    std::lock_guard<std::mutex> rowKeyLock(m_rowKeyLock);
    // Rows beyond either list are not yet whole (an insertion in flight): skipped. An index
    // without row keys (an old saved form) answers with key −1.
    const size_t usableRows =
        m_rowKeys.empty() ? m_worldPoints.size() : std::min(m_worldPoints.size(), m_rowKeys.size());
    for (size_t i = 0; i < n; ++i) {
        const int32_t best = rows[i * kNearestNeighbours];
        const int32_t d1 = distances[i * kNearestNeighbours];
        const int32_t d2 = distances[i * kNearestNeighbours + 1];
        if (best < 0 || size_t(best) >= usableRows || d1 >= m_settings.maxDescriptorDistance)
            continue;
        // The test is strict and in floating point: 30 against 40 gives 0.75, which passes a
        // threshold of 0.8 but not one of 0.75. The negated form also drops two distances of 0,
        // whose ratio is NaN, as an ambiguous match.
        if (!(m_settings.ratioThreshold > float(d1) / float(d2)))
            continue;
        const int64_t key = m_rowKeys.empty() ? RelocalizerResult::kNoKey : m_rowKeys[size_t(best)];
        const std::array<float, 3>& world = m_worldPoints[size_t(best)];
        // The 2D pair is stored before any look at depth. With solver 1 the 2D list can thus be
        // longer than the 3D list, and the same position in each may belong to different query
        // rows.
        if (want2d) {
            out.pixels2d.push_back(features.pixels[i]);
            out.worldPoints2d.push_back(world);
            out.keys2d.push_back(key);
        }
        if (want3d) {
            const std::array<float, 3>& camera = features.points[i];
            const float z = camera[2];
            // Only the depth along z is checked, and both limits are included.
            if (!std::isnan(z) && z >= m_indexSettings.minDepth && z <= m_indexSettings.maxDepth) {
                out.cameraPoints3d.push_back(camera);
                out.worldPoints3d.push_back(world);
                out.keys3d.push_back(key);
            }
        }
    }
    // True means the search ran, not that any pair survived; verifyMatches deals with lists that
    // are too short.
    return true;
}

// Runs the configured solver on the pairs. A pose with enough inliers becomes the result and gets
// a voted key; one with too few goes to rejectedPose; a solver without enough pairs leaves both
// empty. The pair counts are filled in before any early return.
KeyframeIndex::QueryReport KeyframeIndex::verifyMatches(double timestamp, const CameraImage& camera,
                                                        const DepthImage* depth, const Correspondences& matches,
                                                        const std::shared_ptr<CameraImage>& debugImage)
{
    QueryReport report;
    report.result.timestamp = timestamp;
    report.rejectedPose.timestamp = timestamp;
    report.pairCount2d = int32_t(matches.pixels2d.size());
    report.pairCount3d = int32_t(matches.cameraPoints3d.size());
    const int32_t sensorCode = sensorCodeOfCameraKind(camera.metadata.cameraKind);
    const KV::Intrinsics& intrinsics = camera.metadata.intrinsics;
    // Draws camera-space points through the camera's intrinsics. A point beyond the end of the
    // mask is painted as an outlier.
    const auto markProjected = [&](const std::vector<std::array<float, 3>>& points, const std::vector<bool>& mask,
                                   bool distort) {
        if (!debugImage)
            return;
        for (size_t i = 0; i < points.size(); ++i) {
            const ProjectedPixel p = projectPointWithIntrinsics(points[i][0], points[i][1], points[i][2], intrinsics,
                                                                distort);
            paintDebugMark(*debugImage, float(p.u), float(p.v),
                           i < mask.size() && mask[i] ? kInlierColour : kOutlierColour);
        }
    };

    // Lists of one kind that do not pair up (a caller's own matches) solve nothing.
    if (matches.cameraPoints3d.size() != matches.worldPoints3d.size() ||
        matches.pixels2d.size() != matches.worldPoints2d.size())
        return report;
    const RelocalizationSettings& s = m_settings;
    switch (s.solverKind) {
    case 0: {
        // A rigid transform needs at least three point pairs.
        if (matches.cameraPoints3d.size() < 3)
            break;
        RigidRansac ransac;
        ransac.setMaxIterations(int64_t(s.ransacIterations));
        ransac.setInlierThreshold(s.inlierDistance3d);
        ransac.setStopInliers(int64_t(s.stopCount3d));
        // Camera points are the source and world points the target, so the transform found maps
        // camera to world and serves directly as the camera pose.
        ransac.setSourcePoints(matches.cameraPoints3d.data(), matches.cameraPoints3d.data() + matches.cameraPoints3d.size());
        ransac.setTargetPoints(matches.worldPoints3d.data(), matches.worldPoints3d.data() + matches.worldPoints3d.size());
        const int64_t inliers = ransac.run();
        report.solverUsed = 0;
        report.inlierCount3d = int32_t(inliers);
        markProjected(matches.cameraPoints3d, ransac.inlierMask(), true);
        const RelocalizerResult pose = poseResult(poseOfTransform(ransac.transform()), sensorCode, depth, timestamp);
        // The minimum itself is not enough: with minInliers3d at 20, 21 inliers are needed.
        if (uint64_t(inliers) > s.minInliers3d) {
            report.result = pose;
            // The key has to follow the assignment above, which overwrites the whole result.
            report.result.key = voteForKeyframe(matches.keys3d, &ransac.inlierMask(), {}, nullptr, nullptr);
        } else if (inliers > 0) {
            report.rejectedPose = pose;
        }
        break;
    }
    case 1: {
        // Only the 3D count is checked, as matchFeatures stores a 2D pair for every 3D pair it
        // keeps.
        if (matches.cameraPoints3d.size() < 3)
            break;
        RigidRansacWithReprojection ransac;
        ransac.setCorrespondences(matches.cameraPoints3d.data(), matches.cameraPoints3d.data() + matches.cameraPoints3d.size(),
                                  matches.worldPoints3d.data(), matches.worldPoints3d.data() + matches.worldPoints3d.size());
        ransac.setObservations(intrinsics, matches.pixels2d.data(), matches.pixels2d.data() + matches.pixels2d.size(),
                               matches.worldPoints2d.data(), matches.worldPoints2d.data() + matches.worldPoints2d.size());
        ransac.setMaxIterations(int64_t(s.ransacIterations));
        ransac.setInlierThreshold(s.inlierDistance3d);
        ransac.setPixelThreshold(s.inlierDistance2d);
        ransac.setStopInliers3d(int64_t(s.stopCount3d));
        ransac.setStopInliers2d(int64_t(s.stopCount2d));
        int64_t inliers3d = 0, inliers2d = 0;
        ransac.run(inliers3d, inliers2d);
        report.solverUsed = 1;
        report.inlierCount3d = int32_t(inliers3d);
        report.inlierCount2d = int32_t(inliers2d);
        // The observed pixels are painted first, so projected 3D marks that fall on the same spot
        // cover them.
        if (debugImage)
            for (size_t i = 0; i < matches.pixels2d.size(); ++i)
                paintDebugMark(*debugImage, matches.pixels2d[i][0], matches.pixels2d[i][1],
                               i < ransac.inlierMask2d().size() && ransac.inlierMask2d()[i] ? kInlier2dColour
                                                                                          : kOutlier2dColour);
        markProjected(matches.cameraPoints3d, ransac.inlierMask3d(), true);
        const RelocalizerResult pose = poseResult(poseOfTransform(ransac.transform()), sensorCode, depth, timestamp);
        // Both counts must exceed their minimum. In the vote, a query row that is an inlier in
        // both lists counts twice.
        if (uint64_t(inliers3d) > s.minInliers3d && uint64_t(inliers2d) > s.minInliers2d) {
            report.result = pose;
            report.result.key = voteForKeyframe(matches.keys3d, &ransac.inlierMask3d(), matches.keys2d,
                                                &ransac.inlierMask2d(), nullptr);
        } else if (inliers3d > 0) {
            report.rejectedPose = pose;
        }
        break;
    }
    case 2: {
        // Three pairs leave several possible camera poses; the fourth settles which one holds.
        if (matches.pixels2d.size() < 4)
            break;
        std::vector<std::array<double, 3>> points(matches.worldPoints2d.size());
        std::vector<std::array<double, 2>> pixels(matches.pixels2d.size());
        for (size_t i = 0; i < points.size(); ++i) {
            points[i] = {matches.worldPoints2d[i][0], matches.worldPoints2d[i][1], matches.worldPoints2d[i][2]};
            pixels[i] = {matches.pixels2d[i][0], matches.pixels2d[i][1]};
        }
        PnpRansacSettings settings;
        // Clamped before narrowing: 5,000,000,000 iterations become 2,147,483,647, where a plain
        // cast would wrap to 705,032,704.
        settings.iterations = int32_t(std::min<uint64_t>(s.ransacIterations, uint64_t(std::numeric_limits<int32_t>::max())));
        settings.reprojectionError = s.inlierDistance2d;
        settings.confidence = kPnpConfidence;
        std::vector<int32_t> inliers;
        Pose3d solved;
        // Success is judged by the inlier list alone: when it is empty, the solved pose reaches
        // neither the result nor rejectedPose.
        solvePnpRansacPose(settings, intrinsics, points, pixels, inliers, solved);
        report.solverUsed = 2;
        report.inlierCount2d = int32_t(inliers.size());
        if (debugImage) {
            // Every pixel is first painted as an outlier, then the inliers are painted over,
            // because the solver gives indices and not a mask.
            for (const auto& pixel : matches.pixels2d)
                paintDebugMark(*debugImage, pixel[0], pixel[1], kOutlierColour);
            for (const int32_t i : inliers)
                if (i >= 0 && size_t(i) < matches.pixels2d.size())
                    paintDebugMark(*debugImage, matches.pixels2d[size_t(i)][0], matches.pixels2d[size_t(i)][1],
                                   kInlierColour);
        }
        const RelocalizerResult pose = poseResult(solved.toFloat(), sensorCode, depth, timestamp);
        if (inliers.size() > s.minInliers2d) {
            report.result = pose;
            report.result.key = voteForKeyframe({}, nullptr, matches.keys2d, nullptr, &inliers);
        } else if (!inliers.empty()) {
            report.rejectedPose = pose;
        }
        break;
    }
    default:
        break;
    }

    // Runs only on an accepted pose, and needs both a renderer and a depth image. Otherwise the
    // RANSAC pose stands unrefined.
    if (s.denseCheck && report.result.isValid() && m_renderer && m_renderer->renderer() && depth)
        denseCheck(report, camera, *depth);
    return report;
}

// Refines the pose by aligning the depth image to the rendered map. The result is invalidated if
// the alignment fails or has to move the pose further than the settings allow.
void KeyframeIndex::denseCheck(QueryReport& report, const CameraImage& camera, const DepthImage& depth)
{
    const int32_t sensorCode = sensorCodeOfCameraKind(camera.metadata.cameraKind);
    const Pose3f initial = referencedPoseOf(report.result).poseForSensor(sensorCode);
    Pose3f correction;
    if (!alignDepthToRenderedMap(*m_renderer, depth, initial, correction)) {
        invalidate(report.result);
        return;
    }
    // Saved because poseResult builds a fresh result, which would lose the voted key.
    const int64_t key = report.result.key;
    // The correction multiplies on the right, so it applies in the camera's own frame, not the
    // world's.
    report.result = poseResult(initial * correction, sensorCode, &depth, report.result.timestamp);
    report.result.key = key;
    if (!correctionWithin(correction, m_settings.maxCorrectionTranslation, m_settings.maxCorrectionRotation))
        invalidate(report.result);
}

} // namespace bv
