/*
 * Finds line segments in a grey image by tracing edges from anchor pixels and cutting the traced
 * chains into straight pieces. An image passes through gradients, anchors, chains and fits in that
 * order, each stage reading what the previous one left in the member buffers. The visited map is
 * shared by all walks of one image, so a pixel enters at most one chain beyond being an anchor
 * candidate. Fitting works on m_chain alone, which is why a chain supplied from outside can take
 * the same path.
 */
#include "features/lines/LineSegmentWorkspace.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

// tan(22.5°): the boundary between gradient sectors.
constexpr float kSectorTangent = 0.41421357f;
// An anchor's squared magnitude must exceed both neighbours across the edge by more than this.
constexpr float kAnchorMargin = 30.0f;
// Pixels the anchor scan skips after an anchor.
constexpr int32_t kAnchorSkip = 5;
// Share of the minimum length that gives the anchor spacing and the first fit window.
constexpr double kSpacingShare = 0.5;
constexpr double kWindowShare = 0.75;
// Smallest spacing and window that keep the raster and the fitting moving.
constexpr int32_t kMinSpacing = 1;
constexpr int32_t kMinWindow = 2;
// Weight of the centre row or column in the gradient kernel, and the kernel's normalisation.
constexpr float kCentreWeight = 2.0f;
// Each side of the kernel weighs 1 + 2 + 1 = 4 and the sides lie two pixels apart, so dividing by
// 8 gives grey levels per pixel: a ramp of 8 levels per column yields gx = 8.
constexpr float kGradientScale = 0.125f;
constexpr int kSectors = 8;
// Half a pixel: segment endpoints are given at pixel centres.
constexpr float kPixelCentre = 0.5f;

// Marks a candidate whose line still has to be fitted; fitSegments() finds it with std::isnan.
constexpr float kUnsetLine = std::numeric_limits<float>::quiet_NaN();

// The three neighbours tried when walking in direction k (0 up, then clockwise), straight ahead
// first.
constexpr int kWalkCandidates[kSectors][3][2] = {
    {{0, -1}, {-1, -1}, {1, -1}}, {{1, -1}, {0, -1}, {1, 0}}, {{1, 0}, {1, -1}, {1, 1}},
    {{1, 1}, {1, 0}, {0, 1}},     {{0, 1}, {1, 1}, {-1, 1}},  {{-1, 1}, {0, 1}, {-1, 0}},
    {{-1, 0}, {-1, 1}, {-1, -1}}, {{-1, -1}, {-1, 0}, {0, -1}},
};
// The two walking directions (forward, backward) along the edge of a gradient sector.
constexpr int kWalkDirections[kSectors][2] = {{2, 6}, {7, 3}, {0, 4}, {5, 1},
                                              {2, 6}, {7, 3}, {0, 4}, {5, 1}};

// Gradient sector of (gx, gy), numbered clockwise from up (-y); a zero gradient is sector 7.
int quantizeGradientDirection(float gx, float gy)
{
    // Comparing one component with the tangent times the other avoids computing an angle. For (10,
    // 3), 3 is below 4.14, so the sector is 2 (right); for (10, 5) neither test holds and it is 3
    // (down right).
    const float t = kSectorTangent;
    if (gx > 0 && gy > 0)
        return gy < t * gx ? 2 : (gx < t * gy ? 4 : 3);
    if (gx > 0)
        return -gy < t * gx ? 2 : (gx < -t * gy ? 0 : 1);
    if (gy > 0)
        return gy < -t * gx ? 6 : (-gx < t * gy ? 4 : 5);
    return -t * gx > -gy ? 6 : (-t * gy > -gx ? 0 : 7);
}

bool sectorAccepted(int sector, int anchorSector)
{
    // Adding kSectors keeps the remainder from going negative. Neighbours across the wrap are
    // accepted: sector 0 against anchor sector 7 gives 1, and 7 against 0 gives 7.
    const int difference = (sector - anchorSector + kSectors) % kSectors;
    return difference == 0 || difference == 1 || difference == kSectors - 1;
}

} // namespace

// Derives the raster and window from the minimum length: 20 gives a spacing of 10 and a window of
// 15, while 1 truncates both to 0 and the lower bounds 1 and 2 apply. Spacing and shift must be at
// least 1, or the scan in findAnchors() and the window search in fitSegments() would never
// advance. A window of one pixel could not define a line.
LineSegmentDetector::Workspace::Workspace(const Parameters& parameters)
    : m_parameters(parameters),
      m_spacing(std::max(kMinSpacing, int32_t(kSpacingShare * double(parameters.minLength)))),
      m_window(std::max(kMinWindow, int32_t(kWindowShare * double(parameters.minLength)))),
      m_shift(std::max(1, parameters.windowShift))
{
    if (std::isnan(parameters.minLength)) {
        m_spacing = kMinSpacing;
        m_window = kMinWindow;
    }
}

void LineSegmentDetector::Workspace::fitToImage(int32_t width, int32_t height)
{
    // Buffers are reallocated only when the size changes. Gradients and magnitudes need no
    // clearing otherwise: computeGradients() rewrites all inner pixels, and the outermost ones
    // keep the zeros assigned here.
    if (width != m_width || height != m_height) {
        m_width = width;
        m_height = height;
        const size_t pixels = size_t(width) * size_t(height);
        m_gradients.assign(2 * pixels, 0.0f);
        m_magnitudes.assign(pixels, 0.0f);
        m_visited.assign(pixels, 0);
    } else {
        // Marks from the previous image would suppress anchors and stop walks in this one.
        std::fill(m_visited.begin(), m_visited.end(), 0);
    }
    m_anchors.clear();
}

void LineSegmentDetector::Workspace::detect(const uint8_t* pixels, int32_t width, int32_t height,
                                            int64_t stride,
                                            std::vector<ImageLineSegment>& segments)
{
    constexpr int32_t kSmallestImage = 3;
    // Cleared before the checks, so a refused image leaves an empty anchor list and not the
    // previous image's.
    m_anchors.clear();
    if (pixels == nullptr || width < kSmallestImage || height < kSmallestImage || stride < width)
        return;
    fitToImage(width, height);
    computeGradients(pixels, stride);
    findAnchors();
    for (const ChainPixel& anchor : m_anchors) {
        // An earlier chain may already have run through this anchor, or the other scan pass may
        // have listed it too; tracing it again would give duplicate segments.
        if (m_visited[at(anchor.x, anchor.y)] != 0)
            continue;
        traceChain(anchor);
        fitSegments(segments);
    }
}

void LineSegmentDetector::Workspace::fitChain(const std::vector<ChainPixel>& chain,
                                              std::vector<ImageLineSegment>& segments)
{
    m_chain = chain;
    fitSegments(segments);
}

void LineSegmentDetector::Workspace::computeGradients(const uint8_t* pixels, int64_t stride)
{
    // The outermost rows and columns are left out because the 3 × 3 kernel needs all eight
    // neighbours.
    for (int32_t y = 1; y < m_height - 1; ++y) {
        const uint8_t* above = pixels + (y - 1) * stride;
        const uint8_t* row = pixels + y * stride;
        const uint8_t* below = pixels + (y + 1) * stride;
        for (int32_t x = 1; x < m_width - 1; ++x) {
            const float gx = (kCentreWeight * float(row[x + 1] - row[x - 1]) + float(above[x + 1]) +
                              float(below[x + 1]) - float(above[x - 1]) - float(below[x - 1])) *
                             kGradientScale;
            const float gy = (kCentreWeight * float(below[x] - above[x]) + float(below[x - 1]) +
                              float(below[x + 1]) - float(above[x - 1]) - float(above[x + 1])) *
                             kGradientScale;
            const size_t i = at(x, y);
            m_gradients[2 * i] = gx;
            m_gradients[2 * i + 1] = gy;
            const float m = gx * gx + gy * gy;
            // The threshold is compared with the squared magnitude. Zero then means "no edge" to
            // the later stages: it can be neither an anchor nor a step of a walk.
            m_magnitudes[i] = m > m_parameters.gradientThreshold ? m : 0.0f;
        }
    }
}

int LineSegmentDetector::Workspace::sectorAt(int32_t x, int32_t y) const
{
    const size_t i = at(x, y);
    return quantizeGradientDirection(m_gradients[2 * i], m_gradients[2 * i + 1]);
}

bool LineSegmentDetector::Workspace::isAnchor(int32_t x, int32_t y) const
{
    const size_t i = at(x, y);
    const float m = m_magnitudes[i];
    // A mainly vertical gradient means an edge running along the row, so the pixels above and
    // below are compared; otherwise, ties included, those left and right. With a squared magnitude
    // of 100 and neighbours of 60 and 75 the margins are 40 and 25, and the second fails. The
    // position must not lie on the border.
    if (std::fabs(m_gradients[2 * i + 1]) > std::fabs(m_gradients[2 * i]))
        return m - m_magnitudes[at(x, y - 1)] > kAnchorMargin &&
               m - m_magnitudes[at(x, y + 1)] > kAnchorMargin;
    return m - m_magnitudes[at(x - 1, y)] > kAnchorMargin &&
           m - m_magnitudes[at(x + 1, y)] > kAnchorMargin;
}

void LineSegmentDetector::Workspace::findAnchors()
{
    // With a spacing of 10 this scans rows 1, 11, 21 and so on. A horizontal edge lying between
    // two scanned rows is missed here and left to the column pass below.
    for (int32_t y = 1; y < m_height - 1; y += m_spacing) {
        for (int32_t x = 1; x < m_width - 1;) {
            if (isAnchor(x, y)) {
                m_anchors.push_back({x, y});
                // Skipping ahead keeps one edge from giving a cluster of anchors along the scan
                // line.
                x += kAnchorSkip;
            } else {
                ++x;
            }
        }
    }
    for (int32_t x = 1; x < m_width - 1; x += m_spacing) {
        for (int32_t y = 1; y < m_height - 1;) {
            if (isAnchor(x, y)) {
                m_anchors.push_back({x, y});
                y += kAnchorSkip;
            } else {
                ++y;
            }
        }
    }
}

void LineSegmentDetector::Workspace::traceChain(ChainPixel anchor)
{
    const int sector = sectorAt(anchor.x, anchor.y);
    m_chain.clear();
    m_forward.clear();
    m_backward.clear();
    // Marked before either walk starts, so neither can pass through the anchor again.
    m_visited[at(anchor.x, anchor.y)] = 1;
    m_forward.push_back(anchor);
    // The two directions are perpendicular to the gradient. Opposite sectors share the same pair,
    // so a chain's orientation does not depend on which side of the edge is brighter.
    walkEdge(anchor, kWalkDirections[sector][0], sector, m_forward);
    walkEdge(anchor, kWalkDirections[sector][1], sector, m_backward);
    // The backward walk is reversed so that the chain runs from one end to the other: backward b1,
    // b2 and forward a, f1 become b2, b1, a, f1. The anchor is in the forward list only and so
    // appears once.
    m_chain.assign(m_backward.rbegin(), m_backward.rend());
    m_chain.insert(m_chain.end(), m_forward.begin(), m_forward.end());
}

// Follows the edge by stepping to the strongest of three neighbours until none qualifies. The
// direction stays fixed for the whole walk, so it can drift by 45° but not turn back. Sectors are
// compared with the anchor's, not the previous pixel's, which limits how far a gentle curve is
// followed. Border magnitudes stay zero, so no step lands there and the neighbour reads stay
// inside the image.
void LineSegmentDetector::Workspace::walkEdge(ChainPixel from, int direction, int anchorSector,
                                              std::vector<ChainPixel>& walked)
{
    ChainPixel p = from;
    for (;;) {
        float best = 0.0f;
        ChainPixel next{};
        for (const auto& offset : kWalkCandidates[direction]) {
            const int32_t x = p.x + offset[0];
            const int32_t y = p.y + offset[1];
            const float m =
                sectorAccepted(sectorAt(x, y), anchorSector) ? m_magnitudes[at(x, y)] : 0.0f;
            if (m > best) { // ties keep the earlier candidate: straight ahead first
                best = m;
                next = {x, y};
            }
        }
        if (best == 0.0f)
            return;
        p = next;
        // Meeting a visited pixel ends the walk; the second strongest candidate is not tried.
        if (onBorder(p.x, p.y) || m_visited[at(p.x, p.y)] != 0 ||
            !sectorAccepted(sectorAt(p.x, p.y), anchorSector))
            return;
        m_visited[at(p.x, p.y)] = 1;
        walked.push_back(p);
    }
}

void LineSegmentDetector::Workspace::addToSums(FitSums& sums, int32_t from, int32_t to) const
{
    for (int32_t i = from; i < to; ++i) {
        // u is the coordinate along which the chain extends further, v the other. Fitting v over u
        // keeps the slope finite for vertical chains as well.
        const double u = sums.xMajor ? m_chain[size_t(i)].x : m_chain[size_t(i)].y;
        const double v = sums.xMajor ? m_chain[size_t(i)].y : m_chain[size_t(i)].x;
        sums.suu += u * u;
        sums.su += u;
        sums.count += 1;
        sums.suv += u * v;
        sums.sv += v;
    }
    // Recording how far the sums reach lets the next incremental fit add only the pixels after
    // that.
    sums.end = std::max(sums.end, to);
}

// Ordinary least squares of v = m u + k from the sums; the residual is summed over the range.
LineSegmentDetector::Workspace::LineFit
LineSegmentDetector::Workspace::lineFromSums(const FitSums& s, int32_t first, int32_t n) const
{
    // The determinant is zero when all pixels share one u, as with a single pixel. The infinite
    // error returned then fails a finite error bound.
    const double d = s.count * s.suu - s.su * s.su;
    if (n <= 0 || d == 0.0)
        return {std::numeric_limits<double>::infinity(), kUnsetLine, kUnsetLine, kUnsetLine};
    // Pixels (0, 0), (1, 1), (2, 1) with x as u give d = 3 * 5 - 3 * 3 = 6, m = (9 - 6) / 6 = 0.5
    // and k = (10 - 9) / 6 = 0.167.
    const double m = (s.count * s.suv - s.su * s.sv) / d;
    const double k = (s.suu * s.sv - s.su * s.suv) / d;
    double residual = 0;
    for (int32_t i = first; i < first + n; ++i) {
        const double u = s.xMajor ? m_chain[size_t(i)].x : m_chain[size_t(i)].y;
        const double v = s.xMajor ? m_chain[size_t(i)].y : m_chain[size_t(i)].x;
        // Measured along v, not perpendicular to the line, and recomputed over the whole range
        // even when the sums were only extended.
        residual += std::fabs(m * u + k - v);
    }
    const double norm = std::sqrt(m * m + 1);
    // Dividing by the norm makes a² + b² = 1, so a x + b y + c is a signed distance in pixels. The
    // outlier test and the endpoint projection both rely on this.
    LineFit fit{residual / n, 0, 0, float(k / norm)};
    fit.a = s.xMajor ? float(m / norm) : float(-1 / norm);
    fit.b = s.xMajor ? float(-1 / norm) : float(m / norm);
    return fit;
}

LineSegmentDetector::Workspace::LineFit LineSegmentDetector::Workspace::fitLine(int32_t first,
                                                                                int32_t n) const
{
    FitSums sums;
    const ChainPixel& a = m_chain[size_t(first)];
    const ChainPixel& b = m_chain[size_t(first + n - 1)];
    sums.xMajor = std::abs(a.x - b.x) > std::abs(a.y - b.y);
    sums.begin = sums.end = first;
    addToSums(sums, first, first + n);
    return lineFromSums(sums, first, n);
}

LineSegmentDetector::Workspace::LineFit
LineSegmentDetector::Workspace::fitLineIncremental(int32_t first, int32_t n, FitSums& sums,
                                                   bool fresh) const
{
    // Sums can only grow at their end. They are restarted when the range begins elsewhere or stops
    // before the pixels already added.
    if (fresh || sums.begin != first || sums.end > first + n || sums.count == 0) {
        const ChainPixel& a = m_chain[size_t(first)];
        const ChainPixel& b = m_chain[size_t(first + n - 1)];
        sums = FitSums();
        // The axis is chosen once per restart and kept while the range grows, because sums
        // gathered over x cannot be continued over y.
        sums.xMajor = std::abs(a.x - b.x) > std::abs(a.y - b.y);
        sums.begin = sums.end = first;
    }
    // Going from pixels 0 to 14 to pixels 0 to 21 adds only 15 to 21.
    addToSums(sums, sums.end, first + n);
    return lineFromSums(sums, first, n);
}

LineSegmentDetector::Workspace::LineFit
LineSegmentDetector::Workspace::fit(int32_t first, int32_t n, FitSums& sums, bool fresh) const
{
    if (m_parameters.incrementalFit)
        return fitLineIncremental(first, n, sums, fresh);
    // The version from scratch neither reads nor updates sums, and it chooses the axis anew from
    // the ends of each range.
    return fitLine(first, n);
}

void LineSegmentDetector::Workspace::fitSegments(std::vector<ImageLineSegment>& segments)
{
    const int32_t n = int32_t(m_chain.size());
    const int32_t w = m_window;
    const double maxError = double(m_parameters.maxFitError);
    m_candidates.clear();
    FitSums sums;
    int32_t s = 0;
    // The comparison is strict, so a chain must be longer than the window: with a window of 15, a
    // chain of 15 pixels gives nothing.
    while (s + w < n) {
        LineFit line = fit(s, w, sums, true);
        bool exhausted = false;
        // Written as a negation so that a NaN error counts as a bad fit too.
        while (!(line.error <= maxError)) {
            s += m_shift;
            if (s + w >= n) {
                exhausted = true;
                break;
            }
            line = fit(s, w, sums, true);
        }
        if (exhausted)
            break;

        // Extend the fit along the chain until too many outliers come in a row.
        int32_t j = w;
        int32_t outliers = 0;
        int32_t lastFitted = s + w - 1;
        while (s + j < n) {
            const ChainPixel& p = m_chain[size_t(s + j)];
            const float distance = std::fabs(line.a * float(p.x) + line.b * float(p.y) + line.c);
            // The distance is taken to the line of the last fit, which does not yet include the
            // pixels accepted since.
            if (distance > m_parameters.maxOutlierDistance) {
                ++outliers;
                // With a limit of 3, the fourth outlier in a row gets here.
                if (outliers > m_parameters.maxConsecutiveOutliers) {
                    const int32_t q = s + j - outliers; // the last pixel before the outliers
                    // No pixel was accepted since the last fit, so a refit would give the same
                    // line and the same outliers; stopping here keeps the loop finite.
                    if (q == lastFitted)
                        break;
                    line = fit(s, q - s + 1, sums, false);
                    lastFitted = q;
                    if (!(line.error <= maxError))
                        break;
                    // Goes back so that the outliers are tested again against the new line. With s
                    // = 0 and outliers at 20 to 23, q is 19 and j drops from 23 to 19; the
                    // increment below then continues at 20.
                    j -= outliers;
                    outliers = 0;
                }
            } else {
                outliers = 0;
            }
            ++j;
        }
        const int32_t length = j - outliers;
        if (float(length) >= m_parameters.minLength) {
            const bool fitMatches = lastFitted == s + length;
            m_candidates.push_back({s, length, fitMatches ? line.a : kUnsetLine,
                                    fitMatches ? line.b : kUnsetLine,
                                    fitMatches ? line.c : kUnsetLine, sums});
        }
        // The pixels of a piece too short to keep are passed over as well. The lower bound of 1
        // guarantees progress.
        s += std::max(length, int32_t(1));
    }

    if (m_parameters.mergeSegments && m_candidates.size() > 1) {
        std::vector<Candidate> merged;
        size_t i = 0;
        while (i < m_candidates.size()) {
            Candidate current = m_candidates[i++];
            while (i < m_candidates.size()) {
                const Candidate& next = m_candidates[i];
                // Pixels between the two pieces: a piece of 30 starting at 0 and one starting at
                // 33 have a gap of 3, and the joined range covers those gap pixels too.
                const int32_t gap = next.start - current.start - current.length;
                if (gap > m_parameters.maxMergeGap)
                    break;
                const int32_t joined = next.start + next.length - current.start;
                // Works on a copy, so a rejected merge leaves the current piece's sums as they
                // were.
                FitSums joinedSums = current.sums;
                const LineFit line = fit(current.start, joined, joinedSums, false);
                if (!(line.error <= maxError))
                    break;
                current.length = joined;
                current.a = line.a;
                current.b = line.b;
                current.c = line.c;
                current.sums = joinedSums;
                // The grown piece is then tried against the following candidate, so several can
                // merge into one.
                ++i;
            }
            merged.push_back(current);
        }
        m_candidates.swap(merged);
    }

    for (Candidate& c : m_candidates) {
        if (std::isnan(c.a) || std::isnan(c.b) || std::isnan(c.c)) {
            FitSums fresh;
            const LineFit line = fit(c.start, c.length, fresh, true);
            c.a = line.a;
            c.b = line.b;
            c.c = line.c;
        }
        // Each end pixel projected onto the line, at its pixel centre.
        const auto project = [&c](const ChainPixel& p) {
            const float x = float(p.x), y = float(p.y);
            // The foot of the perpendicular, x - a (a x + b y + c), rewritten with 1 - a² = b².
            // For the line y = 2 (a = 0, b = -1, c = 2), pixel (5, 3) lands on (5, 2) and is
            // returned as (5.5, 2.5).
            return ImageLineSegment::Point{
                c.b * c.b * x - c.a * c.b * y - c.a * c.c + kPixelCentre,
                c.a * c.a * y - c.a * c.b * x - c.b * c.c + kPixelCentre};
        };
        // The segment runs in chain order, and its direction and length come from the projected
        // points, not from the pixel count.
        segments.emplace_back(project(m_chain[size_t(c.start)]),
                              project(m_chain[size_t(c.start + c.length - 1)]));
    }
}

} // namespace bv
