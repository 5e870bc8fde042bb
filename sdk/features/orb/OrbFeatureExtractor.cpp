/*
 * Turns an 8-bit image into oriented keypoints and binary descriptors over a scale pyramid. The
 * detect and compute entry points all end in run, which builds the pyramid, detects corners or
 * sorts the caller's keypoints into levels, describes them and maps positions back to the first
 * level. Work is split by level, each level using its own list, pixels and descriptor rows; only
 * the quadtree selection spans levels and runs serially. Blurring overwrites the pyramid, so
 * detection and orientation have to be finished before it.
 */
#include "features/orb/OrbFeatureExtractor.h"

#include "base/Exception.h"
#include "base/threads/ThreadPool.h"
#include "features/descriptors/RotatedBrief.h"
#include "features/keypoints/FastCorners.h"
#include "features/keypoints/KeypointList.h"
#include "features/keypoints/KeypointQuadTree.h"
#include "features/keypoints/KeypointResponse.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/CameraImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace bv {

namespace {

// Harris scoring of ORB: Sobel block of 7 pixels, k = 0.04.
constexpr int32_t kOrbHarrisBlock = 7;
constexpr float kOrbHarrisK = 0.04f;
// Side of the box blur before description.
constexpr int kOrbBlurSide = 5;
// Depth of the point on each keypoint's ray to which the gravity vector is added.
constexpr float kOrbGravityRayDepth = 3.0f;
// Pixel-centre shift between the caller's positions and the pyramid's pixel indices.
constexpr float kOrbPixelCentre = 0.5f;
constexpr double kOrbDegreesPerRadian = 180.0 / M_PI;

[[noreturn]] void rejectParameter(const std::string& message)
{
    throwNamedException("OrbFeatureExtractor", message);
}

bool allGravityComponentsFinite(const BVVector3<float>& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Copies the reflected (reflect-101) edge of the interior into the margin around it.
void fillReflectedMargin(cv::Mat& padded, int margin)
{
    // The interior is a view into padded, so source and target share one buffer. BORDER_ISOLATED
    // makes OpenCV treat the view as a whole image; without it the still unfilled margin pixels
    // around the view would be used as its border.
    cv::Mat interior =
        padded(cv::Rect(margin, margin, padded.cols - 2 * margin, padded.rows - 2 * margin));
    cv::copyMakeBorder(interior, padded, margin, margin, margin, margin,
                       cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
}

} // namespace

// One pyramid level: its pixels with a reflected margin, so that the patch reads of keypoints
// anywhere inside the level stay within memory, and a camera-image view of the interior whose
// metadata carries the level's intrinsics.
struct OrbFeatureExtractor::Pyramid {
    // A level too small for its scale stays empty but still has a valid scale, so test empty()
    // before touching pixels. The image refers to the memory of padded, which has to outlive it.
    struct Level {
        cv::Mat padded;
        CameraImage image;
        float scale = 1.0f; // scaleFactor^(level − firstLevel)

        bool empty() const { return image.width <= 0 || image.height <= 0; }
        cv::Mat interior() const
        {
            return padded(cv::Rect(margin(), margin(), image.width, image.height));
        }
        // Undoes the padding sum: a 640-pixel row with a margin of 17 is stored 674 wide, and (674
        // - 640) / 2 gives 17 again.
        int margin() const { return (padded.cols - image.width) / 2; }
    };

    std::vector<Level> levels;
    // Has to be set before build, which sizes every padded image with it.
    int32_t margin = 0;

    // Builds levels 0 … count − 1 (and the first level when it lies beyond them).
    void build(const CameraImage& input, const Parameters& p, int32_t count)
    {
        // The first level is the source the others are resized from, so it is built even when
        // count ends before it: count 1 with firstLevel 2 builds levels 0 to 2.
        const int32_t built = std::max(count, p.firstLevel + 1);
        levels.clear();
        levels.resize(size_t(built));
        // Scales come before pixels because resizeFrom reads the target's scale. With scaleFactor
        // 1.2 and firstLevel 1, levels 0 to 2 get about 0.833, 1 and 1.2, so level 0 is an
        // enlarged image.
        for (int32_t k = 0; k < built; ++k)
            levels[size_t(k)].scale =
                float(std::pow(double(p.scaleFactor), double(k - p.firstLevel)));

        Level& first = levels[size_t(p.firstLevel)];
        first.padded.create(input.height + 2 * margin, input.width + 2 * margin, CV_8UC1);
        // The cast only satisfies the cv::Mat constructor; the input's pixels are read by copyTo
        // and not written.
        const cv::Mat source(input.height, input.width, CV_8UC1,
                             const_cast<uint8_t*>(input.pixels.data()), size_t(input.stride));
        cv::Mat firstInterior =
            first.padded(cv::Rect(margin, margin, input.width, input.height));
        // The view already has the source's size and type, so copyTo fills it in place. With
        // another size it would allocate a new buffer and leave padded unfilled.
        source.copyTo(firstInterior);
        fillReflectedMargin(first.padded, margin);
        attachView(first, input.width, input.height, input.metadata.intrinsics);

        // Each level is resized from its neighbour on the side of the first level, so both loops
        // have to run outward from there; otherwise a level would read a source that is not filled
        // yet.
        for (int32_t k = p.firstLevel + 1; k < built; ++k)
            resizeFrom(levels[size_t(k - 1)], levels[size_t(k)], input);
        for (int32_t k = p.firstLevel - 1; k >= 0; --k)
            resizeFrom(levels[size_t(k + 1)], levels[size_t(k)], input);
    }

    void resizeFrom(const Level& from, Level& to, const CameraImage& input) const
    {
        // The size is derived from the input rather than from the neighbouring level, so rounding
        // errors do not add up along the chain. An input width of 640 at scale 1.44 gives 444.
        const int32_t width = int32_t(std::lrint(double(input.width) / double(to.scale)));
        const int32_t height = int32_t(std::lrint(double(input.height) / double(to.scale)));
        if (from.empty() || width < 1 || height < 1)
            return; // too small: the level stays empty
        to.padded.create(height + 2 * margin, width + 2 * margin, CV_8UC1);
        cv::Mat interior = to.padded(cv::Rect(margin, margin, width, height));
        cv::resize(from.interior(), interior, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        fillReflectedMargin(to.padded, margin);
        attachView(to, width, height,
                   Intrinsics::scaledToSize(width, height, from.image.metadata.intrinsics));
    }

    void attachView(Level& level, int32_t width, int32_t height,
                    const KV::Intrinsics& intrinsics) const
    {
        uint8_t* origin = level.padded.ptr<uint8_t>(margin) + margin;
        const uint64_t step = uint64_t(level.padded.step);
        // The last row counts with its width only, as the view ends at the last interior pixel.
        // For 640 by 480 pixels and a step of 674 that is 674 * 479 + 640 = 323486 bytes.
        level.image.pixels.wrap(origin, step * uint64_t(height - 1) + uint64_t(width),
                                step * uint64_t(height - 1) + uint64_t(width));
        level.image.width = width;
        level.image.height = height;
        level.image.stride = int64_t(step);
        level.image.metadata.intrinsics = intrinsics;
    }

    // Box blur of every level in place before description (reflect-101 at the level's edges).
    static void blur(Level& level)
    {
        // Filtering the padded image lets pixels at the level's edge average their reflected
        // neighbours, and the margin is blurred along for patterns that reach into it. Only the
        // outermost two pixels of the margin depend on the border mode. A second call would blur
        // the level twice.
        cv::boxFilter(level.padded, level.padded, -1, cv::Size(kOrbBlurSide, kOrbBlurSide),
                      cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    }
};

OrbFeatureExtractor::OrbFeatureExtractor(const Parameters& p, ThreadPool* pool)
    : m_parameters(p), m_pool(pool)
{
    if (p.nfeatures < 0)
        rejectParameter("nfeatures must not be negative");
    // A factor of exactly 1 would make levelBudgets divide zero by zero. NaN is caught by the
    // first test.
    if (!std::isfinite(p.scaleFactor) || !(p.scaleFactor > 1.0f))
        rejectParameter("scaleFactor must be a finite number above 1");
    if (p.nlevels < 1)
        rejectParameter("nlevels must be at least 1");
    if (p.edgeThreshold < 0)
        rejectParameter("edgeThreshold must not be negative");
    // The value is used directly as an index into the pyramid's levels.
    if (p.firstLevel < 0 || p.firstLevel >= p.nlevels)
        rejectParameter("firstLevel must lie in 0 … nlevels − 1");
    if (p.wtaK < 2 || p.wtaK > 4)
        rejectParameter("wtaK must be 2, 3 or 4");
    if (p.patchSize < 2)
        rejectParameter("patchSize must be at least 2");
    if (!std::isfinite(p.gravityAngleOffset))
        rejectParameter("gravityAngleOffset must be finite");
}

std::vector<int32_t> OrbFeatureExtractor::levelBudgets(int32_t nfeatures, float scaleFactor,
                                                       int32_t nlevels)
{
    std::vector<int32_t> budgets;
    if (nlevels < 1)
        return budgets;
    const double f = 1.0 / double(scaleFactor);
    const double perScale = double(nfeatures) * (1 - f) / (1 - std::pow(f, double(nlevels)));
    int64_t sum = 0;
    for (int32_t k = 0; k + 1 < nlevels; ++k) {
        budgets.push_back(int32_t(std::lrint(perScale * std::pow(f, double(k)))));
        sum += budgets.back();
    }
    // The last level takes what rounding left over. The rounded shares can exceed the total, hence
    // the clamp: 7 features at factor 1.2 over 8 levels round to 2 and six times 1, which is 8, so
    // the last level gets 0 rather than -1.
    budgets.push_back(int32_t(std::max<int64_t>(int64_t(nfeatures) - sum, 0)));
    return budgets;
}

void OrbFeatureExtractor::detectAndCompute(const CameraImage& image,
                                           std::vector<KeyPoint>& keypoints,
                                           CameraImage& descriptors,
                                           const BVVector3<float>& gravity,
                                           const KeypointPredicate& keep) const
{
    run(image, keypoints, &descriptors, gravity, keep, false);
}

void OrbFeatureExtractor::detectAndCompute(const CameraImage& image,
                                           std::vector<KeyPoint>& keypoints,
                                           CameraImage& descriptors) const
{
    // NaN gravity fails the finiteness test in detectPyramidKeypoints, so each angle comes from
    // the keypoint's own patch.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    run(image, keypoints, &descriptors, {nan, nan, nan}, {}, false);
}

void OrbFeatureExtractor::detect(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                                 const BVVector3<float>& gravity,
                                 const KeypointPredicate& keep) const
{
    run(image, keypoints, nullptr, gravity, keep, false);
}

void OrbFeatureExtractor::compute(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                                  CameraImage& descriptors) const
{
    // With given keypoints neither gravity nor the predicate is read; the angles the caller stored
    // are used.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    run(image, keypoints, &descriptors, {nan, nan, nan}, {}, true);
}

void OrbFeatureExtractor::run(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                              CameraImage* descriptors, const BVVector3<float>& gravity,
                              const KeypointPredicate& keep, bool useGivenKeypoints) const
{
    const Parameters& p = m_parameters;
    // Rows are zeroed up front because the describing loop skips keypoints it cannot describe, and
    // their rows have to read as zeros. Without a descriptor output this does nothing.
    const auto sizeDescriptors = [&](size_t rows) {
        if (!descriptors)
            return;
        descriptors->allocate8bit(kDescriptorBytes, int32_t(rows));
        if (rows)
            std::memset(descriptors->pixels.data(), 0, rows * kDescriptorBytes);
    };
    if (!useGivenKeypoints)
        keypoints.clear();
    // An image without pixels is no error: detection returns an empty list, while compute leaves
    // the keypoints as they are and gives each a zero row.
    if (image.width <= 0 || image.height <= 0 || !image.pixels.data()) {
        sizeDescriptors(useGivenKeypoints ? keypoints.size() : 0);
        return;
    }
    if (image.stride < image.width || !image.holdsRows(image.width))
        throwNamedException("OrbFeatureExtractor", "the image's buffer does not hold its rows");

    std::vector<PatternPoint> pattern;
    if (descriptors)
        makeDescriptorPattern(0, p.patchSize, p.wtaK, kDescriptorBytes, pattern);
    // Every read of the patch, the pattern turned any way, the Harris block and the rounding of
    // a position on the last pixel stay inside this margin.
    float patternRadius = 0;
    // Turning a point about the centre keeps its distance, so the largest distance bounds the
    // pattern at every angle. When only detecting, the pattern is empty and the radius stays 0.
    for (const PatternPoint& q : pattern)
        patternRadius = std::max(patternRadius, std::hypot(float(q.x), float(q.y)));
    Pyramid pyramid;
    // For detection alone with patchSize 31 this is max(1, 15, 4) + 2 = 17.
    pyramid.margin = std::max({int32_t(std::ceil(patternRadius)) + 1, p.patchSize / 2,
                               kOrbHarrisBlock / 2 + 1}) + 2;

    // Given keypoints: bucket them by level in level pixels, remembering their places.
    std::vector<std::vector<KeyPoint>> perLevel;
    // Runs parallel to perLevel: entry i of a level's list came from
    // keypoints[givenIndex[level][i]].
    std::vector<std::vector<size_t>> givenIndex;
    int32_t levelCount = p.nlevels;
    if (useGivenKeypoints) {
        // Octaves beyond this extractor's levels came from elsewhere: the pyramid stays within
        // its own levels (a caller's octave cannot make it grow without bound) and such
        // keypoints get zero rows.
        int32_t maxOctave = 0;
        for (const KeyPoint& k : keypoints)
            if (k.octave < p.nlevels)
                maxOctave = std::max(maxOctave, k.octave);
        // Levels above the highest usable octave hold no keypoints and are not requested.
        levelCount = maxOctave + 1;
    }
    pyramid.build(image, p, levelCount);

    if (useGivenKeypoints) {
        perLevel.resize(size_t(levelCount));
        givenIndex.resize(size_t(levelCount));
        for (size_t i = 0; i < keypoints.size(); ++i) {
            KeyPoint k = keypoints[i];
            // A negative octave is handled as level 0, though the keypoint keeps its own octave
            // value.
            const int32_t level = std::max(k.octave, 0);
            if (level >= levelCount) {
                // Only levelScale is filled in here; the position stays as the caller gave it.
                keypoints[i].levelScale =
                    float(std::pow(double(p.scaleFactor), double(level - p.firstLevel)));
                continue;
            }
            const float scale = pyramid.levels[size_t(level)].scale;
            // The final loop of run undoes this in reverse order, so the shift has to come before
            // the division. At scale 1.2, x = 120.5 becomes 120 / 1.2 = 100, and later 100 * 1.2 +
            // 0.5 = 120.5 again.
            k.x = (k.x - kOrbPixelCentre) / scale;
            k.y = (k.y - kOrbPixelCentre) / scale;
            perLevel[size_t(level)].push_back(k);
            givenIndex[size_t(level)].push_back(i);
        }
    } else {
        perLevel.resize(size_t(levelCount));
        detectPyramidKeypoints(pyramid, perLevel, gravity, keep);
    }

    size_t total = 0;
    for (const auto& list : perLevel)
        total += list.size();
    // Compute gets one row for each given keypoint in the caller's order, including those whose
    // octave was skipped above.
    sizeDescriptors(useGivenKeypoints ? keypoints.size() : total);

    // Each level's first descriptor row, in level order.
    std::vector<size_t> firstRow(size_t(levelCount), 0);
    // Levels with 5, 3 and 4 keypoints start at rows 0, 5 and 8. Knowing the starts beforehand
    // lets levels write separate rows in any order, and the sequence matches the push_back order
    // below, so keypoint i belongs to row i.
    for (int32_t level = 1; level < levelCount; ++level)
        firstRow[size_t(level)] = firstRow[size_t(level - 1)] + perLevel[size_t(level - 1)].size();
    if (descriptors) {
        runEachIndex(m_pool, levelCount, [&](int32_t level) {
            const std::vector<KeyPoint>& list = perLevel[size_t(level)];
            Pyramid::Level& pl = pyramid.levels[size_t(level)];
            if (list.empty() || pl.empty())
                return;
            // Comes after detection, which needs the unblurred pixels, and only for levels that
            // have something to describe.
            Pyramid::blur(pl);
            for (size_t i = 0; i < list.size(); ++i) {
                const size_t out =
                    useGivenKeypoints ? givenIndex[size_t(level)][i] : firstRow[size_t(level)] + i;
                KeyPoint k = list[i];
                // Tested before rounding, since lrint has no specified result for NaN or infinity.
                if (!std::isfinite(k.x) || !std::isfinite(k.y))
                    continue;
                // The rounded position decides: x = -0.4 rounds to 0 and is described, while x =
                // 639.6 in a level 640 wide rounds to 640 and is not.
                const long cx = std::lrint(k.x), cy = std::lrint(k.y);
                if (cx < 0 || cy < 0 || cx >= pl.image.width || cy >= pl.image.height)
                    continue; // outside its level: the row stays zero
                // Changes only the local copy; the keypoint handed back keeps its non-finite
                // angle.
                if (!std::isfinite(k.angle))
                    k.angle = 0;
                computeRotatedBriefDescriptor(k, pl.image, pattern,
                                              descriptors->pixels.data() + out * kDescriptorBytes,
                                              kDescriptorBytes, uint32_t(p.wtaK));
            }
        });
    }

    for (int32_t level = 0; level < levelCount; ++level) {
        std::vector<KeyPoint>& list = perLevel[size_t(level)];
        if (list.empty())
            continue;
        const Pyramid::Level& pl = pyramid.levels[size_t(level)];
        // Back to the first level's pixels, then to pixel centres.
        for (size_t i = 0; i < list.size(); ++i) {
            KeyPoint& k = list[i];
            if (level == p.firstLevel) {
                k.levelScale = 1.0f;
            } else {
                k.x *= pl.scale;
                k.y *= pl.scale;
                k.levelScale = pl.scale;
            }
            k.x += kOrbPixelCentre;
            k.y += kOrbPixelCentre;
            // Given keypoints return to their own places, so the caller's order is kept whatever
            // their levels are.
            if (useGivenKeypoints)
                keypoints[givenIndex[size_t(level)][i]] = k;
            else
                keypoints.push_back(k);
        }
    }
}

// Fills perLevel with corners in level pixels. Without the quadtree one pass over the levels does
// everything. With it, that pass only detects, scores and sorts; the tree then selects serially
// across levels, and a second pass orients the survivors.
void OrbFeatureExtractor::detectPyramidKeypoints(Pyramid& pyramid,
                                                 std::vector<std::vector<KeyPoint>>& perLevel,
                                                 const BVVector3<float>& gravity,
                                                 const KeypointPredicate& keep) const
{
    const Parameters& p = m_parameters;
    const std::vector<int32_t> budgets = levelBudgets(p.nfeatures, p.scaleFactor, p.nlevels);
    const int32_t half = p.patchSize / 2;
    const std::vector<int32_t> circle = makeCircleTable(half);
    const bool haveGravity = allGravityComponentsFinite(gravity);
    // Gravity along the image's y axis (x 0, y 1) gives 90 - 90 = 0 degrees plus the offset. The
    // result is not wrapped: with offset 0 it lies between -270 and 90. It is NaN without gravity,
    // in which case orientKeypoints does not read it.
    const float uniformAngle =
        float(std::atan2(double(gravity.y), double(gravity.x)) * kOrbDegreesPerRadian -
              (90.0 - double(p.gravityAngleOffset)));

    KeypointQuadTree quadtree;
    if (p.useQuadtree) {
        // The tree works in first-level pixels, so corners of different levels compete for the
        // same cells. Its area is a square with the image's longer side.
        const CameraImage& input = pyramid.levels[size_t(p.firstLevel)].image;
        const float side = float(std::max(input.width, input.height));
        quadtree.setBounds(0, 0, side, side);
        quadtree.capacity = p.quadtreeCapacity;
        quadtree.maxDepth = p.quadtreeDepth;
    }

    // With the quadtree, the first level without a budget ends detection.
    int32_t detected = p.nlevels;
    if (p.useQuadtree)
        for (int32_t level = 0; level < p.nlevels; ++level)
            if (budgets[size_t(level)] == 0) {
                // Levels from here on keep their empty lists, as both passes and the selection
                // stop at this bound.
                detected = level;
                break;
            }

    // Each level's corners on its own: detected, kept, away from the edge, scored; without the
    // quadtree also thinned to the level's budget and oriented.
    const auto finishLevel = [&](int32_t level, std::vector<KeyPoint>& found) {
        const Pyramid::Level& pl = pyramid.levels[size_t(level)];
        for (KeyPoint& k : found) {
            // The size is the patch side in first-level pixels: a patch of 31 at scale 1.44 gives
            // 44.64.
            k.octave = level;
            k.size = float(p.patchSize) * pl.scale;
        }
        orientKeypoints(pl.image, found, gravity, haveGravity, uniformAngle, half, circle);
    };
    runEachIndex(m_pool, detected, [&](int32_t level) {
        const int32_t budget = budgets[size_t(level)];
        const Pyramid::Level& pl = pyramid.levels[size_t(level)];
        std::vector<KeyPoint>& found = perLevel[size_t(level)];
        found.clear();
        if (pl.empty())
            return;
        const float sigma = pl.scale;
        FastCornerDetector(kFastThreshold, true).detect(pl.image, found, CameraImage());
        // The predicate gets first-level pixel indices, without the half-pixel shift that run adds
        // to returned positions. With a pool, levels may be processed at the same time, so it has
        // to bear calls from several threads.
        if (keep)
            found.erase(std::remove_if(found.begin(), found.end(),
                                       [&](const KeyPoint& k) {
                                           return !keep(sigma * k.x, sigma * k.y);
                                       }),
                        found.end());
        // Done before any thinning, so that the budget is not spent on corners that are dropped
        // for lying near the edge.
        filterKeypointsByBorder(found, pl.image.width, pl.image.height, p.edgeThreshold);
        // A first cut to twice the budget by the detector's own response limits how many corners
        // need a Harris score; the final cut then goes by that score. Doubling in 64 bits avoids
        // overflow for large budgets. With the quadtree this cut is left out, since the tree is
        // offered all corners.
        if (p.scoreType == 0 && !p.useQuadtree)
            retainBestKeypoints(found, int32_t(std::min<int64_t>(2 * int64_t(budget), INT32_MAX)));
        if (p.scoreType == 0)
            computeHarrisResponses(pl.image, found, kOrbHarrisBlock, kOrbHarrisK);
        if (p.useQuadtree) {
            // The tree is fed in list order, so this sort decides which of two competing corners
            // comes first.
            sortKeypointsByResponse(found);
            return;
        }
        // Ranks by the Harris score when scoreType is 0, otherwise by the detector's own response.
        retainBestKeypoints(found, budget);
        finishLevel(level, found);
    });
    if (!p.useQuadtree)
        return;

    // The quadtree spans the levels: it takes them in level order, strongest corners first.
    std::vector<KeyPoint> accepted;
    // Runs serially because each insertion depends on those before it; lower levels claim their
    // places first.
    for (int32_t level = 0; level < detected; ++level) {
        const int32_t budget = budgets[size_t(level)];
        const float sigma = pyramid.levels[size_t(level)].scale;
        std::vector<KeyPoint>& found = perLevel[size_t(level)];
        accepted.clear();
        for (const KeyPoint& k : found) {
            // Every keypoint is offered, so that weaker ones still occupy the tree.
            const bool taken = quadtree.insert({sigma * k.x, sigma * k.y});
            // Acceptance by the tree is not enough: once the level's budget is used up, further
            // corners are dropped even though they hold a place.
            if (taken && int32_t(accepted.size()) < budget)
                accepted.push_back(k);
        }
        found.assign(accepted.begin(), accepted.end());
    }
    runEachIndex(m_pool, detected,
                 [&](int32_t level) { finishLevel(level, perLevel[size_t(level)]); });
}

// Sets each angle from one of three sources: the intensity centroid of the patch when gravity is
// unknown, one angle shared by all keypoints, or the direction of gravity as projected at the
// keypoint's own position.
void OrbFeatureExtractor::orientKeypoints(const CameraImage& level,
                                          std::vector<KeyPoint>& keypoints,
                                          const BVVector3<float>& gravity, bool haveGravity,
                                          float uniformAngle, int32_t halfPatchSize,
                                          const std::vector<int32_t>& circle) const
{
    if (!haveGravity) {
        for (KeyPoint& k : keypoints)
            k.angle = intensityCentroidAngle(level, k.x, k.y, halfPatchSize, circle);
        return;
    }
    if (!m_parameters.perKeypointGravity) {
        for (KeyPoint& k : keypoints)
            k.angle = uniformAngle;
        return;
    }
    // The image of gravity at each keypoint: the point at depth 3 on the keypoint's ray, moved
    // by the gravity vector and projected back.
    const KV::Intrinsics& in = level.metadata.intrinsics;
    const bool distorted = !in.k1k2k3p1p2AreZero();
    for (KeyPoint& k : keypoints) {
        // The projection below holds for undistorted pixels only. The result is distorted again
        // before it is compared with the keypoint, whose position is in distorted pixels.
        float ux = k.x, uy = k.y;
        if (distorted)
            Intrinsics::undistortPixel(in, k.x, k.y, ux, uy);
        const float depth = gravity.z + kOrbGravityRayDepth;
        // With fx 500, cx 320, ux 420 and gravity (0.3, 0, 0), the ray point has x = 100 * 3 / 500
        // = 0.6, moves to 0.9 and projects to 0.9 * 500 / 3 + 320 = 470. As v does not change, the
        // angle is 0 degrees.
        float u = ((ux - in.cx) * kOrbGravityRayDepth / in.fx + gravity.x) * in.fx / depth + in.cx;
        float v = ((uy - in.cy) * kOrbGravityRayDepth / in.fy + gravity.y) * in.fy / depth + in.cy;
        if (distorted)
            Intrinsics::distortPixel(in, u, v, u, v);
        // Without usable intrinsics (or with the moved point in the camera's plane) there is no
        // image of gravity: the keypoint keeps the orientation of its own patch.
        k.angle = std::isfinite(u) && std::isfinite(v)
                      ? float(std::atan2(double(v - k.y), double(u - k.x)) * kOrbDegreesPerRadian)
                      : intensityCentroidAngle(level, k.x, k.y, halfPatchSize, circle);
    }
}

} // namespace bv
