#pragma once

// Acceptance quadtree that spreads keypoints over an image: a node keeps at most `capacity`
// points; a full node splits into four quadrants down to `maxDepth`, where a full node refuses.
// Offered strongest first, dense regions fill up and refuse weaker points while sparse regions
// keep accepting. Not thread-safe: one tree per extraction.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace bv {

class KeypointQuadTree
{
public:
    struct Point {
        float x;
        float y;
    };

    // Most points a leaf stores (negative: no limit) and the depth at which a full leaf refuses
    // instead of splitting (the root is depth 0).
    int32_t capacity = -1;
    int32_t maxDepth = -1;

    // The root's rectangle, half-open: [x, x + width) × [y, y + height). Until it is set the
    // tree refuses every point.
    void setBounds(float x, float y, float width, float height);

    // Offers a point; true when some node stored it.
    bool insert(Point point) { return insertAt(point, 0); }

private:
    bool insertAt(Point point, int32_t depth);
    void subdivide(int32_t depth);

    float m_x = std::numeric_limits<float>::quiet_NaN();
    float m_y = std::numeric_limits<float>::quiet_NaN();
    float m_width = std::numeric_limits<float>::quiet_NaN();
    float m_height = std::numeric_limits<float>::quiet_NaN();
    std::vector<Point> m_points;
    // All four quadrants or none: top-left, top-right, bottom-left, bottom-right.
    std::array<std::unique_ptr<KeypointQuadTree>, 4> m_children;
};

} // namespace bv
