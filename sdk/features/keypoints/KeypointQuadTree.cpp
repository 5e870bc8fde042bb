#include "features/keypoints/KeypointQuadTree.h"

namespace bv {

void KeypointQuadTree::setBounds(float x, float y, float width, float height)
{
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
}

bool KeypointQuadTree::insertAt(Point p, int32_t depth)
{
    // NaN bounds or coordinates fail the test and refuse the point.
    if (!(p.x >= m_x && p.y >= m_y && p.x < m_x + m_width && p.y < m_y + m_height))
        return false;
    if (!m_children[0] && (capacity < 0 || m_points.size() < size_t(capacity))) {
        m_points.push_back(p);
        return true;
    }
    if (depth >= maxDepth)
        return false;
    if (!m_children[0])
        subdivide(depth);
    for (auto& child : m_children)
        if (child->insertAt(p, depth + 1))
            return true;
    return false;
}

void KeypointQuadTree::subdivide(int32_t depth)
{
    const float hw = m_width * 0.5f;
    const float hh = m_height * 0.5f;
    const float origins[4][2] = {{m_x, m_y}, {m_x + hw, m_y}, {m_x, m_y + hh}, {m_x + hw, m_y + hh}};
    // All four are made before any is attached: memory running out leaves a leaf, never a
    // node with some children missing.
    std::array<std::unique_ptr<KeypointQuadTree>, 4> children;
    for (int i = 0; i < 4; ++i) {
        children[size_t(i)] = std::make_unique<KeypointQuadTree>();
        KeypointQuadTree& child = *children[size_t(i)];
        child.setBounds(origins[i][0], origins[i][1], hw, hh);
        child.capacity = capacity;
        child.maxDepth = maxDepth;
    }
    m_children = std::move(children);
    for (const Point& p : m_points)
        for (auto& child : m_children)
            child->insertAt(p, depth + 1);
    m_points.clear();
}

} // namespace bv
