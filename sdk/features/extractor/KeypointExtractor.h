#pragma once

// The per-camera binary-feature extractor of the sparse front end: an 8-bit camera image (or a
// pyramid the caller built) becomes keypoints in full-resolution pixels with one 32-byte rotated
// BRIEF descriptor each and the time spent, or given keypoints get their descriptors.
//
// Per extraction the keypoint budget is shared geometrically over the pyramid levels; each level
// is searched with a strong and a weak FAST threshold over 30-pixel cells (one pass with the weak
// threshold and culling, or a strong pass and a weak pass over empty cells), thinned to its share
// by region splitting or by the cell pyramid, keypoints predicted from the map (a prior) are
// re-found by descriptor and kept, and orientation comes from the intensity centroid or from a
// known gravity direction (per image or per keypoint).
//
// Settings and builder are read-only after construction and per-call scratch is thread-local, so
// one extractor may serve several threads. The optional worker pool belongs to the owner; a call
// blocks while its jobs (one per level) run on it.

#include "base/geometry/BVVector.h"
#include "features/keypoints/KeyPoint.h"
#include "features/pyramid/ImagePyramid.h"
#include "frames/images/CameraImage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bv {

class ThreadPool;
struct FastCornerDetector;

// Keeps a keypoint when it returns true for its position in level-0 pixels; an empty mask keeps
// everything. Called from the pool's workers: it must be safe to call concurrently.
using KeypointMask = std::function<bool(float x, float y)>;

// Time spent, in milliseconds of the SDK clock.
struct FeatureTimings {
    double detectionMs = 0;
    double descriptionMs = 0;
};

// A predicted position in level-0 pixels, where level position x corresponds to
// (x + 0.5) × level scale.
struct PriorPosition {
    float x = 0;
    float y = 0;
};

// Keypoints of an earlier image that should reappear: their descriptors (row k for keypoint k,
// width = bytes per descriptor) and where each is expected in the new image. Only `octave` of the
// keypoints is read. The extraction refuses a prior whose descriptor rows or predicted positions
// are fewer than its keypoints.
struct KeypointPrior {
    std::vector<KeyPoint> keypoints;
    PixelImage descriptors; // width = bytes per descriptor, one row per keypoint
    std::vector<PriorPosition> predictedPositions;
};

class KeypointExtractor
{
public:
    struct Settings {
        int32_t maxFeatures = 2000;      // keypoint budget of one image
        double scaleFactor = 1.2;        // pyramid factor, above 1
        int32_t levels = 8;              // pyramid levels
        int32_t border = 19;             // no keypoint closer than this to a level's edge
        int32_t baseLevel = 0;           // the level whose coordinates are not scaled
        int32_t tupleSize = 2;           // descriptor tuple size: 2, 3 or 4
        int32_t scoreMode = 1;           // 2 selects the mean-ring-difference corner score
        int32_t patchSize = 31;          // descriptor and orientation patch diameter
        int32_t initialThreshold = 20;   // corner threshold of strong corners
        int32_t minThreshold = 7;        // corner threshold of weak corners
        int32_t alternativePattern = 0;  // 1: the alternative 31-pixel table
        bool perKeypointGravity = false; // gravity angle per keypoint instead of per image
        bool keepRelativeAngle = false;  // keep centroid − gravity angle in relativeAngle
        bool pixelCentreOffset = false;  // level ↔ full resolution with the half pixel
        bool offsetBeforeScaling = false; // ... applied before scaling rather than after
        bool singlePassDetection = true; // one weak pass with culling, else two passes
        bool resizeLevels = true;        // not read: the extractor's levels are always resampled
        bool measuredScale = false;      // pyramid: measured level scales
        bool pairedLevels = false;       // detect on even levels, copy to the odd ones
        bool alternativeOption = false;  // passed to the pyramid builder
        bool cellPyramidSelection = false; // thin by the cell pyramid, else by region splitting
        bool smoothBaseLevel = false;    // pyramid: level 0 is blurred
        bool builderKind = false;        // pyramid builder kind (false: the CPU builder)
        bool triangleKernel = true;      // pyramid blur kernel
        bool gridSplitting = false;      // region splitting from a grid of cells
        bool spareFlag = false;          // not read
        bool subPixelRefinement = false; // detector: fitted 3 × 3 peak
        bool requireSubPixelFit = false; // detector: keep only interior peaks
    };

    static constexpr int32_t kDescriptorBytes = 32;

    // Throws bv::exception naming the setting when one cannot work: maxFeatures < 0, levels < 1,
    // scaleFactor not a finite number above 1, border < 0, baseLevel outside the levels,
    // tupleSize not 2, 3 or 4, patchSize < 2, pairedLevels with an odd level count.
    KeypointExtractor(const Settings& settings, ThreadPool* pool);
    ~KeypointExtractor();

    const Settings& settings() const { return m_settings; }

    // The full operation. `gravity` is the gravity direction in the camera frame (x right, y down,
    // z forward), unknown when any component is NaN. Without keypointsGiven, `keypoints` is
    // replaced by the detected keypoints, levels in order, in full-resolution pixels, and row k of
    // `descriptors` (32 bytes wide) is keypoint k's. With keypointsGiven they are described in
    // place (their octave names the level) and come back in their order, converted to level pixels
    // and back; a keypoint whose descriptor would read outside its level (or with NaN position, or
    // an octave without a level) keeps an all-zero row. Given keypoints without computeDescriptors:
    // nothing happens; an empty pyramid: nothing happens. A pyramid with fewer levels than the
    // lists in use throws std::out_of_range before any work.
    void extract(const std::vector<PyramidLevel>& levels, const BVVector3<float>& gravity,
                 const KeypointMask& mask, std::vector<KeyPoint>& keypoints,
                 PixelImage& descriptors, bool keypointsGiven, bool computeDescriptors,
                 FeatureTimings* timings, const KeypointPrior* prior) const;
    // Builds the pyramid of `image` (not copied; not referenced after the call) and extracts.
    void extractFromImage(const CameraImage& image, const BVVector3<float>& gravity,
                          const KeypointMask& mask, std::vector<KeyPoint>& keypoints,
                          PixelImage& descriptors, bool keypointsGiven, bool computeDescriptors,
                          FeatureTimings* timings, const KeypointPrior* prior) const;

    // Detection with descriptors: without gravity (with an optional prior) or with gravity.
    void detectAndDescribe(const std::vector<PyramidLevel>& levels, const KeypointMask& mask,
                           std::vector<KeyPoint>& keypoints, PixelImage& descriptors,
                           FeatureTimings* timings, const KeypointPrior* prior) const;
    void detectAndDescribe(const CameraImage& image, const KeypointMask& mask,
                           std::vector<KeyPoint>& keypoints, PixelImage& descriptors,
                           FeatureTimings* timings, const KeypointPrior* prior) const;
    void detectAndDescribe(const CameraImage& image, const BVVector3<float>& gravity,
                           const KeypointMask& mask, std::vector<KeyPoint>& keypoints,
                           PixelImage& descriptors, FeatureTimings* timings) const;
    // Descriptors of the caller's keypoints (no gravity, no mask, no prior).
    void describeKeypoints(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                           PixelImage& descriptors, FeatureTimings* timings) const;

    // The keypoints of every level of a built pyramid, in level pixels: `perLevel` gets one list
    // per pyramid level (see the class comment for the steps).
    void extractFromLevels(const std::vector<PyramidLevel>& levels,
                           const BVVector3<float>& gravity, const KeypointMask& mask,
                           std::vector<std::vector<KeyPoint>>& perLevel, ThreadPool* pool,
                           const KeypointPrior* prior) const;

    // The candidates of one level (replacing `keypoints`), and with single-pass detection and a
    // prior the candidates that re-find prior keypoints (appended to `refound`).
    void detectLevel(const PyramidLevel& level, const KeypointMask& mask, int32_t budget,
                     int32_t levelIndex, std::vector<KeyPoint>& keypoints,
                     std::vector<KeyPoint>& refound, const KeypointPrior* prior) const;

    // Compares the prior keypoints of octaves levelIndex − 1 … levelIndex + 1 with the candidates
    // within √50 pixels of their predicted level position (describing each candidate at most once,
    // on the level image, with its centroid angle written into it) and appends, in candidate
    // order, each candidate that is some prior keypoint's nearest in Hamming distance below 80.
    static void matchPriorOnLevel(const Settings& settings, int32_t levelIndex,
                                  const CameraImage& image, float scaleX, float scaleY,
                                  const KeypointPrior& prior, std::vector<KeyPoint>& candidates,
                                  std::vector<KeyPoint>& refound);

    // The keypoints each of `levels` levels may keep: geometric in 1 / scaleFactor (single
    // precision, nearest even), the last level the remainder, never negative.
    static std::vector<int32_t> levelBudgets(int32_t maxFeatures, double scaleFactor,
                                             int32_t levels);

    // The builder configuration the extractor uses.
    PyramidBuilder::Config pyramidConfig() const;

private:
    void stampAndOrient(const std::vector<PyramidLevel>& levels, const BVVector3<float>& gravity,
                        std::vector<std::vector<KeyPoint>>& perLevel, ThreadPool* pool) const;
    void orientLevel(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                     const BVVector3<float>& gravity, bool gravityKnown, float imageAngle,
                     ThreadPool* pool) const;

    Settings m_settings;
    ThreadPool* m_pool = nullptr;
    std::unique_ptr<PyramidBuilder> m_builder;
};

// Re-found keypoints of level levelIndex replace the weakest selected keypoints that do not
// coincide with them (squared distance below 0.1); with at least as many re-found as selected
// keypoints, the selection becomes the re-found list.
void mergeRefoundKeypoints(const std::vector<std::vector<KeyPoint>>& refound, int32_t levelIndex,
                           std::vector<KeyPoint>& selected);

// The grid of 30-pixel cells over a level's detection area (origin border − 3, size
// W − 2·border + 6 by H − 2·border + 6).
struct DetectionGrid {
    int32_t originX = 0, originY = 0;
    int32_t width = 0, height = 0;   // of the detection area
    int32_t columns = 0, rows = 0;
    int32_t cellWidth = 0, cellHeight = 0;

    // False when the level is too small to hold a corner (no pixel whose ring fits).
    static bool make(int32_t levelWidth, int32_t levelHeight, int32_t border, DetectionGrid& grid);
    // The cell of a level position (clamped to the grid).
    int32_t cellOf(float x, float y) const;
};

// Detection in a rectangle of the level followed by the mask: positions relative to the
// rectangle, the mask applied at ((rect.x + x) · scaleX, (rect.y + y) · scaleY).
void detectInRectMasked(const CameraImage& image, int32_t x, int32_t y, int32_t width,
                        int32_t height, const KeypointMask& mask, float scaleX, float scaleY,
                        FastCornerDetector& detector,
                        const KeypointExtractor::Settings& settings,
                        std::vector<KeyPoint>& keypoints);

// Removes weak corners (response below initialThreshold, or NaN) from cells holding a strong
// one; survivors' order is not kept.
void cullWeakCornersInStrongCells(const KeypointExtractor::Settings& settings,
                                  const CameraImage& image, std::vector<KeyPoint>& keypoints);

} // namespace bv
