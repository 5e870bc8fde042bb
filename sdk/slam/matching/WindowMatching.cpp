/*
 * Pairs the keypoints of two frames by descriptor distance, with WindowClaims holding the
 * assignment in both directions. Each matcher builds one WindowClaims, predicts a position for
 * each keypoint of a that it searches, calls claim for it, and lets collect write out what still
 * stands at the end. Because a later claim can take a keypoint of b from an earlier one, results
 * are final only after the last claim. The initialisation matcher therefore filters by rotation
 * between its last claim and collect.
 */
#include "slam/matching/WindowMatching.h"

#include "features/matching/HammingDistance.h"
#include "slam/matching/TwoViewRotationBins.h"
#include "slam/records/SparseConfig.h"

#include <stdexcept>

namespace bv {
namespace slam {

namespace window_detail {

constexpr size_t kDescriptorBytes = 32;
// Above any distance between 32-byte descriptors, which is at most 256, so an unclaimed keypoint
// of b is open to every candidate.
constexpr uint32_t kNoClaim = 0xFFFFFFFFu;
// The starting best and second-best distances of a keypoint's window.
constexpr uint32_t kNoCandidate = 2147483647u;
constexpr int32_t kUnmatched = -1;
// Octave bounds of a grid query: every octave, or full resolution only.
constexpr int32_t kAnyMinOctave = 0;
constexpr int32_t kAnyMaxOctave = -1;
constexpr int32_t kBaseOctave = 0;

// The one-to-one assignment of a's keypoints to b's.
class WindowClaims
{
public:
    // Keeps references into both frames, so they must outlive this object and stay unchanged while
    // it is used.
    WindowClaims(const Frame& a, const Frame& b)
        : m_a(a.detectedKeypoints), m_b(b.detectedKeypoints), m_grid(b.featureGrid),
          m_matchOfA(a.detectedKeypoints.keypoints.size(), kUnmatched),
          m_matchOfB(b.detectedKeypoints.keypoints.size(), kUnmatched),
          m_bestDistanceOfB(b.detectedKeypoints.keypoints.size(), kNoClaim)
    {
        // claim reads a's descriptors by unchecked index, so the sizes are verified once here.
        if (m_a.descriptors.size() < m_a.keypoints.size() ||
            m_b.descriptors.size() < m_b.keypoints.size())
            throw std::out_of_range("window matching: fewer descriptors than keypoints");
    }

    // Searches the window of half-size `radius` around (u, v) for keypoint i of a and claims
    // the best candidate when it passes. Returns the claimed keypoint of b, or kUnmatched.
    int32_t claim(size_t i, float u, float v, float radius, int32_t minOctave, int32_t maxOctave)
    {
        m_grid.featuresInArea(u, v, radius, minOctave, maxOctave, m_found, m_indices);
        uint32_t best = kNoCandidate;
        uint32_t second = kNoCandidate;
        int32_t bestIndex = kUnmatched;
        for (uint64_t j : m_indices) {
            const uint32_t d = hammingDistance(m_a.descriptors[i].data(),
                                               m_b.descriptors.at(j).data(), kDescriptorBytes);
            // A candidate already held at an equal or smaller distance is passed over entirely:
            // ties stay with the earlier claimant, and it does not count as second best either.
            if (m_bestDistanceOfB.at(j) <= d)
                continue;
            // The former best becomes the second best. Distances 60, 40, 45 in turn give best 40
            // and second 45.
            if (d < best) {
                second = best;
                best = d;
                bestIndex = int32_t(j);
            } else if (d < second) {
                second = d;
            }
        }
        // Best 40 with second 45 passes, since 0.9 × 45 = 40.5 > 40; with second 44 it fails at
        // 39.6. A lone candidate leaves second at kNoCandidate and so passes the ratio. A distance
        // of exactly 50 is still accepted.
        if (bestIndex == kUnmatched || best > kWindowMatchDistanceLimit ||
            !(kWindowMatchRatio * float(second) > float(best)))
            return kUnmatched;
        // If a's keypoint 3 holds b's 7 at distance 30 and keypoint 9 finds it at 22, keypoint 3
        // becomes unmatched and is not searched again, while 9 takes over with 22 as the new
        // distance to beat.
        const int32_t previous = m_matchOfB[size_t(bestIndex)];
        if (previous >= 0)
            m_matchOfA[size_t(previous)] = kUnmatched;
        m_matchOfA[i] = bestIndex;
        m_matchOfB[size_t(bestIndex)] = int32_t(i);
        m_bestDistanceOfB[size_t(bestIndex)] = best;
        return bestIndex;
    }

    // Writable so that a caller can drop matches. Dropping one leaves b's claim and distance in
    // place, so do it after the last claim.
    std::vector<int32_t>& matchOfA() { return m_matchOfA; }

    // Every standing match in increasing index of a.
    void collect(std::vector<KeypointPairMatch>& matches) const
    {
        // Reading from a's side skips dropped matches, and the distance stored for b belongs to
        // its latest claimant, the one still listed here.
        for (size_t i = 0; i < m_matchOfA.size(); ++i) {
            const int32_t j = m_matchOfA[i];
            if (j >= 0)
                matches.push_back({i, uint64_t(j), m_bestDistanceOfB[size_t(j)]});
        }
    }

private:
    const KeypointSet& m_a;
    const KeypointSet& m_b;
    const FeatureGrid& m_grid;
    std::vector<int32_t> m_matchOfA;
    std::vector<int32_t> m_matchOfB;
    std::vector<uint32_t> m_bestDistanceOfB;
    // Output buffers passed to the grid query on each claim; only the indices are read here.
    std::vector<KeyPoint> m_found;
    std::vector<uint64_t> m_indices;
};

} // namespace window_detail

namespace wd = window_detail;

void matchKeypointsByHomography(const SparseConfig& /*config*/, const Frame& a, const Frame& b,
                                const Eigen::Matrix3d& h, std::vector<KeypointPairMatch>& matches)
{
    matches.clear();
    wd::WindowClaims claims(a, b);
    const std::vector<KeyPoint>& keypoints = a.detectedKeypoints.keypoints;
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const double x = keypoints[i].x;
        const double y = keypoints[i].y;
        // Homogeneous scale of the mapped point, computed in double and narrowed to float only
        // after the division.
        const double w = h(2, 0) * x + h(2, 1) * y + h(2, 2);
        const float u = float((h(0, 0) * x + h(0, 1) * y + h(0, 2)) / w);
        const float v = float((h(1, 0) * x + h(1, 1) * y + h(1, 2)) / w);
        claims.claim(i, u, v, kHomographyWindow, wd::kAnyMinOctave, wd::kAnyMaxOctave);
    }
    claims.collect(matches);
}

void matchKeypointsForInitialization(const SparseConfig& config, const Frame& a, const Frame& b,
                                     std::vector<KeyPoint>& previousPositions,
                                     std::vector<KeypointPairMatch>& matches)
{
    // Cleared before the size check, so the output is empty even when this throws.
    matches.clear();
    const std::vector<KeyPoint>& keypointsA = a.detectedKeypoints.keypoints;
    const std::vector<KeyPoint>& keypointsB = b.detectedKeypoints.keypoints;
    if (previousPositions.size() != keypointsA.size())
        throw std::invalid_argument(
            "initialisation matching: one previous position per keypoint of the first frame");
    const bool second = config.orientationFromSecondAngle;
    wd::WindowClaims claims(a, b);
    two_view::RotationHistogram histogram{};
    for (size_t i = 0; i < keypointsA.size(); ++i) {
        if (keypointsA[i].octave > wd::kBaseOctave)
            continue;
        const KeyPoint& previous = previousPositions[i];
        const int32_t j = claims.claim(i, previous.x, previous.y, kInitializationWindow,
                                       wd::kBaseOctave, wd::kBaseOctave);
        // The vote is cast when the claim is made and stays if a later keypoint takes the match
        // over.
        if (j >= 0)
            ++histogram[size_t(two_view::rotationBin(keypointsA[i], keypointsB[size_t(j)], second))];
    }

    // The dominant bins depend on the whole histogram, so filtering needs a second pass, which
    // computes each standing match's bin again.
    std::vector<int32_t> bins;
    two_view::dominantRotationBins(histogram, bins);
    std::vector<int32_t>& matchOfA = claims.matchOfA();
    for (size_t i = 0; i < matchOfA.size(); ++i) {
        const int32_t j = matchOfA[i];
        if (j < 0)
            continue;
        // Orientations 10 in a and 350 in b differ by -340, which becomes 20 and, divided by 30
        // and rounded, bin 1.
        const int32_t bin = two_view::rotationBin(keypointsA[i], keypointsB[size_t(j)], second);
        bool kept = false;
        for (int32_t chosen : bins)
            kept = kept || chosen == bin;
        // A kept match moves its search centre for the next call; dropped and unmatched keypoints
        // keep their former position.
        if (kept)
            previousPositions[i] = keypointsB[size_t(j)];
        else
            matchOfA[i] = wd::kUnmatched;
    }
    claims.collect(matches);
}

} // namespace slam
} // namespace bv
