/*
 * Carries a line segment from one image to another by comparing short intensity profiles taken
 * across it. Both drivers, transferSegment and voteForSegment, predict the segment's direction in
 * the second image, walk the segment in fixed steps and hand each position to
 * Core::matchAcrossLine, which answers with a point or NaN. The transfer then fits a line through
 * the points, while the vote looks them up in the label image that the owner must have set
 * beforehand. The transfer first swaps its images for cached undistorted ones; the vote samples
 * its images as given and handles distortion point by point. Scratch profiles, debug images and
 * the two cache slots are shared between calls, so calls must not overlap.
 */
#include "slam/matching/LineProfileMatcher.h"

#include "frames/camera/RemapTables.h"
#include "frames/codecs/ImageFiles.h"
#include "slam/geometry/CameraProjection.h"
#include "slam/geometry/LineGeometry.h"
#include "slam/matching/ImageSampling.h"

#include <Eigen/Core>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

// Marks a sample without a match. NaN compares false with everything, so the drivers have to test
// for it with std::isnan.
constexpr float kNoPoint = std::numeric_limits<float>::quiet_NaN();
// A parabola flatter than this around the best offset does not locate a minimum.
constexpr double kMinParabolaCurvature = 1e-10;
// The robust line fit of the transfer: iterations of the reweighting.
constexpr int kRobustFitIterations = 3;
// Half of the samples must be inliers of the fitted line.
constexpr double kMinInlierFraction = 0.5;
// Half-size of the square markers of the debug drawings, pixels.
constexpr float kMarkerHalfSize = 2.0f;
// The vote's cost is reported in hundredths.
constexpr double kVoteCostScale = 100.0;
// Longer segments are not sampled: their step count would not fit the walk's float arithmetic.
constexpr float kMaxSegmentLength = 1.0e6f;

// The comparison is exact: a tiny coefficient still takes the undistortion path, and so does a NaN
// one.
bool carriesNoDistortion(const KV::Intrinsics& k)
{
    return k.k1 == 0.0f && k.k2 == 0.0f && k.p1 == 0.0f && k.p2 == 0.0f && k.k3 == 0.0f;
}

// The transform runs in double and is narrowed to float only for the projection, so a large
// translation costs no precision beforehand.
PixelPoint projectWithDistortion(const Pose3d& pose, const BVVector3<double>& p,
                                 const KV::Intrinsics& intrinsics)
{
    const BVVector3<double> q = pose * p;
    return projectPointDistorted({float(q.x), float(q.y), float(q.z)}, intrinsics, true);
}

// The segment from the projection of A to that of B in the second image.
ImageLineSegment predictedSegment(const BVVector3<double>& a, const BVVector3<double>& b,
                                  const Pose3d& pose, const KV::Intrinsics& intrinsics)
{
    // Only the two ends are projected through the distortion; the segment between them is a
    // straight chord. matchAcrossLine uses nothing but its direction, to orient the second
    // profile.
    const PixelPoint pa = projectWithDistortion(pose, a, intrinsics);
    const PixelPoint pb = projectWithDistortion(pose, b, intrinsics);
    return ImageLineSegment({pa.x, pa.y}, {pb.x, pb.y});
}

void checkSegmentLength(const ImageLineSegment& segment)
{
    // An infinite length throws, but a NaN length passes: walkSegment's comparison is then false
    // at once, so the drivers see zero samples.
    if (!(std::abs(segment.length) <= kMaxSegmentLength) && !std::isnan(segment.length))
        throw std::invalid_argument("line profile matching: the segment is too long to sample (" +
                                    std::to_string(segment.length) + " pixels)");
}

void drawMarker(CameraImage* image, float x, float y, DrawColor colour)
{
    drawRectangle(*image, {x - kMarkerHalfSize, y - kMarkerHalfSize},
                  {x + kMarkerHalfSize, y + kMarkerHalfSize}, colour, 1);
}

void drawSegment(CameraImage* image, ImageLineSegment::Point from, ImageLineSegment::Point to,
                 DrawColor colour)
{
    drawLine(*image, {from.x, from.y}, {to.x, to.y}, colour, 1, 1.0f, false);
}

// Colours the pixel at (x, y) (coordinates truncated) when it lies in the RGBA image.
void colourPixel(CameraImage* image, float x, float y, DrawColor colour)
{
    // Written as a negated range test so that NaN coordinates are rejected too, before they are
    // converted to integers.
    if (!(x >= 0.0f && y >= 0.0f && x < float(image->width) && y < float(image->height)))
        return;
    const int64_t offset = int64_t(y) * image->stride + 4 * int64_t(x);
    // Three bytes are written and the alpha byte at offset + 3 is left alone, so an offset + 3
    // equal to the buffer size still fits.
    if (uint64_t(offset) + 3 > image->pixels.size())
        return;
    uint8_t* p = image->pixels.data() + offset;
    p[0] = colour.c0;
    p[1] = colour.c1;
    p[2] = colour.c2;
}

// The sample positions walked along a segment: its start, then every `step` pixels while the
// walked length stays within the segment's length.
template <typename Visit>
void walkSegment(const ImageLineSegment& segment, int32_t step, Visit visit)
{
    // A length of 25 with step 10 visits 0, 10 and 20, so the segment's end is usually not
    // sampled; a length of exactly 20 visits its end as well.
    const float stepLength = float(step);
    float position[2] = {segment.start.x, segment.start.y};
    for (float walked = 0.0f; walked <= segment.length; walked += stepLength) {
        visit(position);
        position[0] += stepLength * segment.direction.x;
        position[1] += stepLength * segment.direction.y;
    }
}

} // namespace

// q must hold at least as many values as p, and p must not be empty or the division gives NaN.
// Example: p = {10, 20} and q = {13, 16} give (9 + 16) / 2 = 12.5.
float profileScoreMeanSquaredDifference(const std::vector<float>& p, const std::vector<float>& q)
{
    float sum = 0.0f;
    for (size_t i = 0; i < p.size(); ++i) {
        const float diff = q[i] - p[i];
        sum += diff * diff;
    }
    return sum / float(p.size());
}

// Grows linearly with the difference, so one outlying pixel weighs less than in the squared score:
// p = {10, 20} and q = {13, 16} give (3 + 4) / 2 = 3.5.
float profileScoreMeanAbsoluteDifference(const std::vector<float>& p, const std::vector<float>& q)
{
    float sum = 0.0f;
    for (size_t i = 0; i < p.size(); ++i)
        sum += std::abs(q[i] - p[i]);
    return sum / float(p.size());
}

// A common brightness factor cancels out: p = {1, 2} and q = {2, 4} give 1 − 10 / sqrt(5 · 20) =
// 0. A constant added to one profile does not cancel.
float profileScoreOneMinusCorrelation(const std::vector<float>& p, const std::vector<float>& q)
{
    double pq = 0.0;
    double pp = 0.0;
    double qq = 0.0;
    for (size_t i = 0; i < p.size(); ++i) {
        pq += double(p[i] * q[i]);
        pp += double(p[i] * p[i]);
        qq += double(q[i] * q[i]);
    }
    return float(1.0 - pq / std::sqrt(pp * qq));
}

// Negative sums wrap through the mask. Example: a = 1 and b = 2 give 51 − 214 = −163, which
// becomes 93, then 85, and −141, which becomes 115.
DrawColor featureDebugColour(const FeatureRef& ref)
{
    const int a = int(uint32_t(ref.detection) & 0xFFu);
    const int b = int(ref.frame.w1 & 0xFFu);
    const auto byte = [](int v) { return uint8_t(v & 0xFF); };
    return {byte(51 * a - 107 * b), byte(51 * b - 17 * a), byte(-107 * a - 17 * b)};
}

// Keeps the pointer, so the configuration must outlive the core. The score function is picked once
// here; changing scoreKind afterwards has no effect.
LineProfileMatcher::Core::Core(const LineProfileMatcherConfig* configuration) : config(configuration)
{
    switch (config->scoreKind) {
    case 0:
        score = profileScoreMeanSquaredDifference;
        break;
    case 1:
        score = profileScoreMeanAbsoluteDifference;
        break;
    case 2:
        score = profileScoreOneMinusCorrelation;
        break;
    default:
        break; // left empty: the first match raises std::bad_function_call
    }
}

// Although const, this overwrites the mutable profile and score buffers, so two calls on one core
// must not run at the same time. The output is set to NaN first, which lets each early return
// report "no match" without further work.
void LineProfileMatcher::Core::matchAcrossLine(float out[2], const float pixel[2],
                                               const BVVector3<double>& a,
                                               const BVVector3<double>& d,
                                               const ImageLineSegment& firstSegment,
                                               const ImageLineSegment& predicted,
                                               const CameraImage& first, const CameraImage& second,
                                               const Pose3d& pose, const FeatureRef& ref,
                                               CameraImage* debugSecond, CameraImage* /*debugFirst*/,
                                               float* bestScore) const
{
    out[0] = kNoPoint;
    out[1] = kNoPoint;
    const int32_t length = config->profileLength;
    const int32_t h = length / 2;

    // The viewing ray of the (undistorted) pixel and the landmark line's point closest to it.
    const KV::Intrinsics& k1 = first.metadata.intrinsics;
    float x = pixel[0];
    float y = pixel[1];
    if (!carriesNoDistortion(k1))
        KV::Intrinsics::undistortPixel(x, y, k1);
    // The ray starts at the camera centre and is not normalised; only its direction matters for
    // the closest point.
    const Eigen::Vector3d ray((double(x) - k1.cx) / k1.fx, (double(y) - k1.cy) / k1.fy, 1.0);
    const Eigen::Vector3d pa(a.x, a.y, a.z);
    const Eigen::Vector3d pd(d.x, d.y, d.z);
    double t = 0.0;
    // t is measured along D from A, so with D = B − A, t = 0 is A and t = 1 is B. It is not
    // clamped: the landmark's line counts as endless and the point may lie beyond either end.
    if (std::isnan(closestPointsBetweenLines<double>(Eigen::Vector3d::Zero(), ray, pa, pd, nullptr, &t)))
        return;
    const BVVector3<double> onLine{a.x + t * d.x, a.y + t * d.y, a.z + t * d.z};
    const BVVector3<double> inSecond = pose * onLine;
    if (!(inSecond.z > 0.0))
        return; // a point behind the second camera has no image there
    const PixelPoint c = projectPointDistorted(
        {float(inSecond.x), float(inSecond.y), float(inSecond.z)}, second.metadata.intrinsics, true);

    // Both normals are the direction turned the same way, (dx, dy) to (dy, −dx), so equal offsets
    // lie on the same side of the line in both images. Turning just one of them the other way
    // would compare a profile with its mirror image.
    const float n1x = firstSegment.direction.y;
    const float n1y = -firstSegment.direction.x;
    const float n2x = predicted.direction.y;
    const float n2y = -predicted.direction.x;
    // Sampling uses the pixel as given, not the undistorted x and y, because the first image is
    // read in its own pixel coordinates.
    const float px = pixel[0];
    const float py = pixel[1];
    const int32_t begin = config->searchBegin;
    const int32_t end = config->searchEnd;
    const auto inFirst = [&](int32_t k) {
        return containsSamplePoint(first, px + float(k) * n1x, py + float(k) * n1y);
    };
    const auto inSecondImage = [&](int32_t k) {
        return containsSamplePoint(second, c.x + float(k) * n2x, c.y + float(k) * n2y);
    };
    // Testing the two extreme positions is enough: the samples lie on a straight line between them
    // and an image rectangle is convex. With the default configuration the second range is −12 to
    // 12. For an even profile length the upper end is one pixel stricter than the sampling needs.
    if (!inFirst(-h) || !inFirst(h) || !inSecondImage(begin - h) || !inSecondImage(end + h))
        return;

    std::vector<float>& p = m_firstProfile;
    std::vector<float>& q = m_secondProfile;
    p.resize(static_cast<size_t>(length));
    q.resize(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        const float k = float(i - h);
        p[size_t(i)] = sampleBilinear(first, px + k * n1x, py + k * n1y);
    }
    const auto sampleSecond = [&](int32_t k) {
        return sampleBilinear(second, c.x + float(k) * n2x, c.y + float(k) * n2y);
    };
    // Fills the profile for the first offset; element i sits at begin − h + i. The loop below
    // relies on this layout when it slides.
    for (int32_t i = 0; i < length; ++i)
        q[size_t(i)] = sampleSecond(begin - h + i);

    std::vector<float>& scores = m_scores;
    scores.clear();
    float best = score(p, q);
    size_t bestIndex = 0;
    scores.push_back(best);
    for (int32_t o = begin + 1; o <= end; ++o) {
        // Slide: every value moves down one place, only the new last one is sampled.
        for (size_t i = 1; i < q.size(); ++i)
            q[i - 1] = q[i];
        // With begin = −10 and a length of 5, offset −9 covers −11 to −7, so the one new sample is
        // at −9 − 2 + 4 = −7.
        q.back() = sampleSecond(o - h + length - 1);
        const float s = score(p, q);
        scores.push_back(s);
        // A NaN score never wins here, and a NaN first score is never replaced, which leaves
        // bestIndex at 0 and ends in "no match".
        if (best > s) {
            best = s;
            bestIndex = scores.size() - 1;
        }
    }
    if (bestScore)
        *bestScore = best;
    // The parabola needs a neighbour on both sides, and a minimum at the border may really lie
    // outside the range. A search of fewer than three offsets therefore never yields a point.
    if (bestIndex == 0 || bestIndex + 1 == scores.size())
        return;

    const size_t j = bestIndex;
    // Parabola a·x² + b·x + c through the best score and its neighbours at x = −1, 0, 1; its
    // lowest point is at −b / (2a). Scores 4, 1, 2 give a = 2 and b = −1, a shift of +0.25 pixel.
    // As the middle score is the lowest, the shift stays within half a pixel.
    const float pa2 = float(0.5 * double(scores[j + 1] + scores[j - 1] - 2.0f * scores[j]));
    const float pb2 = float(0.5 * double(scores[j + 1] - scores[j - 1]));
    // The negated comparison also drops a NaN curvature, which a NaN neighbour score would cause.
    if (!(pa2 >= kMinParabolaCurvature))
        return;
    const float offset = float(double(begin) + double(j) - 0.5 * double(pb2) / double(pa2));

    if (config->debugDraw && debugSecond) {
        const DrawColor colour = featureDebugColour(ref);
        colourPixel(debugSecond, c.x + float(begin) * n2x, c.y + float(begin) * n2y, colour);
        colourPixel(debugSecond, c.x + float(end) * n2x, c.y + float(end) * n2y, colour);
    }
    out[0] = c.x + offset * n2x;
    out[1] = c.y + offset * n2y;
}

LineProfileMatcher::LineProfileMatcher(const LineProfileMatcherConfig& config) : m_config(config)
{
    if (m_config.sampleStep < 1)
        throw std::invalid_argument("line profile matcher: sampleStep must be at least 1");
    if (m_config.profileLength < 1)
        throw std::invalid_argument("line profile matcher: profileLength must be at least 1");
    if (m_config.searchEnd < m_config.searchBegin)
        throw std::invalid_argument("line profile matcher: searchEnd lies before searchBegin");
    // The core receives the address of the member copy, not of the constructor's argument, which
    // may be gone after this call. Copying a matcher is deleted, so this address stays valid.
    m_core = std::make_unique<Core>(&m_config);
}

LineProfileMatcher::~LineProfileMatcher() = default;

// An image that already has pixels is kept, so drawings pile up over several calls on the first
// background until someone empties it. A failed conversion only turns the drawing off; the
// matching goes on.
CameraImage* LineProfileMatcher::prepareDebugImage(CameraImage* given, CameraImage& own,
                                                   const CameraImage& image) const
{
    if (!m_config.debugDraw)
        return nullptr;
    CameraImage* target = given ? given : &own;
    if (target->pixels.size() == 0 && !convertGrayToRgba(image, *target))
        return nullptr;
    return target;
}

// The slots have separate copies, so the first and second image can be held together. A returned
// reference to a copy shows new pixels once the same slot is prepared for another distorted image.
const CameraImage& LineProfileMatcher::undistortedImage(int slot,
                                                        const std::shared_ptr<const CameraImage>& source)
{
    if (slot != 0 && slot != 1)
        throw std::out_of_range("line profile matcher: image cache slot " + std::to_string(slot));
    if (!source)
        throw std::invalid_argument("line profile matcher: no image given");
    CacheEntry& entry = m_cache[slot];
    const double timestamp = source->metadata.timestamp;
    // The pointer alone is not enough: an image object refilled with a newer picture keeps its
    // address but changes its timestamp.
    if (entry.source == source && entry.timestamp == timestamp)
        return *entry.image;

    const KV::Intrinsics& intrinsics = source->metadata.intrinsics;
    if (carriesNoDistortion(intrinsics)) {
        entry = {timestamp, source, source.get()};
        return *source;
    }
    // The remap works on raw buffers with sizes taken from the intrinsics, so a mismatch would
    // read or write outside the pixels. The stride limit makes the narrowing to int32_t below
    // lossless.
    if (intrinsics.width != source->width || intrinsics.height != source->height ||
        !source->holdsRows(source->width) || source->stride > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("line profile matcher: the image's intrinsics or rows do not "
                                    "fit its pixels, it cannot be undistorted");
    // Focal lengths, centre and size stay the same; only the distortion is removed.
    KV::Intrinsics target = intrinsics;
    target.k1 = target.k2 = target.p1 = target.p2 = target.k3 = 0.0f;
    const int32_t rowBytes = int32_t(source->stride);
    const std::shared_ptr<const RemapTable> table =
        remapTableCache().findOrCreate(rowBytes, 0, intrinsics, target);

    CameraImage& copy = m_undistorted[slot];
    copy.allocate8bit(source->width, source->height);
    if (copy.stride != source->stride) {
        // The table writes rows at the source's stride.
        copy.pixels.resize(uint64_t(source->stride) * uint64_t(source->height),
                           ByteBuffer::kDiscardContents);
        copy.stride = source->stride;
    }
    applyRemapTable(*table, source->pixels.data(), nullptr, copy.pixels.data(), nullptr, rowBytes, 0);
    // The copy must carry the cleared coefficients: matchAcrossLine and predictedSegment read them
    // from the image and would otherwise apply the distortion a second time.
    copy.metadata.intrinsics = target;
    copy.metadata.timestamp = timestamp;
    entry = {timestamp, source, &copy};
    return copy;
}

int LineProfileMatcher::transferSegment(ImageLineSegment& out, const ImageLineSegment& segment,
                                        const BVVector3<double>& a, const BVVector3<double>& b,
                                        const std::shared_ptr<const CameraImage>& firstImage,
                                        const std::shared_ptr<const CameraImage>& secondImage,
                                        const Pose3d& pose, const FeatureRef& ref,
                                        CameraImage* debugSecond, CameraImage* debugFirst)
{
    checkSegmentLength(segment);
    const CameraImage& first = undistortedImage(0, firstImage);
    const CameraImage& second = undistortedImage(1, secondImage);
    CameraImage* drawSecond = prepareDebugImage(debugSecond, m_core->debugSecond, second);
    CameraImage* drawFirst = prepareDebugImage(debugFirst, m_core->debugFirst, first);
    const DrawColor colour = featureDebugColour(ref);

    const BVVector3<double> d{b.x - a.x, b.y - a.y, b.z - a.z};
    // Has to follow the undistortion above, since it projects with the intrinsics of the image
    // that will really be sampled.
    const ImageLineSegment predicted = predictedSegment(a, b, pose, second.metadata.intrinsics);
    if (drawFirst)
        drawSegment(drawFirst, segment.start, segment.end, colour);

    size_t total = 0;
    // Filled in walking order, which is what later makes the first and last inlier the two ends of
    // the new segment.
    std::vector<PixelPoint> valid;
    walkSegment(segment, m_config.sampleStep, [&](const float position[2]) {
        float found[2];
        m_core->matchAcrossLine(found, position, a, d, segment, predicted, first, second, pose,
                                ref, drawSecond, drawFirst);
        ++total;
        if (drawFirst)
            drawMarker(drawFirst, position[0], position[1], colour);
        if (std::isnan(found[0]) || std::isnan(found[1]))
            return;
        valid.push_back({found[0], found[1]});
        if (drawSecond)
            drawMarker(drawSecond, found[0], found[1], colour);
    });

    // With the defaults, a 60-pixel segment has 7 samples and needs more than 3 matches (7 · 0.5 =
    // 3.5), so 4. A 20-pixel one has 3 samples, and the minimum count asks for all of them.
    if (float(total) * m_config.minMatchedFraction > float(valid.size()) ||
        int64_t(valid.size()) < int64_t(m_config.minMatchedCount))
        return kTooFewMatches;
    const Line2f line = fitLine2dRobust(valid, m_config.lineInlierThreshold, kRobustFitIterations);
    if (std::isnan(line.a) || std::isnan(line.b) || std::isnan(line.c))
        return kLineFitFailed;

    const PixelPoint* firstInlier = nullptr;
    const PixelPoint* lastInlier = nullptr;
    size_t inliers = 0;
    for (const PixelPoint& p : valid) {
        // Measured against the final line, so a point that was weighted down in the fit can still
        // count if it lies close enough.
        if (!(std::abs(line.a * p.x + line.b * p.y + line.c) < m_config.lineInlierThreshold))
            continue;
        if (!firstInlier)
            firstInlier = &p;
        lastInlier = &p;
        ++inliers;
    }
    if (drawSecond && firstInlier)
        drawSegment(drawSecond, {firstInlier->x, firstInlier->y}, {lastInlier->x, lastInlier->y},
                    colour);
    // The share is taken of all samples, not of the matched ones: 7 samples need 4 inliers even if
    // only 5 matched.
    if (kMinInlierFraction * double(total) > double(inliers))
        return kLineFitFailed;
    // The ends are the matched points themselves, not their projections onto the fitted line, and
    // the direction follows that of the input segment's walk.
    out = ImageLineSegment({firstInlier->x, firstInlier->y}, {lastInlier->x, lastInlier->y});
    return kTransferred;
}

// The second image comes before the first here, the reverse of transferSegment; both have the same
// type, so swapped arguments compile.
int LineProfileMatcher::voteForSegment(int32_t labelCount, KeypointPairMatch& out,
                                       const FeatureRef& ref, const ImageLineSegment& segment,
                                       const BVVector3<double>& a, const BVVector3<double>& b,
                                       const CameraImage& second, const CameraImage& first,
                                       const Pose3d& pose, float maxAverageCost,
                                       CameraImage* debugSecond, CameraImage* debugFirst)
{
    if (!segmentLabels)
        throw std::logic_error("line profile matcher: no segment label image is set");
    const PixelImage& labels = *segmentLabels;
    // The last row may lack its padding: width 3, height 2 and stride 8 need 8 + 6 = 14 bytes. The
    // lookup below reads raw memory and relies on this check.
    if (labels.width < 0 || labels.height < 0 || labels.stride < 2 * int64_t(labels.width) ||
        (labels.height > 0 &&
         labels.pixels.size() < uint64_t(labels.stride) * uint64_t(labels.height - 1) +
                                    2 * uint64_t(labels.width)))
        throw std::logic_error("line profile matcher: the segment label image does not hold its rows");
    checkSegmentLength(segment);

    CameraImage* drawSecond = prepareDebugImage(debugSecond, m_core->debugSecond, second);
    CameraImage* drawFirst = prepareDebugImage(debugFirst, m_core->debugFirst, first);
    const DrawColor colour = featureDebugColour(ref);
    const BVVector3<double> d{b.x - a.x, b.y - a.y, b.z - a.z};
    const ImageLineSegment predicted = predictedSegment(a, b, pose, second.metadata.intrinsics);
    // Only A is tested here; a sample whose own point on the line is not in front of the second
    // camera is turned down in matchAcrossLine and counts as a miss.
    if ((pose * a).z < 0.0)
        return kBehindSecondCamera;

    // A count of zero or less gives no costs; each label is then refused and the vote ends without
    // a winner.
    std::vector<float> costs(size_t(labelCount > 0 ? labelCount : 0), 0.0f);
    float minimum = 0.0f;
    int32_t bestLabel = -1;
    int32_t steps = 0;
    walkSegment(segment, m_config.sampleStep, [&](const float position[2]) {
        float found[2];
        float score = 0.0f;
        m_core->matchAcrossLine(found, position, a, d, segment, predicted, first, second, pose,
                                ref, drawSecond, drawFirst, &score);
        // Charged before the lookup, so a sample that finds no point or no label counts against
        // each segment. The running minimum rises along with the costs, which saves a rescan as
        // long as scores do not exceed 1.
        for (float& cost : costs)
            cost += 1.0f;
        minimum += 1.0f;
        if (drawFirst)
            drawMarker(drawFirst, position[0], position[1], colour);
        ++steps;
        if (std::isnan(found[0]) || std::isnan(found[1]))
            return;
        if (drawSecond)
            drawMarker(drawSecond, found[0], found[1], colour);
        // Must precede the conversion to integers, which is undefined for values out of range and
        // would index outside the label rows.
        if (!(found[0] >= 0.0f && found[1] >= 0.0f && found[0] < float(labels.width) &&
              found[1] < float(labels.height)))
            return;
        int16_t label = 0;
        const uint8_t* pixel =
            labels.pixels.data() + int64_t(found[1]) * labels.stride + 2 * int64_t(found[0]);
        std::memcpy(&label, pixel, sizeof(label));
        if (label < 0 || label >= labelCount)
            return; // unlabelled, or a label the caller did not count
        float& cost = costs[size_t(label)];
        // A hit takes back the charge except for its score, so a perfect match costs 0 and a miss
        // costs 1.
        cost -= 1.0f - score;
        if (minimum > cost) {
            minimum = cost;
            bestLabel = label;
        }
    });

    // Three hits scoring 0.125 on one label average 0.125 and pass a limit of 0.15; with one of
    // them missed the average is 1.25 / 3, about 0.42, and fails. Without samples this is NaN, but
    // bestLabel is then still −1.
    const double average = double(minimum) / double(steps);
    if (bestLabel < 0 || !(double(maxAverageCost) > average))
        return kNoSegmentGoodEnough;
    out.query = 0;
    out.index = uint64_t(bestLabel);
    // Rounding in the correlation score can push the average slightly below zero, and converting a
    // negative value to unsigned is undefined, hence the clamp. An average of 0.125 is reported as
    // 12.
    out.cost = average > 0.0 ? uint64_t(average * kVoteCostScale) : 0;
    return kVoted;
}

} // namespace slam
} // namespace bv
