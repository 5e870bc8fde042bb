/*
 * Checks the settings, builds the pyramid and turns detected or given keypoints into descriptors
 * and full-resolution positions. The public entry points forward to extractFromImage, which builds
 * the levels, or directly to extract when the caller has them. There, keypoints sit in one list
 * per level, in level pixels, either from extractFromLevels or converted from the caller's list.
 * Descriptors are computed from the blurred level images while positions are still in level
 * pixels, and only then are positions scaled back. The settings and the builder are set up in the
 * constructor and shared by all calls.
 */
#include "features/extractor/KeypointExtractor.h"

#include "base/Exception.h"
#include "base/profiling/SteadyClock.h"
#include "base/threads/ThreadPool.h"
#include "features/descriptors/RotatedBrief.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace bv {

namespace {

constexpr float kPixelCentre = 0.5f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// All components are NaN, which the orientation step reads as unknown gravity, so angles come from
// the intensity centroid.
const BVVector3<float> kNoGravity{kNaN, kNaN, kNaN};

[[noreturn]] void rejectSetting(const std::string& message)
{
    throwNamedException("KeypointExtractor", message);
}

// Sizes the matrix to rows × 32 bytes (reallocating only when the shape differs) and zeroes it;
// no rows leave it empty.
void prepareDescriptorMatrix(PixelImage& matrix, size_t rows)
{
    if (rows == 0) {
        matrix.pixels.clear();
        matrix.width = matrix.height = 0;
        matrix.stride = 0;
        // An emptied matrix must not keep a read callback that belonged to its earlier content.
        matrix.preReadCallback = nullptr;
        return;
    }
    // A matrix that already has the right shape keeps its memory, so repeated calls with the same
    // keypoint count do not allocate.
    if (matrix.width != KeypointExtractor::kDescriptorBytes || size_t(matrix.height) != rows ||
        matrix.pixels.size() != rows * KeypointExtractor::kDescriptorBytes)
        matrix.allocate(KeypointExtractor::kDescriptorBytes, int32_t(rows), 1);
    matrix.stride = KeypointExtractor::kDescriptorBytes;
    // The memset below and the descriptor writes rely on rows · 32 bytes, so a shorter buffer ends
    // the call here.
    if (matrix.pixels.size() < rows * KeypointExtractor::kDescriptorBytes)
        throw std::bad_alloc();
    // Skipped keypoints are never written later; this zeroing is what gives them their all-zero
    // row.
    std::memset(matrix.pixels.data(), 0, rows * KeypointExtractor::kDescriptorBytes);
}

} // namespace

// Checks the stored settings before anything is built from them, so a rejected setting leaves no
// extractor behind. The pool is kept as a plain pointer and has to outlive the extractor's calls.
KeypointExtractor::KeypointExtractor(const Settings& settings, ThreadPool* pool)
    : m_settings(settings), m_pool(pool)
{
    const Settings& s = m_settings;
    if (s.maxFeatures < 0)
        rejectSetting("maxFeatures must not be negative");
    if (s.levels < 1)
        rejectSetting("levels must be at least 1");
    // A factor of 1 would make levelBudgets divide zero by zero. The negated comparison is paired
    // with isfinite, so NaN and infinity are refused too.
    if (!std::isfinite(s.scaleFactor) || !(s.scaleFactor > 1.0))
        rejectSetting("scaleFactor must be a finite number above 1");
    if (s.border < 0)
        rejectSetting("border must not be negative");
    if (s.baseLevel < 0 || s.baseLevel >= s.levels)
        rejectSetting("baseLevel must lie in 0 … levels − 1");
    if (s.tupleSize < 2 || s.tupleSize > 4)
        rejectSetting("tupleSize must be 2, 3 or 4");
    if (s.patchSize < 2)
        rejectSetting("patchSize must be at least 2");
    if (s.pairedLevels && s.levels % 2 != 0)
        rejectSetting("pairedLevels needs an even number of levels, not " +
                      std::to_string(s.levels));
    // pyramidConfig reads m_settings, so this has to follow the checks.
    m_builder = makePyramidBuilder(pyramidConfig());
}

KeypointExtractor::~KeypointExtractor() = default;

PyramidBuilder::Config KeypointExtractor::pyramidConfig() const
{
    const Settings& s = m_settings;
    PyramidBuilder::Config c;
    c.levels = s.levels;
    c.scaleFactor = float(s.scaleFactor);
    c.smoothBaseLevel = s.smoothBaseLevel;
    // extract describes keypoints on the blurred twin of a level and throws when it is absent, so
    // this is not left to a setting.
    c.smoothLevels = true;
    c.measuredScale = s.measuredScale;
    c.alternativeOption = s.alternativeOption;
    // Corners are detected and described on every level, so every level is resampled whatever
    // resizeLevels says: a level that is not resampled holds no image of the scene.
    c.resizeLevels = true;
    c.triangleKernel = s.triangleKernel;
    c.kind = s.builderKind ? 1u : 0u;
    c.extraParam1 = 1;
    c.extraParam2 = 2 * s.levels;
    return c;
}

void KeypointExtractor::extractFromImage(const CameraImage& image,
                                         const BVVector3<float>& gravity,
                                         const KeypointMask& mask,
                                         std::vector<KeyPoint>& keypoints,
                                         PixelImage& descriptors, bool keypointsGiven,
                                         bool computeDescriptors, FeatureTimings* timings,
                                         const KeypointPrior* prior) const
{
    // The same test as in extract, made here first so that no pyramid is built for nothing.
    if (keypointsGiven && !computeDescriptors)
        return;
    // A handle that does not own the caller's image.
    std::shared_ptr<CameraImage> handle(const_cast<CameraImage*>(&image), [](CameraImage*) {});
    // Gives the image the chance to make its pixels ready before the builder reads them.
    if (image.preReadCallback)
        image.preReadCallback();
    std::vector<PyramidLevel> levels;
    m_builder->build(handle, levels);
    // The handle keeps nothing alive, so any copy the levels hold is valid only while the caller's
    // image is. The levels are local and end with this call.
    handle.reset();
    extract(levels, gravity, mask, keypoints, descriptors, keypointsGiven, computeDescriptors,
            timings, prior);
    levels.clear();
}

void KeypointExtractor::extract(const std::vector<PyramidLevel>& levels,
                                const BVVector3<float>& gravity, const KeypointMask& mask,
                                std::vector<KeyPoint>& keypoints, PixelImage& descriptors,
                                bool keypointsGiven, bool computeDescriptors,
                                FeatureTimings* timings, const KeypointPrior* prior) const
{
    const Settings& s = m_settings;
    if ((keypointsGiven && !computeDescriptors) || levels.empty())
        return;
    const size_t pyramidLevels = levels.size();

    // Level lists: the configured levels, or the given octaves that have a level.
    size_t listCount = size_t(s.levels);
    if (keypointsGiven) {
        // Octaves without a level are ignored and negative ones count as 0. In an 8-level pyramid,
        // octaves 0, 2 and 9 give 3 lists, and the keypoint of octave 9 is left out of them. An
        // empty list still gives one.
        int32_t maxOctave = 0;
        for (const KeyPoint& k : keypoints)
            if (size_t(std::max(k.octave, 0)) < pyramidLevels)
                maxOctave = std::max(maxOctave, k.octave);
        listCount = size_t(maxOctave) + 1;
    } else if (pyramidLevels < listCount) {
        throw std::out_of_range("invalid vector<T> subscript");
    }
    // Runs before any output is touched, so a throw leaves the caller's keypoints and descriptors
    // as they were. The blurred twin is required only when descriptors are wanted.
    for (size_t t = 0; t < listCount; ++t)
        if (!levels[t].image || (computeDescriptors && !levels[t].smoothed))
            throwNamedException("KeypointExtractor", "pyramid level " + std::to_string(t) +
                                                         " lacks its image or blurred twin");

    std::vector<std::vector<KeyPoint>> perLevel(listCount);
    // givenIndex[t][i] is the place in the caller's list of perLevel[t][i]; the two are filled
    // together and must stay parallel.
    std::vector<std::vector<size_t>> givenIndex(listCount);
    std::vector<KeyPoint> given;
    if (keypointsGiven) {
        // The copy is needed because keypoints is cleared before the results are written back.
        given = keypoints;
        const bool convert = s.pixelCentreOffset && s.offsetBeforeScaling;
        std::vector<float> inverseX(listCount), inverseY(listCount);
        for (size_t t = 0; t < listCount; ++t) {
            inverseX[t] = 1.0f / levels[t].scaleX;
            inverseY[t] = 1.0f / levels[t].scaleY;
        }
        for (size_t i = 0; i < given.size(); ++i) {
            const size_t t = size_t(std::max(given[i].octave, 0));
            if (t >= listCount)
                continue; // no level: returned as given with a zero row
            KeyPoint k = given[i];
            const bool base = int32_t(t) == s.baseLevel;
            // The exact inverse of the conversion back to full resolution below.
            if (convert || (s.pixelCentreOffset && base)) {
                // Undoes (x + 0.5) · scale: at scale 2, level position 10 was reported as 21, and
                // 21 · 0.5 − 0.5 is 10 again. The base level has only the half pixel to remove.
                k.x = base ? k.x - kPixelCentre : k.x * inverseX[t] - kPixelCentre;
                k.y = base ? k.y - kPixelCentre : k.y * inverseY[t] - kPixelCentre;
            } else if (!base) {
                // Undoes x · scale + 0.5: at scale 2, level position 10 was reported as 20.5, and
                // (20.5 − 0.5) · 0.5 is 10 again.
                k.x = s.pixelCentreOffset ? (k.x - kPixelCentre) * inverseX[t] : k.x * inverseX[t];
                k.y = s.pixelCentreOffset ? (k.y - kPixelCentre) * inverseY[t] : k.y * inverseY[t];
            }
            perLevel[t].push_back(k);
            givenIndex[t].push_back(i);
        }
    } else {
        const double t0 = nowInMilliseconds();
        std::vector<std::vector<KeyPoint>> found;
        extractFromLevels(levels, gravity, mask, found, m_pool, prior);
        // found has one list per pyramid level; lists beyond the configured levels are dropped.
        for (size_t t = 0; t < listCount; ++t)
            perLevel[t] = std::move(found[t]);
        if (timings)
            timings->detectionMs = nowInMilliseconds() - t0;
    }

    keypoints.clear();
    // Sized in advance because results are written by the caller's index, not appended.
    if (keypointsGiven)
        keypoints.resize(given.size());

    std::vector<size_t> startRow(listCount, 0);
    size_t total = 0;
    for (size_t t = 0; t < listCount; ++t) {
        // The first descriptor row of each level, as a running sum: lists of 5, 3 and 4 keypoints
        // start at rows 0, 5 and 8, with 12 in total.
        startRow[t] = total;
        total += perLevel[t].size();
    }
    PixelImage scratch;
    if (computeDescriptors) {
        const double t1 = nowInMilliseconds();
        // For given keypoints this counts those without a level as well, so they own a zero row;
        // the scratch matrix below holds only the keypoints that have a level.
        prepareDescriptorMatrix(descriptors, keypointsGiven ? given.size() : total);
        std::vector<PatternPoint> pattern;
        makeDescriptorPattern(s.alternativePattern, s.patchSize, s.tupleSize, kDescriptorBytes,
                              pattern);
        const int32_t reach = descriptorPatternReach(pattern);
        // Descriptors are written in level order. For detected keypoints that is already the
        // output order; for given ones they go to scratch first and are copied to the caller's
        // order later.
        PixelImage& target = keypointsGiven ? scratch : descriptors;
        if (keypointsGiven)
            prepareDescriptorMatrix(scratch, total);
        // Runs as one job per level. The row ranges from startRow do not overlap, so jobs write to
        // the shared target without a lock.
        const auto describeLevel = [&](size_t t) {
            const CameraImage& image = *levels[t].smoothed;
            if (image.preReadCallback)
                image.preReadCallback();
            const bool readable = image.holdsRows(image.width);
            for (size_t i = 0; i < perLevel[t].size(); ++i) {
                // A copy, so that replacing an unset angle below does not show in the returned
                // keypoint.
                KeyPoint k = perLevel[t][i];
                if (std::isnan(k.x) || std::isnan(k.y) || !readable)
                    continue;
                // A descriptor that would read outside the level keeps its zero row.
                const float cx = std::nearbyint(k.x), cy = std::nearbyint(k.y);
                // With a reach of 20 in a level 100 pixels wide, rounded centres 20 to 79 pass.
                // Writing the test as a negated conjunction also turns away infinite positions.
                if (!(cx - float(reach) >= 0 && cy - float(reach) >= 0 &&
                      cx + float(reach) < float(image.width) &&
                      cy + float(reach) < float(image.height)))
                    continue;
                if (!std::isfinite(k.angle))
                    k.angle = 0; // an unset angle describes the patch unturned
                computeRotatedBriefDescriptor(
                    k, image, pattern,
                    target.pixels.data() + (startRow[t] + i) * size_t(kDescriptorBytes),
                    kDescriptorBytes, uint32_t(s.tupleSize));
            }
        };
        runEachIndex(m_pool, int32_t(listCount), [&](int32_t t) { describeLevel(size_t(t)); });
        if (timings)
            timings->descriptionMs = nowInMilliseconds() - t1;
    }

    // Back to full resolution.
    for (size_t t = 0; t < listCount; ++t) {
        const float sX = levels[t].scaleX, sY = levels[t].scaleY;
        const bool base = int32_t(t) == s.baseLevel;
        for (KeyPoint& k : perLevel[t]) {
            if (base) {
                // The base level takes its positions as unscaled, so the order of offset and
                // scaling does not matter here.
                if (s.pixelCentreOffset) {
                    k.x += kPixelCentre;
                    k.y += kPixelCentre;
                }
                k.levelScale = 1.0f;
            } else {
                if (s.pixelCentreOffset && s.offsetBeforeScaling) {
                    // At scale 2, level position 10 becomes 21 here and 20.5 in the branch that
                    // adds the half pixel last. Any change must be mirrored in the inverse
                    // conversion above, or given keypoints will drift.
                    k.x = (k.x + kPixelCentre) * sX;
                    k.y = (k.y + kPixelCentre) * sY;
                } else if (s.pixelCentreOffset) {
                    k.x = k.x * sX + kPixelCentre;
                    k.y = k.y * sY + kPixelCentre;
                } else {
                    k.x *= sX;
                    k.y *= sY;
                }
                k.levelScale = (sX + sY) / 2;
            }
        }
        if (!keypointsGiven) {
            // Appending the levels in ascending order matches startRow, which is what makes row k
            // belong to keypoint k.
            keypoints.insert(keypoints.end(), perLevel[t].begin(), perLevel[t].end());
            continue;
        }
        for (size_t i = 0; i < perLevel[t].size(); ++i) {
            // Puts the keypoint and its row back at the caller's index, whatever the level order
            // was.
            const size_t at = givenIndex[t][i];
            keypoints[at] = perLevel[t][i];
            if (computeDescriptors)
                std::memcpy(descriptors.pixels.data() + at * size_t(kDescriptorBytes),
                            scratch.pixels.data() + (startRow[t] + i) * size_t(kDescriptorBytes),
                            kDescriptorBytes);
        }
    }
    // Given keypoints without a level come back as they were.
    if (keypointsGiven)
        for (size_t i = 0; i < given.size(); ++i)
            if (size_t(std::max(given[i].octave, 0)) >= listCount)
                keypoints[i] = given[i];
}

void KeypointExtractor::detectAndDescribe(const std::vector<PyramidLevel>& levels,
                                          const KeypointMask& mask,
                                          std::vector<KeyPoint>& keypoints,
                                          PixelImage& descriptors, FeatureTimings* timings,
                                          const KeypointPrior* prior) const
{
    extract(levels, kNoGravity, mask, keypoints, descriptors, false, true, timings, prior);
}

void KeypointExtractor::detectAndDescribe(const CameraImage& image, const KeypointMask& mask,
                                          std::vector<KeyPoint>& keypoints,
                                          PixelImage& descriptors, FeatureTimings* timings,
                                          const KeypointPrior* prior) const
{
    extractFromImage(image, kNoGravity, mask, keypoints, descriptors, false, true, timings, prior);
}

void KeypointExtractor::detectAndDescribe(const CameraImage& image,
                                          const BVVector3<float>& gravity,
                                          const KeypointMask& mask,
                                          std::vector<KeyPoint>& keypoints,
                                          PixelImage& descriptors, FeatureTimings* timings) const
{
    // This overload takes no prior, so no keypoints are re-found.
    extractFromImage(image, gravity, mask, keypoints, descriptors, false, true, timings, nullptr);
}

void KeypointExtractor::describeKeypoints(const CameraImage& image,
                                          std::vector<KeyPoint>& keypoints,
                                          PixelImage& descriptors, FeatureTimings* timings) const
{
    // With keypointsGiven set, extract skips detection and orientation, so the gravity, mask and
    // prior passed here are never read. The caller's angles steer the descriptors, and a
    // non-finite one counts as 0.
    extractFromImage(image, kNoGravity, {}, keypoints, descriptors, true, true, timings, nullptr);
}

} // namespace bv
