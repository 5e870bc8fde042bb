#pragma once

// LineProfileMatcher finds where a 2-D line segment of one image (the first image) lies in a
// second image. It knows the 3-D line of the segment's line landmark (two points A and B in the
// first camera's coordinates) and the rigid transform from the first camera to the second. At a
// pixel of the segment it samples a short intensity profile across the segment (along its
// normal) in the first image, and compares it with profiles across the segment's predicted
// position in the second image at a range of offsets along the normal; the best offset, refined
// by a parabola, is the corresponding point.
//
// Two drivers step along a whole segment: transferSegment re-detects the segment in the second
// image (robust line through the matched points), voteForSegment decides which of the second
// image's detected segments the landmark is, through a label image of those segments.
//
// A matcher is used in place (its core points at its configuration) and is not safe for
// concurrent use: the image cache and the debug images change during calls. The line stages run
// it on the World's queue, one call at a time.

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"
#include "features/lines/ImageLineSegment.h"
#include "frames/images/CameraImage.h"
#include "slam/matching/MatchingScratch.h"
#include "slam/records/CameraImageDrawing.h"
#include "slam/records/FrameId.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

struct LineProfileMatcherConfig {
    int32_t sampleStep = 10;     // pixels between two samples along the segment (at least 1)
    int32_t searchBegin = -10;   // first offset along the normal tried in the second image, pixels
    int32_t searchEnd = 10;      // last offset tried (inclusive; not below searchBegin)
    int32_t profileLength = 5;   // samples of one profile, 1 pixel apart (at least 1)
    float minMatchedFraction = 0.5f; // least fraction of the samples that must match (transfer)
    int32_t minMatchedCount = 3;     // least number of samples that must match (transfer)
    float lineInlierThreshold = 2.0f; // robust fit scale and inlier distance, pixels (transfer)
    int32_t scoreKind = 0; // 0 mean squared difference, 1 mean absolute difference, 2 one minus
                           // normalised correlation (no mean removed)
    bool debugDraw = false; // draw samples, search ranges and results into the debug images
};

// The profile scores; lower is better. p is the first image's profile, q the second's.
// Σ (q − p)² / L in float.
float profileScoreMeanSquaredDifference(const std::vector<float>& p, const std::vector<float>& q);
// Σ |q − p| / L in float.
float profileScoreMeanAbsoluteDifference(const std::vector<float>& p, const std::vector<float>& q);
// 1 − Σ p·q / sqrt(Σ p² · Σ q²): products in float, sums in double; NaN for an all-zero profile.
float profileScoreOneMinusCorrelation(const std::vector<float>& p, const std::vector<float>& q);

// The debug colour of a landmark: with a the low byte of its detection word and b the low byte
// of its frame's index word, red = 51a − 107b, green = 51b − 17a, blue = −107a − 17b, modulo 256.
DrawColor featureDebugColour(const FeatureRef& ref);

class LineProfileMatcher
{
public:
    // Results of transferSegment.
    static constexpr int kTransferred = 0;
    static constexpr int kTooFewMatches = 1;
    static constexpr int kLineFitFailed = 4;
    // Results of voteForSegment.
    static constexpr int kVoted = 0;
    static constexpr int kNoSegmentGoodEnough = 2;
    static constexpr int kBehindSecondCamera = 3;

    using ScoreFunction = std::function<float(const std::vector<float>&, const std::vector<float>&)>;

    // The per-pixel matcher: the score function chosen by scoreKind (empty for an unknown kind:
    // the first match then throws std::bad_function_call) and the matcher's own debug images.
    class Core
    {
    public:
        explicit Core(const LineProfileMatcherConfig* config);

        // The point of the second image that corresponds to `pixel` of the first, or (NaN, NaN):
        // the pixel's viewing ray (after undistortion with the first image's intrinsics unless
        // they carry no distortion) meets the landmark line A + t·D closest at X; X in the
        // second camera (pose: second from first) projects to the centre c; the first profile
        // is sampled across the first segment's direction at the pixel, the second across the
        // predicted direction at c + o·n₂ for o = searchBegin … searchEnd (sliding, one new
        // sample per offset). The best offset (ties keep the earlier) must be an inner one and
        // its parabola must curve upwards (a ≥ 1e-10); the result is c + o*·n₂. Fails when the
        // ray is parallel to the line, X does not lie in front of the second camera, or a
        // profile would leave its image. bestScore, when given, receives the lowest score once
        // the search ran (also when it then failed). The debug image of the second image, when
        // debugDraw is set and it is given, gets the two search ends marked.
        void matchAcrossLine(float out[2], const float pixel[2], const BVVector3<double>& a,
                             const BVVector3<double>& d, const ImageLineSegment& firstSegment,
                             const ImageLineSegment& predictedSegment, const CameraImage& first,
                             const CameraImage& second, const Pose3d& pose, const FeatureRef& ref,
                             CameraImage* debugSecond, CameraImage* debugFirst,
                             float* bestScore = nullptr) const;

        const LineProfileMatcherConfig* config;
        ScoreFunction score;
        CameraImage debugFirst;  // RGBA, filled on first use
        CameraImage debugSecond; // RGBA, filled on first use

    private:
        // The two profiles and the score list, kept between matches so that they allocate once.
        mutable std::vector<float> m_firstProfile;
        mutable std::vector<float> m_secondProfile;
        mutable std::vector<float> m_scores;
    };

    // Copies the configuration. std::invalid_argument for a sampleStep below 1, a profileLength
    // below 1 or a searchEnd before searchBegin (the sampling would not end or sample nothing).
    explicit LineProfileMatcher(const LineProfileMatcherConfig& config);
    ~LineProfileMatcher();
    LineProfileMatcher(const LineProfileMatcher&) = delete;
    LineProfileMatcher& operator=(const LineProfileMatcher&) = delete;

    // Re-detects `segment` of the first image in the second: both images are replaced by their
    // undistorted images (slots 0 and 1 of the cache; the segment's pixels are read in the
    // undistorted first image), the segment is sampled every sampleStep
    // pixels from its start (one sample for a segment shorter than a step), each sample matched
    // across the line, and a robust line (fitLine2dRobust, scale lineInlierThreshold, 3 passes)
    // fitted through the matches. The out segment runs from the first to the last inlier (no
    // side profile). Results: kTransferred (out assigned); kTooFewMatches when fewer than
    // minMatchedFraction of the samples or fewer than minMatchedCount matched; kLineFitFailed
    // when the fit fails or fewer than half of the samples are inliers. A and B are the
    // landmark's points in first-camera coordinates, pose maps first-camera into second-camera
    // coordinates. Debug images may be null (the core's own are used when drawing).
    // std::invalid_argument for a null image, a segment length that is not finite or too long
    // to sample, or a distorted image whose intrinsics size or rows do not fit its pixels.
    int transferSegment(ImageLineSegment& out, const ImageLineSegment& segment,
                        const BVVector3<double>& a, const BVVector3<double>& b,
                        const std::shared_ptr<const CameraImage>& first,
                        const std::shared_ptr<const CameraImage>& second, const Pose3d& pose,
                        const FeatureRef& ref, CameraImage* debugSecond, CameraImage* debugFirst);

    // Which of the second image's detected segments (labelled in segmentLabels) the landmark is:
    // the segment is sampled as in the transfer (images used as they are), every label starts at
    // cost 0 and grows by 1 per sample, and a sample whose match lands on label l lowers cost[l]
    // by 1 − score. Labels outside [0, labelCount) and lookups outside the label image are
    // ignored. When the lowest cost per sample is below maxAverageCost (strictly) and some
    // label was hit, out = {0, label, trunc(average × 100)} and the result is kVoted; otherwise
    // kNoSegmentGoodEnough (out untouched); kBehindSecondCamera when A lies behind the second
    // camera. std::logic_error when no label image is set or its pixels do not fit its size;
    // std::invalid_argument for a segment length that is not finite or too long to sample.
    int voteForSegment(int32_t labelCount, KeypointPairMatch& out, const FeatureRef& ref,
                       const ImageLineSegment& segment, const BVVector3<double>& a,
                       const BVVector3<double>& b, const CameraImage& second,
                       const CameraImage& first, const Pose3d& pose, float maxAverageCost,
                       CameraImage* debugSecond, CameraImage* debugFirst);

    // The image to sample for cache slot 0 (first) or 1 (second): the cached one when this very
    // image object with this timestamp was prepared last in the slot (a NaN timestamp never
    // matches), the image itself when it carries no distortion (all five coefficients exactly
    // 0), else the matcher's copy undistorted through the process-wide remap table cache. The
    // slot keeps a shared reference to the image, so a cached entry can never name a freed one.
    const CameraImage& undistortedImage(int slot, const std::shared_ptr<const CameraImage>& source);

    Core& core() { return *m_core; }

    // Signed 16-bit pixels, one per pixel of the second image: the index of the detected segment
    // drawn through it, −1 elsewhere. Set by the matcher's owner; read by voteForSegment.
    std::shared_ptr<PixelImage> segmentLabels;

private:
    struct CacheEntry {
        double timestamp = std::numeric_limits<double>::quiet_NaN();
        std::shared_ptr<const CameraImage> source; // the image the entry was prepared from
        const CameraImage* image = nullptr;        // the image to use (source or the copy)
    };

    // The debug image to draw on for `given` (the core's own when null), filled from `image`
    // when it has no pixels yet; null when debug drawing is off.
    CameraImage* prepareDebugImage(CameraImage* given, CameraImage& own, const CameraImage& image) const;

    LineProfileMatcherConfig m_config;
    std::unique_ptr<Core> m_core;
    CameraImage m_undistorted[2];
    CacheEntry m_cache[2];
};

} // namespace slam
} // namespace bv
