// Stereo partners by descriptor: every second-camera keypoint inside the first keypoint's epipolar
// band (its row, for a rectified pair) and within the octave and orientation limits is a
// candidate; the nearest descriptor wins when it passes the distance limit and the ratio test.
// Also the driver that writes the partners of either matcher into the keypoint set.

#include "slam/matching/StereoKeypointMatching.h"

#include "base/profiling/SteadyClock.h"
#include "features/matching/HammingDistance.h"
#include "slam/geometry/CameraPair.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/TwoViewMatrices.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

namespace {

constexpr uint32_t kNoDistance = std::numeric_limits<uint32_t>::max();
constexpr float kWideBandFactor = 5.0f;
constexpr float kBandLookupMargin = 1e-3f;
constexpr float kHalfTurnDegrees = 180.0f;
constexpr float kFullTurnDegrees = 360.0f;
constexpr size_t kDescriptorBytes = sizeof(Descriptor);

template <typename Source>
float singleBaselineX(const Source& source)
{
    const float stored = source.secondaryExtrinsics[0];
    return std::isnan(stored) ? float(source.secondaryFromPrimary.m[9]) : stored;
}

template <typename Source>
bool isRectified(const Source& source)
{
    const StoredExtrinsics& e = source.secondaryExtrinsics;
    Eigen::Vector4d q(e[3], e[4], e[5], e[6]);
    Eigen::Vector3d t(e[0], e[1], e[2]);
    if (q.hasNaN() || t.hasNaN()) {
        const Se3Pose<double> pose = toQuaternionTranslation(source.secondaryFromPrimary);
        q = Eigen::Vector4d(pose.values[0], pose.values[1], pose.values[2], pose.values[3]);
        t = Eigen::Vector3d(pose.values[4], pose.values[5], pose.values[6]);
    }
    return isRectifiedCameraPair(q, t, source.primaryIntrinsics, source.secondaryIntrinsics);
}

template <typename Source>
bool matchDescriptors(const StereoDescriptorMatchParams& params, const Source& source, bool rectified,
                      std::vector<KeypointPairMatch>& matches)
{
    const KeypointSet& set = source.detectedKeypoints;
    const std::vector<KeyPoint>& firsts = set.keypoints;
    const std::vector<KeyPoint>& seconds = set.secondaryKeypoints;
    const bool searchLeft = singleBaselineX(source) <= 0;

    Eigen::Matrix3f fundamental = Eigen::Matrix3f::Zero();
    if (!rectified) {
        Eigen::Matrix3d f;
        fundamentalFromPoses(Pose3d::identity(), source.secondaryFromPrimary.inversed(), source.primaryIntrinsics,
                             source.secondaryIntrinsics, f);
        fundamental = f.cast<float>();
    }
    const float bandScale = params.bandFactor * (params.wideBand ? kWideBandFactor : 1.0f);

    // A rectified pair's candidates lie in the first keypoint's row band: the second keypoints
    // ordered by row give them without visiting the others. The band is widened a little for the
    // lookup only (every candidate still takes the exact test below) and the candidates are
    // visited in index order, so the result is that of the exhaustive walk.
    std::vector<std::pair<float, size_t>> rows;
    std::vector<size_t> inBand;
    if (rectified) {
        rows.reserve(seconds.size());
        for (size_t pi = 0; pi < seconds.size(); ++pi)
            if (!std::isnan(seconds[pi].y))
                rows.emplace_back(seconds[pi].y, pi);
        std::sort(rows.begin(), rows.end());
    }

    for (size_t qi = 0; qi < firsts.size(); ++qi) {
        const KeyPoint& q = firsts[qi];
        const float band = q.levelScale * bandScale;
        if (rectified) {
            inBand.clear();
            const float reach = band * (1.0f + kBandLookupMargin) + kBandLookupMargin;
            auto it = std::lower_bound(rows.begin(), rows.end(), std::make_pair(q.y - reach, size_t(0)));
            for (; it != rows.end() && it->first <= q.y + reach; ++it)
                inBand.push_back(it->second);
            std::sort(inBand.begin(), inBand.end());
        }
        Eigen::Vector3f line = Eigen::Vector3f::Zero();
        float lineNorm = 0;
        if (!rectified) {
            line = fundamental * Eigen::Vector3f(q.x, q.y, 1.0f);
            lineNorm = std::sqrt(line[0] * line[0] + line[1] * line[1]);
        }
        uint32_t best = kNoDistance, second = kNoDistance;
        size_t bestIndex = KeypointPairMatch::kNone;
        const size_t candidates = rectified ? inBand.size() : seconds.size();
        for (size_t c = 0; c < candidates; ++c) {
            const size_t pi = rectified ? inBand[c] : c;
            const KeyPoint& p = seconds[pi];
            float e;
            if (rectified) {
                if (searchLeft ? p.x > q.x : p.x < q.x)
                    continue;
                e = q.y - p.y;
            } else {
                e = (line[0] * p.x + line[1] * p.y + line[2]) / lineNorm;
            }
            if (!(std::fabs(e) <= band) || std::abs(p.octave - q.octave) > params.octaveLimit)
                continue;
            float turn = std::fabs(p.angle - q.angle);
            if (turn > kHalfTurnDegrees)
                turn = kFullTurnDegrees - turn;
            if (turn > params.angleLimit)
                continue;
            const uint32_t d = hammingDistance(set.descriptors.at(qi).data(),
                                               set.secondaryDescriptors.at(pi).data(), kDescriptorBytes);
            if (d < best) {
                second = best;
                best = d;
                bestIndex = pi;
            } else if (d < second) {
                second = d;
            }
        }
        if (bestIndex != KeypointPairMatch::kNone && best <= params.distanceLimit &&
            params.ratio > float(best) / float(second))
            matches.push_back({qi, bestIndex, best});
    }
    return !matches.empty();
}

// The second-camera list of `set` rebuilt index-aligned with its first-camera list: entry i is
// the old second-camera keypoint the match gives i, or the unset keypoint. Matches whose indices
// fall outside this set's lists are skipped (a raw set that was never gathered stays empty).
void alignPartners(KeypointSet& set, const std::vector<KeypointPairMatch>& matches)
{
    std::vector<KeyPoint> partners(set.keypoints.size());
    for (const KeypointPairMatch& m : matches)
        if (m.query < partners.size() && m.index < set.secondaryKeypoints.size())
            partners[m.query] = set.secondaryKeypoints[m.index];
    set.secondaryKeypoints = std::move(partners);
}

// The second-camera list of `set` as its first-camera list shifted left by the disparities
// (unset where a disparity is NaN or missing).
void shiftPartners(KeypointSet& set, const std::vector<float>& disparities)
{
    set.secondaryKeypoints = set.keypoints;
    for (size_t i = 0; i < set.secondaryKeypoints.size(); ++i) {
        if (i >= disparities.size() || std::isnan(disparities[i]))
            set.secondaryKeypoints[i] = KeyPoint();
        else
            set.secondaryKeypoints[i].x -= disparities[i];
    }
}

// The working set (undistorted positions) and the raw set beside it (gridded, as detected) get
// their partners at the same indices.
template <typename Source>
void matchStereo(const SparseConfig& config, Source& source, ThreadPool* pool, double* elapsedMs)
{
    const double start = nowInMilliseconds();
    KeypointSet& working = source.detectedKeypoints;
    KeypointSet& raw = source.griddedKeypoints;
    if (config.stereoDescriptorMatching()) {
        std::vector<KeypointPairMatch> matches;
        matchStereoDescriptors(stereoDescriptorMatchParams(config), source,
                               isRectifiedStereoSource(source), matches);
        alignPartners(working, matches);
        alignPartners(raw, matches);
    } else {
        std::vector<float> disparities;
        blockMatchStereoKeypoints(stereoBlockMatchParams(config), source, disparities, pool);
        if (disparities.size() < working.keypoints.size())
            throw std::out_of_range("invalid vector<T> subscript");
        shiftPartners(working, disparities);
        shiftPartners(raw, disparities);
    }
    if (elapsedMs)
        *elapsedMs = nowInMilliseconds() - start;
}

} // namespace

StereoDescriptorMatchParams stereoDescriptorMatchParams(const SparseConfig& config)
{
    StereoDescriptorMatchParams p;
    p.bandFactor = float(config.epipolarSigmaFactor());
    p.wideBand = config.stereoWideRowTolerance();
    return p;
}

bool matchStereoDescriptors(const StereoDescriptorMatchParams& params, const Frame& frame, bool rectified,
                            std::vector<KeypointPairMatch>& matches)
{
    return matchDescriptors(params, frame, rectified, matches);
}

bool matchStereoDescriptors(const StereoDescriptorMatchParams& params, const FrameImageData& image,
                            bool rectified, std::vector<KeypointPairMatch>& matches)
{
    return matchDescriptors(params, image, rectified, matches);
}

bool isRectifiedStereoSource(const Frame& frame) { return isRectified(frame); }
bool isRectifiedStereoSource(const FrameImageData& image) { return isRectified(image); }

void matchStereoKeypoints(const SparseConfig& config, Frame& frame, ThreadPool* pool, double* elapsedMs)
{
    matchStereo(config, frame, pool, elapsedMs);
}

void matchStereoKeypoints(const SparseConfig& config, FrameImageData& image, ThreadPool* pool,
                          double* elapsedMs)
{
    matchStereo(config, image, pool, elapsedMs);
}

} // namespace slam
} // namespace bv
