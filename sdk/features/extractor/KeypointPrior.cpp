// Prior-guided retention: candidates near a prior keypoint's predicted position are described and
// the nearest in Hamming distance is re-found; after thinning, re-found keypoints replace the
// weakest selected ones.

#include "features/extractor/KeypointExtractor.h"

#include "features/descriptors/RotatedBrief.h"
#include "features/keypoints/KeypointResponse.h"
#include "features/matching/HammingDistance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace bv {

namespace {

// A candidate is compared when its squared distance to the target is at most this (≈ 7.07 px).
constexpr float kSearchRadiusSquared = 50.0f;
// A candidate is kept when its best Hamming distance is below this.
constexpr int32_t kAcceptedDistance = 80;
// Starting value of the best-distance search. It lies above kAcceptedDistance, so a prior keypoint
// with no comparable candidate marks nothing.
constexpr int32_t kNoPriorDistance = 10000;
// Re-found and selected keypoints closer than this (squared pixels) are one keypoint.
constexpr float kCoincidentSquared = 0.1f;
constexpr float kNoMinimum = 1e10f;
constexpr float kPixelCentre = 0.5f;

// The per-thread scratch of the prior matching. The pattern is rebuilt when its key changes.
struct PriorScratch {
    // The last element is the descriptor size in bytes, which matchPriorOnLevel requires to be
    // positive. The -1 start therefore cannot equal a real key, and the first matching call on a
    // thread builds the pattern.
    std::tuple<int32_t, int32_t, int32_t, int32_t> patternKey{-1, -1, -1, -1};
    std::vector<PatternPoint> pattern;
    // Per candidate: 0 not tried yet, 1 descriptor row filled, 2 patch leaves the image.
    std::vector<uint8_t> described;
    std::vector<uint8_t> kept;
    // One row per candidate, read only where described is 1, so rows left by an earlier call do no
    // harm.
    std::vector<uint8_t> descriptors;
    int32_t reach = 0;
};

PriorScratch& priorScratch()
{
    thread_local PriorScratch scratch;
    return scratch;
}

// Whether the centroid patch and the pattern, turned any way, stay inside the image around the
// rounded position.
bool readsInside(const CameraImage& image, float x, float y, int32_t reach)
{
    if (!(std::isfinite(x) && std::isfinite(y)))
        return false;
    // With reach 15 and width 100, rounded x from 15 to 84 passes: 84 + 15 = 99 is the last
    // column, while 85 would read column 100.
    const float cx = std::nearbyint(x), cy = std::nearbyint(y);
    return cx - float(reach) >= 0 && cy - float(reach) >= 0 &&
           cx + float(reach) < float(image.width) && cy + float(reach) < float(image.height);
}

} // namespace

// Walks the prior keypoints, marks the best candidate of each in kept, then appends the marked
// candidates to refound. The list of candidates keeps its length, but those described here get a
// new angle.
void KeypointExtractor::matchPriorOnLevel(const Settings& settings, int32_t levelIndex,
                                          const CameraImage& image, float scaleX, float scaleY,
                                          const KeypointPrior& prior,
                                          std::vector<KeyPoint>& candidates,
                                          std::vector<KeyPoint>& refound)
{
    const int32_t bytes = prior.descriptors.width;
    if (prior.keypoints.empty() || candidates.empty() || bytes <= 0)
        return;
    PriorScratch& s = priorScratch();
    const auto key = std::make_tuple(settings.alternativePattern, settings.patchSize,
                                     settings.tupleSize, bytes);
    if (s.patternKey != key) {
        s.pattern.clear();
        makeDescriptorPattern(settings.alternativePattern, settings.patchSize, settings.tupleSize,
                              bytes, s.pattern);
        s.reach = std::max(descriptorPatternReach(s.pattern), kCentroidHalfPatch);
        s.patternKey = key;
    }
    const size_t n = candidates.size();
    s.described.assign(n, 0);
    s.kept.assign(n, 0);
    if (s.descriptors.size() != n * size_t(bytes))
        s.descriptors.assign(n * size_t(bytes), 0);

    const float inverseX = 1.0f / scaleX, inverseY = 1.0f / scaleY;
    for (size_t k = 0; k < prior.keypoints.size(); ++k) {
        // Only neighbouring octaves are compared: level 2 takes prior keypoints of octaves 1 to 3.
        // The 64-bit difference cannot overflow.
        if (std::abs(int64_t(levelIndex) - int64_t(prior.keypoints[k].octave)) > 1)
            continue;
        // Brings the predicted position to this level's pixels: at scaleX 2, a prediction of 101
        // becomes 50.5 - 0.5 = 50.
        const float tx = inverseX * prior.predictedPositions[k].x - kPixelCentre;
        const float ty = inverseY * prior.predictedPositions[k].y - kPixelCentre;
        const uint8_t* wanted =
            prior.descriptors.pixels.data() + int64_t(k) * prior.descriptors.stride;
        int32_t best = kNoPriorDistance;
        int64_t bestIndex = -1;
        for (size_t w = 0; w < n; ++w) {
            KeyPoint& c = candidates[w];
            const float dx = c.x - tx, dy = c.y - ty;
            const float d2 = dx * dx + dy * dy;
            if (d2 > kSearchRadiusSquared)
                continue;
            uint8_t* row = &s.descriptors[w * size_t(bytes)];
            // Descriptors are computed on first need and reused for later prior keypoints, so
            // candidates far from every prediction cost nothing.
            if (!s.described[w]) {
                s.described[w] = 1;
                // A candidate whose patch leaves the image cannot be described: never matched.
                if (!readsInside(image, c.x, c.y, s.reach)) {
                    s.described[w] = 2;
                    continue;
                }
                c.angle = intensityCentroidAngle(image, c.x, c.y);
                computeRotatedBriefDescriptor(c, image, s.pattern, row, bytes,
                                              uint32_t(settings.tupleSize));
            }
            if (s.described[w] == 2)
                continue;
            const int32_t h = int32_t(hammingDistance(wanted, row, size_t(bytes)));
            // Strictly less, so the earlier candidate wins a tie.
            if (h < best) {
                best = h;
                bestIndex = int64_t(w);
            }
        }
        // A distance of 79 is accepted, 80 is not. Several prior keypoints may pick the same
        // candidate; the flag makes it appear once in refound.
        if (best < kAcceptedDistance && bestIndex >= 0)
            s.kept[size_t(bestIndex)] = 1;
    }
    for (size_t w = 0; w < n; ++w)
        if (s.kept[w])
            refound.push_back(candidates[w]);
}

void mergeRefoundKeypoints(const std::vector<std::vector<KeyPoint>>& refoundLists,
                           int32_t levelIndex, std::vector<KeyPoint>& selected)
{
    if (refoundLists.empty() || levelIndex < 0 || size_t(levelIndex) >= refoundLists.size())
        return;
    const std::vector<KeyPoint>& refound = refoundLists[size_t(levelIndex)];
    if (refound.empty())
        return;
    // With at least as many re-found keypoints as selected ones, the selection is replaced
    // outright and may grow: 5 re-found against 3 selected gives 5.
    if (refound.size() >= selected.size()) {
        selected = refound;
        return;
    }
    std::vector<uint8_t> present(refound.size(), 0), taken(selected.size(), 0);
    // Pairs each selected keypoint with its nearest re-found one. A pair within about 0.32 px
    // counts as the same point: the selected entry is protected from replacement and the re-found
    // one needs no slot.
    for (size_t l = 0; l < selected.size(); ++l) {
        float nearest = kNoMinimum;
        size_t nearestIndex = refound.size();
        for (size_t c = 0; c < refound.size(); ++c) {
            const float dx = refound[c].x - selected[l].x, dy = refound[c].y - selected[l].y;
            const float d2 = dx * dx + dy * dy;
            if (d2 < nearest) {
                nearest = d2;
                nearestIndex = c;
            }
        }
        if (nearestIndex < refound.size() && nearest < kCoincidentSquared) {
            taken[l] = 1;
            present[nearestIndex] = 1;
        }
    }
    // Each re-found keypoint still absent overwrites the unprotected selected entry with the
    // lowest response, so the size of the selection stays the same from here on.
    for (size_t c = 0; c < refound.size(); ++c) {
        if (present[c])
            continue;
        float weakest = kNoMinimum;
        size_t weakestIndex = selected.size();
        for (size_t l = 0; l < selected.size(); ++l) {
            if (!taken[l] && selected[l].response < weakest) {
                weakest = selected[l].response;
                weakestIndex = l;
            }
        }
        // Several selected entries can coincide with one re-found keypoint, so free slots may run
        // out; a re-found keypoint without a slot is dropped.
        if (weakestIndex < selected.size()) {
            selected[weakestIndex] = refound[c];
            // Protects the new entry from being overwritten by the next re-found keypoint.
            taken[weakestIndex] = 1;
            present[c] = 1;
        }
    }
}

} // namespace bv
