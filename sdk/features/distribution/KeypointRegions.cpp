#include "features/distribution/KeypointRegions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace bv {

namespace {

constexpr int kQuadrants = 4;
// Spare regions of the grid storage beyond the cells and four per wanted keypoint.
constexpr int64_t kGridStorageSpare = 128;
constexpr double kGridExponent = 0.25;
// Largest power of two of the grid side (a 32768 × 32768 grid is far beyond any image).
constexpr double kMaxGridExponent = 15;

void setQuadrant(const KeypointRegion& parent, int q, KeypointRegion& child)
{
    const float hw = parent.width * 0.5f;
    const float hh = parent.height * 0.5f;
    child.keypoints.clear();
    child.x = (q & 1) ? parent.x + hw : parent.x;
    child.y = (q & 2) ? parent.y + hh : parent.y;
    child.width = hw;
    child.height = hh;
}

} // namespace

bool KeypointRegion::splitInPlace(std::vector<KeypointRegion>& storage, int32_t index) const
{
    if (index < 0 || int64_t(index) + 3 >= int64_t(storage.size()))
        return false;
    for (int q = 0; q < kQuadrants; ++q)
        setQuadrant(*this, q, storage[size_t(index) + size_t(q)]);
    const float hw = width * 0.5f;
    const float hh = height * 0.5f;
    for (const KeyPoint& k : keypoints) {
        const int q = (hh <= k.y - y ? 2 : 0) + (hw <= k.x - x ? 1 : 0);
        storage[size_t(index) + size_t(q)].keypoints.push_back(k);
    }
    return true;
}

namespace {

// A keypoint's position and its index in the caller's list: what the splitting reads.
struct SplitPoint {
    float x;
    float y;
    uint32_t index;
};

// A region of the splitting from one root while it is still being split: its rectangle and its
// keypoints as a span of one shared list of points, in arrival order. Splitting a region reorders
// its own span into its children's spans, so regions become KeypointRegion records only once the
// splitting is over.
struct RegionSpan {
    float x;
    float y;
    float width;
    float height;
    uint32_t first;
    uint32_t count;
};

// The regions of the splitting from one root, left as spans of `points`: the single regions in
// the order found, then the queue from `head` on.
struct SplitOutcome {
    std::vector<SplitPoint> points;
    std::vector<RegionSpan> singles;
    std::vector<RegionSpan> queue;
    size_t head = 0;
};

void splitFromRoot(const RegionSplitRequest& request, const std::vector<KeyPoint>& keypoints,
                   SplitOutcome& outcome)
{
    const int64_t target = request.targetCount;
    std::vector<SplitPoint>& points = outcome.points;
    points.reserve(keypoints.size());
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const KeyPoint& k = keypoints[i];
        if (request.x <= k.x && request.y <= k.y && k.x < request.x + request.width &&
            k.y < request.y + request.height)
            points.push_back({k.x, k.y, uint32_t(i)});
    }

    // The first-in first-out queue is a list read from `head` on.
    std::vector<RegionSpan>& queue = outcome.queue;
    std::vector<RegionSpan>& singles = outcome.singles;
    size_t& head = outcome.head;
    queue.push_back({request.x, request.y, request.width, request.height, 0, uint32_t(points.size())});
    std::vector<SplitPoint> moved;
    std::vector<uint8_t> quadrantOf;
    while (head < queue.size() && int64_t(queue.size() - head + singles.size()) < target) {
        const RegionSpan parent = queue[head++];
        const float hw = parent.width * 0.5f;
        const float hh = parent.height * 0.5f;
        // The quadrants' edges: quadrant q spans [xs[q & 1], xs[q & 1] + hw) across and
        // [ys[q >> 1], ys[q >> 1] + hh) down, so the two columns (and the two rows) are disjoint
        // and the first quadrant containing a keypoint is the only one.
        const float xs[2] = {parent.x, parent.x + hw};
        const float ys[2] = {parent.y, parent.y + hh};
        const float xEnd[2] = {xs[0] + hw, xs[1] + hw};
        const float yEnd[2] = {ys[0] + hh, ys[1] + hh};
        uint32_t counts[kQuadrants] = {0, 0, 0, 0};
        quadrantOf.resize(parent.count);
        SplitPoint* span = points.data() + parent.first;
        for (uint32_t j = 0; j < parent.count; ++j) {
            // Without branches: the quadrants come in no predictable order.
            const float x = span[j].x, y = span[j].y;
            const uint32_t left = uint32_t(xs[0] <= x) & uint32_t(x < xEnd[0]);
            const uint32_t right = uint32_t(xs[1] <= x) & uint32_t(x < xEnd[1]);
            const uint32_t top = uint32_t(ys[0] <= y) & uint32_t(y < yEnd[0]);
            const uint32_t bottom = uint32_t(ys[1] <= y) & uint32_t(y < yEnd[1]);
            const uint32_t inside = (left | right) & (top | bottom);
            const uint32_t q = inside ? (right & ~left) + 2 * (bottom & ~top) : uint32_t(kQuadrants);
            quadrantOf[j] = uint8_t(q);
            if (q < kQuadrants)
                ++counts[q];
        }
        // The children's spans in quadrant order at the front of the parent's; a keypoint that
        // no quadrant contains is dropped.
        uint32_t next[kQuadrants];
        uint32_t at = parent.first;
        for (int q = 0; q < kQuadrants; ++q) {
            next[q] = at;
            at += counts[q];
        }
        moved.assign(span, span + parent.count);
        for (uint32_t j = 0; j < parent.count; ++j)
            if (quadrantOf[j] < kQuadrants)
                points[next[quadrantOf[j]]++] = moved[j];
        for (int q = 0; q < kQuadrants; ++q) {
            if (counts[q] == 0)
                continue;
            const RegionSpan child{xs[q & 1], ys[q >> 1], hw, hh, next[q] - counts[q], counts[q]};
            if (child.count == 1)
                singles.push_back(child);
            else
                queue.push_back(child);
        }
    }
}

} // namespace

int64_t distributeKeypointsByRegionSplitting(const RegionSplitRequest& request,
                                             const std::vector<KeyPoint>& keypoints,
                                             std::vector<KeypointRegion>& regions)
{
    const int64_t target = request.targetCount;
    regions.reserve(size_t(std::max<int64_t>(0, std::min<int64_t>(target, int64_t(keypoints.size())))));
    SplitOutcome outcome;
    splitFromRoot(request, keypoints, outcome);
    // The list's earlier regions are refilled in place: their queues keep their memory.
    size_t count = 0;
    const auto emit = [&](const RegionSpan& span) {
        if (count == regions.size())
            regions.emplace_back();
        KeypointRegion& region = regions[count++];
        region.keypoints.clear();
        region.x = span.x;
        region.y = span.y;
        region.width = span.width;
        region.height = span.height;
        for (uint32_t j = 0; j < span.count; ++j)
            region.keypoints.push_back(keypoints[outcome.points[span.first + j].index]);
    };
    for (const RegionSpan& span : outcome.singles)
        emit(span);
    for (size_t j = outcome.head; j < outcome.queue.size(); ++j)
        emit(outcome.queue[j]);
    regions.resize(count);
    return int64_t(regions.size());
}

int32_t regionGridSide(int64_t targetCount)
{
    const double n = std::round(std::pow(double(targetCount), kGridExponent));
    return int32_t(1) << int32_t(std::min(kMaxGridExponent, std::max(1.0, n)));
}

int64_t distributeKeypointsByGridSplitting(const RegionSplitRequest& request,
                                           const std::vector<KeyPoint>& keypoints,
                                           std::vector<KeypointRegion>& storage,
                                           std::vector<KeypointRegion*>& output, bool& failed)
{
    output.clear();
    failed = false;
    const int64_t target = request.targetCount;
    const int32_t c = regionGridSide(target);
    const int64_t needed = int64_t(c) * c + 4 * std::max<int64_t>(0, target) + kGridStorageSpare;
    if (int64_t(storage.size()) < needed)
        storage.resize(size_t(needed));

    const double l = double(request.width) / c;
    const double m = double(request.height) / c;
    size_t cells = 0;
    for (double cy = request.y; cy < double(request.y) + request.height && cells < storage.size();
         cy += m) {
        for (double cx = request.x;
             cx < double(request.x) + request.width && cells < storage.size(); cx += l) {
            KeypointRegion& cell = storage[cells++];
            cell.keypoints.clear();
            cell.x = float(cx);
            cell.y = float(cy);
            cell.width = float(l);
            cell.height = float(m);
        }
    }
    for (const KeyPoint& k : keypoints) {
        const double col = std::trunc(double(k.x) / l);
        const double row = std::trunc(double(k.y) / m);
        const double index = col + double(c) * row;
        if (!(index >= 0 && index < double(cells)))
            throw std::out_of_range("invalid vector<T> subscript");
        storage[size_t(index)].keypoints.push_back(k);
    }

    std::deque<KeypointRegion*> queue;
    for (size_t j = 0; j < cells; ++j) {
        if (storage[j].keypoints.size() == 1)
            output.push_back(&storage[j]);
        else if (storage[j].keypoints.size() > 1)
            queue.push_back(&storage[j]);
    }
    size_t next = cells;
    while (!queue.empty() && int64_t(queue.size() + output.size()) < target) {
        if (next > size_t(INT32_MAX) || !queue.front()->splitInPlace(storage, int32_t(next))) {
            failed = true;
            break;
        }
        for (size_t q = next; q < next + kQuadrants; ++q) {
            if (storage[q].keypoints.size() == 1)
                output.push_back(&storage[q]);
            else if (storage[q].keypoints.size() > 1)
                queue.push_back(&storage[q]);
        }
        next += kQuadrants;
        queue.pop_front();
    }
    for (KeypointRegion* r : queue)
        output.push_back(r);
    return int64_t(output.size());
}

} // namespace bv
