#pragma once

// The kit's output record: points and polygons of the extracted iso-surface. Points that lie on
// edges of the octree's cells are "in core" (one contiguous array); points that the extraction
// adds inside cells (barycentres of polygons split into fans) are "out of core" and handed out
// one by one. A polygon refers to a point by index and flag.

#include <cstddef>
#include <vector>

namespace minipcl {
namespace poisson {

struct Point3D
{
    float coords[3] = {0, 0, 0};
    float& operator[](int i) { return coords[i]; }
    float operator[](int i) const { return coords[i]; }
};

struct CoredVertexIndex
{
    int index = 0;
    bool inCore = true;
};

class CoredMeshData
{
public:
    virtual ~CoredMeshData() = default;

    virtual void resetIterator() = 0;
    virtual int addOutOfCorePoint(const Point3D& p) = 0;
    virtual int addPolygon(const std::vector<CoredVertexIndex>& polygon) = 0;
    // The next point or polygon into the argument: 1, or 0 when all have been read.
    virtual int nextOutOfCorePoint(Point3D& p) = 0;
    virtual int nextPolygon(std::vector<CoredVertexIndex>& polygon) = 0;
    virtual int outOfCorePointCount() const = 0;
    virtual int polygonCount() const = 0;

    std::vector<Point3D> inCorePoints;
};

// CoredMeshData on plain vectors.
class CoredVectorMeshData : public CoredMeshData
{
public:
    void resetIterator() override
    {
        m_pointCursor = 0;
        m_polygonCursor = 0;
    }
    int addOutOfCorePoint(const Point3D& p) override
    {
        m_points.push_back(p);
        return static_cast<int>(m_points.size()) - 1;
    }
    int addPolygon(const std::vector<CoredVertexIndex>& polygon) override
    {
        m_polygons.push_back(polygon);
        return static_cast<int>(m_polygons.size()) - 1;
    }
    int nextOutOfCorePoint(Point3D& p) override
    {
        if (m_pointCursor >= m_points.size())
            return 0;
        p = m_points[m_pointCursor++];
        return 1;
    }
    int nextPolygon(std::vector<CoredVertexIndex>& polygon) override
    {
        if (m_polygonCursor >= m_polygons.size())
            return 0;
        polygon = m_polygons[m_polygonCursor++];
        return 1;
    }
    int outOfCorePointCount() const override { return static_cast<int>(m_points.size()); }
    int polygonCount() const override { return static_cast<int>(m_polygons.size()); }

private:
    std::vector<Point3D> m_points;
    std::vector<std::vector<CoredVertexIndex>> m_polygons;
    std::size_t m_pointCursor = 0;
    std::size_t m_polygonCursor = 0;
};

} // namespace poisson
} // namespace minipcl
