// Extraction over a built pyramid: the budget shared over the levels, detection per level
// (possibly on the pool), thinning by region splitting or the cell pyramid, re-found prior
// keypoints merged back, then level, size and orientation stamped on every keypoint.

#include "features/extractor/KeypointExtractor.h"

#include "base/Exception.h"
#include "base/threads/ThreadPool.h"
#include "features/distribution/KeypointCellPyramid.h"
#include "features/distribution/KeypointRegions.h"
#include "features/keypoints/KeypointList.h"
#include "features/keypoints/KeypointResponse.h"
#include "frames/camera/CameraModel.h"

#include <cmath>
#include <string>

namespace bv {

namespace {

// Selection list reserve of region splitting.
constexpr size_t kSelectionReserve = 1000;
// Regions added to the grid storage after a level found it too small.
constexpr size_t kGridStorageGrowth = 256;
// Depth of the point on a keypoint's ray to which the gravity vector is added.
constexpr double kGravityRayDepth = 3.0;
constexpr double kDegreesPerRadian = 180.0 / M_PI;
constexpr float kFullTurn = 360.0f;

// Scratch of the calling thread, kept between calls: re-found lists, the grid storage and the
// regions of region splitting (whose keypoint queues keep their memory for the next level).
struct ExtractionScratch {
    // Indexed by pyramid level. The outer vector only grows, so after a taller pyramid it holds
    // more lists than the current call uses.
    std::vector<std::vector<KeyPoint>> refound;
    // extractFromLevels enlarges this after a level reports failure, so the larger size serves the
    // next level and later calls on the same thread.
    std::vector<KeypointRegion> gridStorage;
    std::vector<KeypointRegion> splitRegions;
};

// The reference belongs to the thread that calls this. extractFromLevels fetches it once and lets
// its jobs write through that reference; a job calling this function on a worker would get the
// worker's own scratch, and its re-found lists would never reach the merge.
ExtractionScratch& extractionScratch()
{
    thread_local ExtractionScratch scratch;
    return scratch;
}

bool gravityIsKnown(const BVVector3<float>& g)
{
    // Only NaN marks gravity as unknown; a zero or infinite vector counts as known.
    return !std::isnan(g.x) && !std::isnan(g.y) && !std::isnan(g.z);
}

// The keypoint the selection keeps from a region: its only one, else the first strongest.
const KeyPoint& strongestOf(const KeypointRegion& region)
{
    // front() needs a non-empty region, which the caller checks first. The strict comparison keeps
    // the earlier of equal responses: 5, 9, 9 yields the second keypoint.
    const KeyPoint* best = &region.keypoints.front();
    for (const KeyPoint& k : region.keypoints)
        if (k.response > best->response)
            best = &k;
    return *best;
}

// The direction in which gravity leaves a keypoint's pixel, in degrees in (−180, 180]; NaN when
// it cannot be formed (the lifted point in the camera plane, or no usable intrinsics).
float perKeypointGravityAngle(const KV::Intrinsics& in, const BVVector3<float>& g,
                              const KeyPoint& k)
{
    const bool distorted = !in.k1k2k3p1p2AreZero();
    float u = k.x, v = k.y;
    if (distorted)
        Intrinsics::undistortPixel(in, k.x, k.y, u, v);
    // Lifts the pixel to depth 3 on its viewing ray and moves it by gravity. With fx = 500, cx =
    // 320 and u = 420 the lifted X is 3 · 100 / 500 = 0.6 before g.x is added.
    const double X = kGravityRayDepth * (double(u) - in.cx) / in.fx + g.x;
    const double Y = kGravityRayDepth * (double(v) - in.cy) / in.fy + g.y;
    const double Z = kGravityRayDepth + g.z;
    if (Z == 0)
        return NAN;
    // Projects the moved point back. For g = (0, 1, 0), fy = 500 and a keypoint on the row cy, the
    // point moves from (0.6, 0, 3) to (0.6, 1, 3) and lands about 167 pixels lower in the same
    // column, so the angle is 90.
    float pu = float(in.fx * X / Z + in.cx);
    float pv = float(in.fy * Y / Z + in.cy);
    // k.x and k.y are distorted pixels, so the projected point must be distorted again before the
    // two are subtracted.
    if (distorted)
        Intrinsics::distortPixel(in, pu, pv, pu, pv);
    const double angle = std::atan2(double(pv - k.y), double(pu - k.x)) * kDegreesPerRadian;
    // A zero focal length surfaces here as NaN from the divisions above and is passed on as "no
    // angle", which orientLevel tests for.
    return std::isfinite(angle) ? float(angle) : NAN;
}

} // namespace

// Takes the first term of a geometric series with ratio f that sums to maxFeatures. For 1000
// features, factor 2 and 3 levels the first term is 571.43, so the budgets are 571, 286 and the
// remainder 143. A factor of 1 would divide zero by zero; the constructor rejects it.
std::vector<int32_t> KeypointExtractor::levelBudgets(int32_t maxFeatures, double scaleFactor,
                                                     int32_t levels)
{
    std::vector<int32_t> budgets;
    if (levels < 1)
        return budgets;
    const float f = float(1.0 / scaleFactor);
    float n = (1.0f - f) * float(maxFeatures) / (1.0f - float(std::pow(double(f), double(levels))));
    int64_t sum = 0;
    for (int32_t i = 0; i + 1 < levels; ++i) {
        budgets.push_back(int32_t(std::nearbyint(n)));
        sum += budgets.back();
        // The unrounded value is carried on, so rounding errors do not build up from level to
        // level.
        n *= f;
    }
    // Rounding up can spend more than the budget before the last level: 7 features at factor 1.2
    // over 8 levels give 2, 1, 1, 1, 1, 1, 1, which is already 8. The clamp turns the remainder −1
    // into 0, and the total stays one above maxFeatures.
    budgets.push_back(int32_t(std::max<int64_t>(0, int64_t(maxFeatures) - sum)));
    return budgets;
}

void KeypointExtractor::extractFromLevels(const std::vector<PyramidLevel>& levels,
                                          const BVVector3<float>& gravity,
                                          const KeypointMask& mask,
                                          std::vector<std::vector<KeyPoint>>& perLevel,
                                          ThreadPool* pool, const KeypointPrior* prior) const
{
    const Settings& s = m_settings;
    // Counts the levels of the pyramid passed in, which may differ from Settings::levels. The
    // parity test is therefore repeated here although the constructor made it on the setting;
    // stampAndOrient reads level i + 1 for every even i.
    const int32_t L = int32_t(levels.size());
    if (s.pairedLevels && L % 2 != 0)
        throwNamedException("KeypointExtractor", "pairedLevels needs an even number of pyramid "
                                                 "levels, the pyramid has " + std::to_string(L));
    for (int32_t i = 0; i < L; ++i)
        if (!levels[size_t(i)].image)
            throwNamedException("KeypointExtractor",
                                "pyramid level " + std::to_string(i) + " has no image");
    if (prior && !prior->keypoints.empty()) {
        const size_t n = prior->keypoints.size();
        const PixelImage& d = prior->descriptors;
        // The last row needs only its width, not a full stride: 3 rows of 32 bytes at stride 40
        // need 40 · 2 + 32 = 112 bytes. n − 1 cannot wrap because the prior is not empty here.
        if (d.width <= 0 || d.width > kDescriptorBytes || size_t(d.height) < n ||
            d.stride < d.width ||
            d.pixels.size() < uint64_t(d.stride) * uint64_t(n - 1) + uint64_t(d.width) ||
            prior->predictedPositions.size() < n)
            throwNamedException("KeypointExtractor",
                                "the prior's descriptors or predicted positions do not cover its "
                                "keypoints");
    }

    const std::vector<int32_t> budgets = levelBudgets(s.maxFeatures, s.scaleFactor, L);
    perLevel.resize(size_t(L));

    ExtractionScratch& scratch = extractionScratch();
    if (scratch.refound.size() < size_t(L))
        scratch.refound.resize(size_t(L));
    std::vector<std::vector<KeyPoint>>& refound = scratch.refound;

    // Detection.
    const int32_t step = s.pairedLevels ? 2 : 1;
    // Each job touches only the entries of its own level, so the jobs need no lock. The re-found
    // list is cleared first because detectLevel appends to it.
    const auto detect = [&](int32_t i) {
        refound[size_t(i)].clear();
        detectLevel(levels[size_t(i)], mask, budgets[size_t(i)], i, perLevel[size_t(i)],
                    refound[size_t(i)], prior);
    };
    // Paired mode visits even levels only, so it runs this stepping loop on the calling thread
    // even when a pool is given.
    if (!pool || s.pairedLevels) {
        for (int32_t i = 0; i < L; i += step)
            detect(i);
    } else {
        runEachIndex(pool, L, detect);
    }
    // Levels the detection did not visit keep no re-found keypoints of an earlier call.
    for (int32_t i = 1; s.pairedLevels && i < L; i += 2)
        refound[size_t(i)].clear();

    // Selection.
    if (s.cellPyramidSelection) {
        std::unique_ptr<KeypointCellPyramid> cells = KeypointCellPyramid::create();
        std::vector<KeyPoint> chosen;
        for (int32_t i = 0; i < L; i += step) {
            const CameraImage& image = *levels[size_t(i)].image;
            cells->reset(0, 0, float(image.width), float(image.height));
            chosen.clear();
            cells->select(perLevel[size_t(i)], budgets[size_t(i)], chosen);
            perLevel[size_t(i)] = chosen;
            // Merging after the thinning lets re-found keypoints stay even where the selection
            // would have dropped them.
            mergeRefoundKeypoints(refound, i, perLevel[size_t(i)]);
        }
    } else {
        std::vector<KeyPoint> chosen;
        chosen.reserve(kSelectionReserve);
        std::vector<KeypointRegion>& regions = scratch.splitRegions;
        std::vector<KeypointRegion*> gridRegions;
        // Not reset per level, so outputIndex numbers the chosen keypoints across the whole call.
        int32_t counter = 0;
        for (int32_t i = 0; i < L; i += step) {
            const CameraImage& image = *levels[size_t(i)].image;
            RegionSplitRequest request;
            request.width = float(image.width);
            request.height = float(image.height);
            request.targetCount = budgets[size_t(i)];
            chosen.clear();
            const auto take = [&](const KeypointRegion& region) {
                if (region.keypoints.empty())
                    return;
                chosen.push_back(strongestOf(region));
                chosen.back().outputIndex = counter++;
            };
            if (s.gridSplitting) {
                bool failed = false;
                distributeKeypointsByGridSplitting(request, perLevel[size_t(i)],
                                                   scratch.gridStorage, gridRegions, failed);
                // The regions must be read before the storage is resized below, since resizing may
                // move its elements and leave pointers into it dangling.
                for (const KeypointRegion* region : gridRegions)
                    take(*region);
                // The level that failed keeps what it was given and is not split again; the growth
                // only helps later splits.
                if (failed)
                    scratch.gridStorage.resize(scratch.gridStorage.size() + kGridStorageGrowth);
            } else {
                distributeKeypointsByRegionSplitting(request, perLevel[size_t(i)], regions);
                for (const KeypointRegion& region : regions)
                    take(region);
            }
            // Copied rather than moved, so chosen keeps its memory for the next level.
            perLevel[size_t(i)] = chosen;
            mergeRefoundKeypoints(refound, i, perLevel[size_t(i)]);
        }
    }

    // Runs after the merge so that re-found keypoints are stamped and oriented like the selected
    // ones.
    stampAndOrient(levels, gravity, perLevel, pool);
}

void KeypointExtractor::stampAndOrient(const std::vector<PyramidLevel>& levels,
                                       const BVVector3<float>& gravity,
                                       std::vector<std::vector<KeyPoint>>& perLevel,
                                       ThreadPool* pool) const
{
    const Settings& s = m_settings;
    const int32_t L = int32_t(levels.size());
    const int32_t step = s.pairedLevels ? 2 : 1;
    const float P = float(s.patchSize);
    const bool known = gravityIsKnown(gravity);
    float imageAngle = NAN;
    if (known && !s.perKeypointGravity) {
        // Gives one angle for the whole image, from the x and y components alone. Gravity (0, 1)
        // gives 0 + 90 = 90 degrees; (−1, −1) gives −135 + 90 = −45, which the wrap turns into
        // 315.
        double a = std::atan2(double(gravity.x), double(gravity.y)) + M_PI / 2;
        if (a < 0)
            a += 2 * M_PI;
        imageAngle = float(a * kDegreesPerRadian);
    }
    for (int32_t i = 0; i < L; i += step) {
        const PyramidLevel& level = levels[size_t(i)];
        for (KeyPoint& k : perLevel[size_t(i)]) {
            k.octave = i;
            // The size is in full-resolution pixels although x and y are still level pixels: a
            // patch of 31 at scale 1.2 gives 37.2.
            k.size = P * (level.scaleX + level.scaleY) / 2;
        }
        if (s.pairedLevels) {
            const PyramidLevel& next = levels[size_t(i) + 1];
            std::vector<KeyPoint>& copies = perLevel[size_t(i) + 1];
            // Copied before orientation, so each level of the pair takes its angles from its own
            // image. Whatever the odd list held is replaced.
            copies = perLevel[size_t(i)];
            for (KeyPoint& k : copies) {
                k.octave += 1;
                k.size = P * (next.scaleX + next.scaleY) / 2;
                // Goes through full resolution to the next level: x = 120 at scale 1 becomes 100
                // at scale 1.2.
                k.x = k.x * level.scaleX / next.scaleX;
                k.y = k.y * level.scaleY / next.scaleY;
            }
            // The border is wider relative to a smaller level, so copies may be dropped and the
            // two lists need not match index by index.
            filterKeypointsByBorder(copies, next.image->width, next.image->height, s.border);
        }
        orientLevel(*level.image, perLevel[size_t(i)], gravity, known, imageAngle, pool);
        if (s.pairedLevels)
            orientLevel(*levels[size_t(i) + 1].image, perLevel[size_t(i) + 1], gravity, known,
                        imageAngle, pool);
    }
}

void KeypointExtractor::orientLevel(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                                    const BVVector3<float>& gravity, bool gravityKnown,
                                    float imageAngle, ThreadPool* pool) const
{
    const Settings& s = m_settings;
    const int32_t half = s.patchSize / 2;
    if (!gravityKnown) {
        computeKeypointAngles(image, keypoints, half, 1, pool);
        return;
    }
    // The centroid angle has to exist before the loop, which subtracts gravity from it and then
    // overwrites it.
    if (s.keepRelativeAngle)
        computeKeypointAngles(image, keypoints, half, 1, pool);
    const KV::Intrinsics& in = image.metadata.intrinsics;
    for (KeyPoint& k : keypoints) {
        float a = imageAngle;
        if (s.perKeypointGravity) {
            a = perKeypointGravityAngle(in, gravity, k);
            if (std::isnan(a)) {
                // No image of gravity at this keypoint: it keeps its centroid angle.
                if (!s.keepRelativeAngle && half == kCentroidHalfPatch)
                    k.angle = intensityCentroidAngle(image, k.x, k.y);
                // Skips relativeAngle as well, since there is no gravity angle to measure against.
                continue;
            }
        }
        // fmod keeps the sign of the difference, so the result lies between −360 and 360: 10 − 350
        // stays −340. This must come before k.angle is overwritten.
        if (s.keepRelativeAngle)
            k.relativeAngle = std::fmod(k.angle - a, kFullTurn);
        k.angle = a;
    }
}

} // namespace bv
