#include "features/distribution/KeypointRegions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>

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

void KeypointRegion::splitInto(std::vector<KeypointRegion>& children) const
{
    children.resize(kQuadrants);
    for (int q = 0; q < kQuadrants; ++q)
        setQuadrant(*this, q, children[size_t(q)]);
    // Quadrant q spans [xs[q & 1], xEnd[q & 1]) across and [ys[q >> 1], yEnd[q >> 1]) down: the
    // two columns (and the two rows) are disjoint, so the first quadrant containing a keypoint is
    // the only one. A keypoint in none (halves too small to hold it in single precision) is
    // dropped. Worked out without branches: the quadrants come in no predictable order.
    const float xs[2] = {children[0].x, children[1].x};
    const float ys[2] = {children[0].y, children[2].y};
    const float xEnd[2] = {xs[0] + children[0].width, xs[1] + children[1].width};
    const float yEnd[2] = {ys[0] + children[0].height, ys[1] + children[2].height};
    const auto quadrantOf = [&](const KeyPoint& k) {
        const uint32_t left = uint32_t(xs[0] <= k.x) & uint32_t(k.x < xEnd[0]);
        const uint32_t right = uint32_t(xs[1] <= k.x) & uint32_t(k.x < xEnd[1]);
        const uint32_t top = uint32_t(ys[0] <= k.y) & uint32_t(k.y < yEnd[0]);
        const uint32_t bottom = uint32_t(ys[1] <= k.y) & uint32_t(k.y < yEnd[1]);
        const uint32_t inside = (left | right) & (top | bottom);
        return inside ? (right & ~left) + 2 * (bottom & ~top) : uint32_t(kQuadrants);
    };
    size_t counts[kQuadrants + 1] = {0, 0, 0, 0, 0};
    for (const KeyPoint& k : keypoints)
        ++counts[quadrantOf(k)];
    for (int q = 0; q < kQuadrants; ++q)
        children[size_t(q)].keypoints.reserve(counts[q]);
    for (const KeyPoint& k : keypoints) {
        const uint32_t q = quadrantOf(k);
        if (q < kQuadrants)
            children[q].keypoints.push_back(k);
    }
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const KeypointRegion& r) { return r.keypoints.empty(); }),
                   children.end());
}

int64_t distributeKeypointsByRegionSplitting(const RegionSplitRequest& request,
                                             const std::vector<KeyPoint>& keypoints,
                                             std::vector<KeypointRegion>& regions)
{
    const int64_t target = request.targetCount;
    regions.clear();
    regions.reserve(size_t(std::max<int64_t>(0, std::min<int64_t>(target, int64_t(keypoints.size())))));

    KeypointRegion root;
    root.x = request.x;
    root.y = request.y;
    root.width = request.width;
    root.height = request.height;
    for (const KeyPoint& k : keypoints)
        if (root.contains(k.x, k.y))
            root.keypoints.push_back(k);

    std::deque<KeypointRegion> queue;
    queue.push_back(std::move(root));
    std::vector<KeypointRegion> children;
    while (!queue.empty() && int64_t(queue.size() + regions.size()) < target) {
        queue.front().splitInto(children);
        for (KeypointRegion& child : children) {
            if (child.keypoints.size() == 1)
                regions.push_back(std::move(child));
            else
                queue.push_back(std::move(child));
        }
        queue.pop_front();
    }
    for (KeypointRegion& region : queue)
        regions.push_back(std::move(region));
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
