#pragma once

// A top-down (x-z) raster of a scanned scene: each cell holds bits telling whether mesh vertices
// fall into it above the lower bound of a band of heights (1), below its upper bound (2), or
// above the upper and below the lower bound at once (4, only for a band given upside down).
// Column 0 and row 0 are centred on originX and originZ; cells are metersPerPixel wide.
// Copies are deep; assignment shares the grid of the assigned handle.

#include <KV/ColorFrame.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <vector>

namespace KV {

class KV_EXPORT OccupancyGrid
{
public:
    struct That;

    // An empty grid (not valid, size 0).
    OccupancyGrid();
    explicit OccupancyGrid(That* that);
    OccupancyGrid(const OccupancyGrid& other);
    OccupancyGrid& operator=(const OccupancyGrid& other);
    ~OccupancyGrid();

    // True once the grid was built: none of its origin, cell size, time and band is NaN.
    bool isValid() const;
    int width() const;
    int height() const;
    int size() const;
    // The first cell; rows follow each other without gaps.
    const unsigned char* data() const;
    // The cell of column x, row y; not checked, callers stay within width and height.
    unsigned char operator()(int x, int y) const;
    float metersPerPixel() const;
    float originX() const;
    float originZ() const;

    // Draws the grid into frame (replacing its contents; the frame gets the grid's size): cells
    // by their bits, the camera at cameraPose (camera-to-world) as a red and a green stroke of
    // ten cells, and the path (world x, z points) as a yellow line through its points.
    void toColorFrameWithNavigationDataOverlayed(ColorFrame* frame, const std::vector<Vector2<float>>& path,
                                                 const Matrix4& cameraPose) const;

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
