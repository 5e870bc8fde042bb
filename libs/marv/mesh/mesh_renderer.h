#pragma once

// ntk::MeshRenderer: draws one mesh with OpenGL into an offscreen framebuffer from a camera pose
// and reads back an 8-bit BGRA colour image and view-space depth. Made, used and destroyed on one
// worker thread (see OffscreenGLPixelBuffer for the main thread's part).

#include <ntk/geometry/pose_3d.h>

#include <opencv2/core/mat.hpp>

#include <QString>

#include <memory>

namespace ntk {

class Mesh;
class OffscreenGLPixelBuffer;

// One per-vertex source array packed into an interleaved vertex record: `size` bytes per vertex
// at `source`, placed at byte `offset` of each record.
struct InterleavedAttribute
{
    InterleavedAttribute(const void* source, int offset, int size) : source(source), offset(offset), size(size) {}
    const void* source;
    int offset;
    int size;
};

// Whether the current context offers vertex array objects; the first answer holds for the
// process.
bool hasVertexArrayObjects();

class MeshRenderer
{
public:
    enum Flags
    {
        WireframeFlag = 1,     // polygons as lines
        OutlineFacesFlag = 16, // the filled faces, then their edges once more as lines
    };
    static constexpr unsigned kNoVertexArray = 1281;

    // `value` is kept for callers; `background` is the clear colour (red, green, blue, alpha in
    // 0..1). When OpenGL cannot be set up, isValid() is false with error() saying why ("Could not
    // load GLEW."), and every other call does nothing.
    MeshRenderer(int width, int height, float value = 1.f, const float background[4] = nullptr);
    ~MeshRenderer();
    MeshRenderer(const MeshRenderer&) = delete;
    MeshRenderer& operator=(const MeshRenderer&) = delete;

    bool isValid() const { return m_valid; }
    const QString& error() const { return m_error; }

    // Uploads the mesh; it must stay alive and unchanged until the next setMesh.
    void setMesh(const Mesh& mesh);
    // Stores the pose and loads the matrices; without both planes they are estimated from the
    // current mesh's faces (0.9 × nearest and 1.1 × farthest face-vertex depth).
    void setPose(const Pose3D& pose, const float* nearPlane = nullptr, const float* farPlane = nullptr);
    // Draws the mesh; colour goes into `image` (8-bit BGRA of the renderer's height, written in
    // the read-back region only, alpha 255), depth into depthBuffer().
    void renderToImage(cv::Mat4b& image, int flags = 0);
    // Reads the framebuffer's depth in the read-back region as view-space z into depthBuffer()
    // (positive in front of the camera with `negate`); background stays 0.
    void computeDepthBuffer(bool negate = true);
    // Sets the read-back region, clamped to the colour buffer.
    void setRegionOfInterest(const cv::Rect& region);
    const cv::Rect& regionOfInterest() const { return m_region; }

    const cv::Mat1f& depthBuffer() const { return m_depthBuffer; }
    float nearPlane() const { return m_near; }
    float farPlane() const { return m_far; }

    int stride() const { return m_stride; }
    int texcoordOffset() const { return m_texcoordOffset; }
    bool hasColors() const { return m_hasColors; }
    bool hasFaces() const { return m_hasFaces; }

private:
    void releaseGlObjects();
    void setClientArrays(bool enable);

    std::unique_ptr<OffscreenGLPixelBuffer> m_pixelBuffer;
    const Mesh* m_mesh = nullptr;
    bool m_glObjectsMade = false;
    unsigned m_vertexBuffer = ~0u;
    unsigned m_indexBuffer = 0;
    unsigned m_texture = 0;
    unsigned m_vertexArray = kNoVertexArray;
    int m_stride = 12;
    int m_colorOffset = 0;
    int m_texcoordOffset = 0;
    int m_vertexCount = 0;
    int m_faceCount = 0;
    bool m_hasTexcoords = false;
    bool m_hasColors = false;
    bool m_hasFaces = false;
    float m_modelView[16];
    Pose3D m_pose;
    cv::Mat1f m_depthBuffer;
    cv::Mat4b m_colorBuffer;
    float m_near = 0.1f;
    float m_far = 100.f;
    float m_value = 1.f;
    float m_background[4] = {0, 0, 0, 0};
    cv::Rect m_region;
    bool m_valid = false;
    QString m_error;
};

} // namespace ntk
