// Per-level corner detection: two FAST thresholds over the cells of a level's detection area,
// the mask in level-0 pixels, and the level's score image when it has one.

#include "features/extractor/KeypointExtractor.h"

#include "features/keypoints/FastCorners.h"
#include "features/keypoints/KeypointList.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// Reach of the detector's 16-pixel ring: the detection area reaches this far past the border.
constexpr int32_t kRingReach = 3;
// Radius of the ring the extraction detects with (3: the 16-pixel ring).
constexpr int32_t kRingRadius = 3;
// Side of a detection cell, pixels.
constexpr float kCellSide = 30.0f;
// Keypoints made from a score image.
constexpr float kScoreKeypointSize = 7.0f;
// Stands until matchPriorOnLevel computes an angle for the candidates it describes.
constexpr float kScoreKeypointAngle = -1.0f;
// A starting capacity, not a limit on the number of keypoints.
constexpr size_t kScoreKeypointReserve = 1000;

// Turns a ring radius into the detector's pattern number; any radius other than 1 or 2 gives 2.
int32_t ringPattern(int32_t radius)
{
    return radius == 1 ? 0 : radius == 2 ? 1 : 2;
}

// Drops keypoints the mask rejects and keeps the order of the rest. Positions are relative to the
// origin passed in: origin 13, x 7 and scale 2 ask the mask about 40. An empty mask keeps
// everything.
void applyMask(std::vector<KeyPoint>& keypoints, const KeypointMask& mask, float originX,
               float originY, float scaleX, float scaleY)
{
    if (!mask)
        return;
    keypoints.erase(std::remove_if(keypoints.begin(), keypoints.end(),
                                   [&](const KeyPoint& k) {
                                       return !mask((originX + k.x) * scaleX,
                                                    (originY + k.y) * scaleY);
                                   }),
                    keypoints.end());
}

// Moves keypoints from rectangle coordinates to level coordinates, which cellOf, the prior
// matching and the culling expect.
void shift(std::vector<KeyPoint>& keypoints, float dx, float dy, size_t from = 0)
{
    for (size_t i = from; i < keypoints.size(); ++i) {
        keypoints[i].x += dx;
        keypoints[i].y += dy;
    }
}

FastCornerDetector detectorSettings(const KeypointExtractor::Settings& s, int32_t threshold)
{
    FastCornerDetector d(threshold, true);
    d.scoreKind = s.scoreMode == 2 ? 1 : 0;
    return d;
}

// Gathers candidates at the low threshold, or from the score image when it has pixels, then
// matches the prior and finally thins weak corners cell by cell.
void detectLevelSinglePass(const KeypointExtractor& extractor, const PyramidLevel& level,
                           const KeypointMask& mask, int32_t budget, int32_t levelIndex,
                           FastCornerDetector& weak, std::vector<KeyPoint>& keypoints,
                           std::vector<KeyPoint>& refound, const KeypointPrior* prior)
{
    const KeypointExtractor::Settings& s = extractor.settings();
    const CameraImage& image = *level.image;
    const int32_t b = s.border;
    keypoints.clear();
    // A negative budget counts as zero here; the budget only sizes the reservation and does not
    // cut the list.
    keypoints.reserve(size_t(std::max(0, budget)) * 2);
    if (level.scores && level.scores->pixels.size() > 0) {
        const CameraImage& scores = *level.scores;
        if (scores.preReadCallback)
            scores.preReadCallback();
        keypoints.reserve(kScoreKeypointReserve);
        // Only rows and columns the score image holds are scanned.
        const int32_t width = std::min(image.width, scores.width);
        const int32_t height = std::min(image.height, scores.height);
        // When the score image does not hold rows of this width, the list stays empty; there is no
        // fall back to corner detection.
        if (scores.holdsRows(width)) {
            // With height 100 and border 16, rows 16 to 83 are scanned.
            for (int32_t y = b; y < height - b; ++y) {
                const uint8_t* row = scores.pixels.data() + int64_t(y) * scores.stride;
                for (int32_t x = b; x < width - b; ++x)
                    if (row[x] != 0)
                        keypoints.emplace_back(float(x), float(y), kScoreKeypointSize,
                                               kScoreKeypointAngle, float(row[x]));
            }
        }
        // Score keypoints are already in level coordinates, hence the zero origin.
        applyMask(keypoints, mask, 0, 0, level.scaleX, level.scaleY);
    } else {
        DetectionGrid grid;
        if (DetectionGrid::make(image.width, image.height, b, grid)) {
            detectInRectMasked(image, grid.originX, grid.originY, grid.width, grid.height, mask,
                               level.scaleX, level.scaleY, weak, s, keypoints);
            // Comes after the masking inside detectInRectMasked, which adds the origin itself;
            // shifting earlier would count it twice.
            shift(keypoints, float(grid.originX), float(grid.originY));
        }
    }
    // Runs before the culling, so that a weak corner near a prediction can still be re-found
    // although its cell also holds a strong one.
    if (prior && !prior->keypoints.empty())
        KeypointExtractor::matchPriorOnLevel(s, levelIndex, image, level.scaleX, level.scaleY,
                                             *prior, keypoints, refound);
    if (!s.cellPyramidSelection)
        cullWeakCornersInStrongCells(s, image, keypoints);
}

// Detects with the high threshold over the whole area, then repeats with the low threshold only in
// cells that stayed empty. The keypoints passed in are replaced, even when nothing is found.
void detectLevelTwoPass(const KeypointExtractor::Settings& s, const PyramidLevel& level,
                        const KeypointMask& mask, int32_t budget, FastCornerDetector& strong,
                        FastCornerDetector& weak, std::vector<KeyPoint>& keypoints)
{
    const CameraImage& image = *level.image;
    const int32_t b = s.border;
    std::vector<KeyPoint> result;
    result.reserve(size_t(std::max(0, budget)) * 2);
    DetectionGrid grid;
    if (DetectionGrid::make(image.width, image.height, b, grid)) {
        detectInRectMasked(image, grid.originX, grid.originY, grid.width, grid.height, mask,
                           level.scaleX, level.scaleY, strong, s, result);
        shift(result, float(grid.originX), float(grid.originY));

        std::vector<int32_t> counts(size_t(grid.columns) * size_t(grid.rows), 0);
        // Counted after masking, so a cell whose strong corners were all masked out is searched
        // again with the weak detector.
        for (const KeyPoint& k : result)
            ++counts[size_t(grid.cellOf(k.x, k.y))];

        std::vector<KeyPoint> found;
        for (int32_t i = 0; i < grid.rows; ++i) {
            for (int32_t j = 0; j < grid.columns; ++j) {
                if (counts[size_t(i) * size_t(grid.columns) + size_t(j)] != 0)
                    continue;
                const int32_t x = grid.originX + j * grid.cellWidth;
                const int32_t y = grid.originY + i * grid.cellHeight;
                // Cell sizes are rounded up, so trailing cells can start past the usable area and
                // are skipped.
                if (!(x < image.width - b && y < image.height - b))
                    continue;
                // A corner's ring needs 3 pixels on each side, so neighbouring rectangles overlap
                // by 6. With width 100 and border 16, cells are 25 wide and start at 13, 38 and
                // 63. The second spans 38 to 68 and has ring centres 41 to 65; the third is cut to
                // 24 and its centres start at 66.
                const int32_t w = std::min(grid.cellWidth + 2 * kRingReach,
                                           image.width - b + kRingReach - x);
                const int32_t h = std::min(grid.cellHeight + 2 * kRingReach,
                                           image.height - b + kRingReach - y);
                detectInRectMasked(image, x, y, w, h, mask, level.scaleX, level.scaleY, weak, s,
                                   found);
                // These positions are relative to the cell's own rectangle, not to the grid
                // origin.
                shift(found, float(x), float(y));
                result.insert(result.end(), found.begin(), found.end());
            }
        }
    }
    keypoints = std::move(result);
}

} // namespace

// Returns false and leaves grid untouched when the borders use up the level. Otherwise the area is
// at least 7 pixels each way, so there is at least one row and column and the divisions below are
// defined.
bool DetectionGrid::make(int32_t levelWidth, int32_t levelHeight, int32_t border,
                         DetectionGrid& grid)
{
    if (levelWidth <= 2 * border || levelHeight <= 2 * border)
        return false;
    grid.originX = grid.originY = border - kRingReach;
    grid.width = levelWidth - 2 * border + 2 * kRingReach;
    grid.height = levelHeight - 2 * border + 2 * kRingReach;
    grid.rows = int32_t(std::ceil(float(grid.height) / kCellSide));
    grid.columns = int32_t(std::ceil(float(grid.width) / kCellSide));
    // Width 100 and border 16 give an area of 74, ceil(74 / 30) = 3 columns and ceil(74 / 3) = 25
    // pixels per cell. Rounding up makes the cells cover the area: 3 × 25 = 75.
    grid.cellWidth = int32_t(std::ceil(float(grid.width) / float(grid.columns)));
    grid.cellHeight = int32_t(std::ceil(float(grid.height) / float(grid.rows)));
    return true;
}

// Row-major cell number of a level position. Clamping happens before the conversion to integer, so
// positions outside the grid land in an edge cell and the result can index a columns × rows array.
// With origin 13 and cell width 25, x = 40 gives 27 / 25, column 1.
int32_t DetectionGrid::cellOf(float x, float y) const
{
    const float inverseWidth = 1.0f / float(cellWidth);
    const float inverseHeight = 1.0f / float(cellHeight);
    const float cx = std::trunc((x - float(originX)) * inverseWidth);
    const float cy = std::trunc((y - float(originY)) * inverseHeight);
    // NaN positions fall into the first cell.
    const int32_t column = std::isnan(cx) ? 0 : int32_t(std::clamp(cx, 0.0f, float(columns - 1)));
    const int32_t row = std::isnan(cy) ? 0 : int32_t(std::clamp(cy, 0.0f, float(rows - 1)));
    return column + columns * row;
}

// Output positions are relative to (x, y), and callers shift them afterwards. Earlier contents of
// keypoints are replaced, and the detector's pattern and sub-pixel options are overwritten on each
// call.
void detectInRectMasked(const CameraImage& image, int32_t x, int32_t y, int32_t width,
                        int32_t height, const KeypointMask& mask, float scaleX, float scaleY,
                        FastCornerDetector& detector, const KeypointExtractor::Settings& settings,
                        std::vector<KeyPoint>& keypoints)
{
    detector.pattern = ringPattern(kRingRadius);
    detector.subPixelRefinement = settings.subPixelRefinement;
    detector.requireSubPixelFit = settings.requireSubPixelFit;
    std::vector<KeyPoint> found;
    detector.detectInRect(image, PixelRect{x, y, width, height}, found);
    applyMask(found, mask, float(x), float(y), scaleX, scaleY);
    keypoints = std::move(found);
}

// Removes corners below the initial threshold from cells that also hold one at or above it; cells
// with only weak corners keep them all. This gives the single pass its per-cell threshold choice.
// Positions must be in level coordinates.
void cullWeakCornersInStrongCells(const KeypointExtractor::Settings& settings,
                                  const CameraImage& image, std::vector<KeyPoint>& keypoints)
{
    DetectionGrid grid;
    if (keypoints.empty() || !DetectionGrid::make(image.width, image.height, settings.border, grid))
        return;
    const float strong = float(settings.initialThreshold);
    std::vector<int32_t> counts(size_t(grid.columns) * size_t(grid.rows), 0);
    std::vector<int32_t> cells(keypoints.size());
    for (size_t i = 0; i < keypoints.size(); ++i) {
        cells[i] = grid.cellOf(keypoints[i].x, keypoints[i].y);
        if (keypoints[i].response >= strong)
            ++counts[size_t(cells[i])];
    }
    size_t i = 0, n = keypoints.size();
    while (i < n) {
        // Written as a negation so that a NaN response counts as weak.
        const bool weak = !(keypoints[i].response >= strong);
        if (weak && counts[size_t(cells[i])] != 0) {
            // Fills the gap with the last live entry and moves its cell number along with it. The
            // index stays put because the moved entry has not been examined yet. The order of the
            // list is not kept.
            --n;
            keypoints[i] = keypoints[n];
            cells[i] = cells[n];
        } else {
            ++i;
        }
    }
    keypoints.resize(n);
}

// Runs one of the two detection schemes on a level. The prior is used only by the single pass; the
// two-pass scheme leaves refound as it was.
void KeypointExtractor::detectLevel(const PyramidLevel& level, const KeypointMask& mask,
                                    int32_t budget, int32_t levelIndex,
                                    std::vector<KeyPoint>& keypoints,
                                    std::vector<KeyPoint>& refound,
                                    const KeypointPrior* prior) const
{
    FastCornerDetector strong = detectorSettings(m_settings, m_settings.initialThreshold);
    FastCornerDetector weak = detectorSettings(m_settings, m_settings.minThreshold);
    keypoints.reserve(size_t(std::max(0, budget)) * 2);
    if (level.image->preReadCallback)
        level.image->preReadCallback();
    if (m_settings.singlePassDetection)
        detectLevelSinglePass(*this, level, mask, budget, levelIndex, weak, keypoints, refound,
                              prior);
    else
        detectLevelTwoPass(m_settings, level, mask, budget, strong, weak, keypoints);
    // Must follow detection, since culling and the per-cell pass leave the list out of response
    // order. With cellPyramidSelection the list stays in the order detection gave.
    if (!m_settings.cellPyramidSelection)
        sortKeypointsByResponse(keypoints);
}

} // namespace bv
