/*
 * Turns the line segments of the first image into one depth pair each, index for index. Both
 * computeStereoLineDepths overloads unpack their record and hand over to stereoLineDepths, which
 * inverts the pair's pose once and runs segmentDepths on each segment. There the segment is
 * sampled, matched, fitted and triangulated, and giving up at a step leaves that segment's entry
 * at its default.
 */
#include "slam/records/StereoLineDepths.h"

#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "slam/records/StereoPointSearch.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

bool isNaN(const Line2f& line)
{
    return std::isnan(line.a) || std::isnan(line.b) || std::isnan(line.c);
}

// The pair of one segment; false when it is given up.
bool segmentDepths(const CameraImage& first, const CameraImage& second,
                   const Pose3d& secondFromFirst, const KV::Intrinsics& firstRaw,
                   const KV::Intrinsics& secondRaw, const SecondToFirstTransform& transform,
                   const LineSegment2D& s, DepthPair& out)
{
    // The absolute values fold the four quadrants into 0 to 90 degrees, so (1, 1) and (-1, 1) both
    // give 45 and pass. A NaN direction also passes here, but then yields no samples and fails the
    // count test below.
    if (std::atan2(std::abs(double(s.direction.y)), std::abs(double(s.direction.x))) <
        kMinLineAngle)
        return false;
    const std::vector<PixelPoint> samples = lineSamplePoints(s);
    std::vector<PixelPoint> valid;
    for (const PixelPoint& p : samples) {
        const PixelPoint q = searchStereoPoint(first, second, secondFromFirst, p);
        if (!std::isnan(q.x) && !std::isnan(q.y))
            valid.push_back(q);
    }
    // An 85 pixel segment has 9 samples, so needed is 4.5 and 5 matches suffice. Below 40 pixels
    // there are fewer than 5 samples, so such a segment can't pass.
    const double needed = kMinMatchedShare * double(samples.size());
    if (double(valid.size()) < needed || valid.size() < kMinLineSamples)
        return false;
    const Line2f line = fitLine2dRobust(valid, kLineFitScale, kLineFitIterations);
    if (isNaN(line))
        return false;
    // Inliers are held against the share of all samples, not of the matches: with 20 samples and
    // 12 matches, 10 must lie on the line.
    size_t inliers = 0;
    for (const PixelPoint& q : valid)
        if (std::abs(line.a * q.x + line.b * q.y + line.c) < kLineInlierDistance)
            ++inliers;
    if (double(inliers) < needed)
        return false;
    const auto onLine = [&](float y) { return PixelPoint{-(line.b * y + line.c) / line.a, y}; };
    out.start = lineEndpointDepth(firstRaw, secondRaw, transform, {s.start.x, s.start.y},
                                  onLine(s.start.y));
    out.end = lineEndpointDepth(firstRaw, secondRaw, transform, {s.end.x, s.end.y},
                                onLine(s.end.y));
    // Also reached when lineEndpointDepth gave NaN for one end or both; the ends are independent.
    return true;
}

} // namespace

std::vector<PixelPoint> lineSamplePoints(const LineSegment2D& segment)
{
    std::vector<PixelPoint> points;
    if (!std::isfinite(segment.length) || !std::isfinite(segment.direction.x) ||
        !std::isfinite(segment.direction.y))
        return points;
    // A length of 25 gives steps 0, 10 and 20. The finite check above is what lets this loop end
    // for an infinite length.
    for (int64_t k = 0; float(k) * kLineSampleSpacing <= segment.length; ++k) {
        const float step = float(k) * kLineSampleSpacing;
        points.push_back({segment.start.x + step * segment.direction.x,
                          segment.start.y + step * segment.direction.y});
    }
    return points;
}

void stereoLineDepths(const CameraImage& first, const CameraImage& second,
                      const Pose3d& secondFromFirst, const KV::Intrinsics& firstRaw,
                      const KV::Intrinsics& secondRaw, const std::vector<LineSegment2D>& segments,
                      std::vector<DepthPair>& depths)
{
    // Resets old results too, so a skipped segment can't keep a depth from an earlier call.
    depths.assign(segments.size(), DepthPair{});
    const SecondToFirstTransform transform = secondToFirstTransform(secondFromFirst);
    for (size_t i = 0; i < segments.size(); ++i) {
        DepthPair pair;
        if (segmentDepths(first, second, secondFromFirst, firstRaw, secondRaw, transform,
                          segments[i], pair))
            depths[i] = pair;
    }
}

void computeStereoLineDepths(Frame& frame)
{
    if (!frame.primaryImage || !frame.secondaryImage) {
        frame.lineSegmentDepths.assign(frame.lineSegments.size(), DepthPair{});
        return;
    }
    stereoLineDepths(*frame.primaryImage, *frame.secondaryImage, frame.secondaryFromPrimary,
                     frame.primaryMetadata.intrinsics, frame.secondaryMetadata.intrinsics,
                     frame.lineSegments, frame.lineSegmentDepths);
}

void computeStereoLineDepths(FrameImageData& record)
{
    if (!record.primaryImage || !record.secondaryImage) {
        record.lineSegmentDepths.assign(record.lineSegments.size(), DepthPair{});
        return;
    }
    stereoLineDepths(*record.primaryImage, *record.secondaryImage, record.secondaryFromPrimary,
                     record.primaryMetadata.intrinsics, record.secondaryMetadata.intrinsics,
                     record.lineSegments, record.lineSegmentDepths);
}

} // namespace slam
} // namespace bv
