#pragma once

// Axis-aligned boxes and the scan's bounding-box record, with the reader of the bounding-box file
// named by the command-line option --bbox.

#include <opencv2/core/types.hpp>

#include <vector>

class QString;

namespace ntk {

// Axis-aligned box of floats: (x, y, z) is the corner with the smallest coordinates. A negative
// size means an empty box; a default box is empty (corner at the origin, sizes -1).
struct Box3f
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float width = -1.0f;
    float height = -1.0f;
    float depth = -1.0f;

    Box3f() = default;
    Box3f(float x_, float y_, float z_, float width_, float height_, float depth_)
        : x(x_), y(y_), z(z_), width(width_), height(height_), depth(depth_)
    {
    }

    bool isEmpty() const { return width < 0.0f || height < 0.0f || depth < 0.0f; }

    // Grows the box to contain `p`. An empty box becomes a 1e-5 cube at p. A NaN coordinate
    // leaves its axis unchanged.
    void extend(const cv::Point3f& p);
};

// The scan's bounding box: position and size, and rotation angles of the box (radians).
struct BoundingBox
{
    Box3f box;
    float rx = 0.0f;
    float ry = 0.0f;
    float rz = 0.0f;
};

// The box enclosing `points` (empty for no point), rotation 0.
BoundingBox computeBoundingBox(const std::vector<cv::Point3f>& points);

// Reads the OpenCV file-storage text (YAML or XML) at `path`, whose entry "bounding_box" is a 2x3
// matrix: row 0 = x, y, z; row 1 = width, height, depth. Rotation is 0.
// Failures: "Could not find bounding box file." when there is no file at the path; "Could not read
// field bounding_box from yml file." when the entry is missing or is not 2x3; "Bad CvMat obj." when
// it is not a matrix; OpenCV's error when the text does not parse.
BoundingBox loadBoundingBox(const QString& path);

} // namespace ntk
