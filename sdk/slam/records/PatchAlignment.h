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

// Error measures of the aligner (the level record's `errorMeasure`).
enum PatchErrorMeasure : int32_t {
    kPatchErrorMeanSquared = 0,   // mean squared residual
    kPatchErrorMeanAbsolute = 1,  // mean absolute residual
    kPatchErrorCorrelation = 2,   // 1 - zero-mean normalised correlation (0 best, 2 worst)
    kPatchErrorZeroMeanSquared = 3 // mean squared residual after removing the mean residual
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
double meanIntensity(const CameraImage& image, const std::vector<uint8_t>& table);
// A new image of the same size and metadata whose every pixel is table[source pixel]; a pixel
// value past the table's end throws std::out_of_range.
std::shared_ptr<CameraImage> remapThroughTable(const CameraImage& image, const uint8_t* table,
                                               size_t tableSize);

// Aligns the candidate's reference patch in image by a 2-D offset (inverse compositional
// Levenberg-Marquardt; see the .cpp). Samples sit at level.livePosition + warpedOffsets[i] +
// offset. The result's offset starts from its value on entry; on exit it is the last accepted
// offset, with converged set when both components of the last step fell below the thresholds.
void alignPatchTranslation(PatchAlignmentResult& result, const PatchCandidate& candidate,
                           const PatchLevelRecord& level, const CameraImage& image,
                           const PatchAlignerSettings& settings);

} // namespace slam
} // namespace bv
