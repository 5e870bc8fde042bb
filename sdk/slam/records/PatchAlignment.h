#pragma once

// Photometric alignment of one reference patch in a live image: the per-level working record,
// the aligner's settings and result, the translation-only Levenberg-Marquardt aligner, and the
// cutting of a reference patch with its gradients. Positions follow the library's pixel
// convention (pixel centres at +0.5); an image is sampled bilinearly at (x - 0.5, y - 0.5).

#include "frames/images/CameraImage.h"
#include "slam/records/PatchTrackingReference.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

using PatchOffset = std::pair<float, float>; // (x, y)

// Error measures of the aligner (the level record's `errorMeasure`), scored at the best offset.
enum PatchErrorMeasure : int32_t {
    kPatchErrorMeanSquared = 0,          // mean squared residual
    kPatchErrorNormalisedCorrelation = 1, // Σ s·t over (σs·σt·n + 0.001), raw values
    kPatchErrorZnccCost = 2,             // (1 - zero-mean normalised correlation) / 2: 0 to 1
    kPatchErrorMeanAbsolute = 3          // mean absolute difference
};

struct PatchAlignerSettings {
    bool flagA = false;
    bool flagB = true;
    int32_t modeValue = 4;
    int32_t maxIterations = 10;
    double thresholdX = 0.01; // convergence: both step components below these (pixels)
    double thresholdY = 0.01;
};

// One pyramid level's working record, rebuilt per tracking call.
struct PatchLevelRecord {
    int32_t errorMeasure = kPatchErrorMeanSquared;
    PatchOffset referencePosition{0.0f, 0.0f};
    PatchOffset livePosition{0.0f, 0.0f};
    std::vector<PatchOffset> patchTemplate; // (dx, dy), rows dy = -h..h outer, dx = -h..h inner
    std::vector<PatchOffset> warpedOffsets; // per sample: warped position minus live position
    double gain = std::numeric_limits<double>::quiet_NaN(); // NaN: 1
    bool subtractBlackLevel = false;
};

// Why the aligner stopped.
enum PatchAlignmentStatus : int32_t {
    kPatchAlignmentNotRun = -1,
    kPatchAlignmentConverged = 0,
    kPatchAlignmentStalled = 1,       // more than 4 consecutive steps without improvement
    kPatchAlignmentIterationLimit = 2,
    kPatchAlignmentLeftImage = 3,     // a sample fell outside the image
    kPatchAlignmentBadInput = 4       // sample counts that do not match, or a singular system
};

struct PatchAlignmentResult {
    double initialCost = std::numeric_limits<double>::quiet_NaN(); // sum of squared residuals
    double finalCost = std::numeric_limits<double>::quiet_NaN();
    double offsetX = 0.0; // the initial guess on entry, the found offset on exit
    double offsetY = 0.0;
    int32_t status = kPatchAlignmentNotRun;
    int32_t iterations = 0;
    bool converged = false;
    double error = std::numeric_limits<double>::quiet_NaN();
    double stepX = 0.0; // the last step solved (pixels)
    double stepY = 0.0;

    // Back to the entry state with the given initial offset.
    void reset(double initialX, double initialY);
};

// The (dx, dy) offsets of a square patch of half size h: rows dy = -h..h, columns dx = -h..h.
// An empty template for a negative half size.
std::vector<PatchOffset> makePatchTemplate(int32_t halfSize);

// Bilinear value of an 8-bit image at index coordinates (x, y) (pixel centres at integers). The
// caller keeps (x, y) within [0, width - 1] × [0, height - 1].
double sampleBilinear(const CameraImage& image, double x, double y);
// Whether the position (pixel centres at +0.5) can be sampled: 0.5 <= x <= width - 1, same for y.
bool patchSampleInside(const CameraImage& image, double x, double y);

// Cuts the reference patch of half size h around the candidate's keypoint from image (the
// candidate's pyramid level image; the keypoint is at level 0, divided by the candidate's level
// scale here): samples, central-difference gradients, their moment matrix and the patch mean.
// False, with the candidate's samples emptied, when the patch or its gradient stencil leaves the
// image.
bool cutReferencePatch(PatchCandidate& candidate, const CameraImage& image, int32_t halfSize);

// Mean over all pixels of max(0, value - black level) (the metadata's black level; -1 = none):
// the pixels of a colour or monochrome image (image types 1 and 2) are first mapped through
// table. A pixel value past the table's end throws std::out_of_range. NaN for an empty image.
// Pixel kinds (image types) other than unset (as raw), colour and monochrome add nothing.
float meanIntensityAboveBlackLevel(const CameraImage& image, const std::vector<uint8_t>& table);
// A new image of the same size and metadata whose every pixel is table[source pixel]; a pixel
// value past the table's end throws std::out_of_range.
std::shared_ptr<CameraImage> remapThroughTable(const CameraImage& image, const uint8_t* table,
                                               size_t tableSize);

// Aligns the candidate's reference patch in image by a 2-D offset (inverse compositional
// Levenberg-Marquardt; see the .cpp). Sample i sits at (level.livePosition + warpedOffsets[i])
// in single precision plus the offset in double, rounded to single precision. The result's
// offset starts from its value on entry (a NaN component from 0). On success the offset is the
// best one found, `iterations` counts the iterations that ended neither converged nor stalled,
// `converged` is set when both components of the last step fell below the thresholds, and
// `error` is the level's error measure at the best offset. False, with the offset, the count,
// the flag and the error left as they were, when a sample leaves the image
// (kPatchAlignmentLeftImage), and for input that cannot be aligned (kPatchAlignmentBadInput):
// sample counts that differ, an image whose rows do not fit its buffer, or a non-positive
// iteration limit (which would score samples that were never checked).
bool alignPatchTranslation(PatchAlignmentResult& result, const PatchCandidate& candidate,
                           const PatchLevelRecord& level, const CameraImage& image,
                           const PatchAlignerSettings& settings);

// The scores of the live samples at an offset against the template values (one per warped
// offset of the level record), with the photometric model s = (I - intensityOffset) × gain. The
// caller keeps every sample inside the image (the aligner's best offset does).
// (1 - ZNCC) / 2: 0 for the same patch up to gain and offset, 1 for an inverted one.
double patchZnccCost(const std::vector<double>& templateValues, const PatchLevelRecord& level,
                     double offsetX, double offsetY, const CameraImage& image,
                     double intensityOffset, double gain);
// The mean of |t - s|.
double patchMeanAbsoluteDifference(const std::vector<double>& templateValues,
                                   const PatchLevelRecord& level, double offsetX, double offsetY,
                                   const CameraImage& image, double intensityOffset, double gain);

} // namespace slam
} // namespace bv
