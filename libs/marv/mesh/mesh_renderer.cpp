#include "mesh_renderer.h"

#include "offscreen_gl_pixel_buffer.h"

#include <ntk/mesh/mesh.h>

#include <GL/glew.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace ntk {

namespace {

constexpr double kRadiansToDegrees = 180.0 / M_PI;
// Near and far estimates: margins around the nearest and farthest face vertex, and the planes
// used when every vertex lies behind the camera.
constexpr float kNearMargin = 0.9f;
constexpr float kFarMargin = 1.1f;
constexpr float kMinNear = 0.01f;
// Depth values outside this range are background.
constexpr double kMinDepthValue = 1e-10;
constexpr double kMaxDepthValue = 0.99999999;

const char* const kGlewError = "Could not load GLEW.";

bool invert4x4(const double m[16], double inv[16])
{
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0)
        return false;
    for (int i = 0; i < 16; ++i)
        inv[i] /= det;
    return true;
}

const GLvoid* offsetPointer(int offset) { return reinterpret_cast<const GLvoid*>(static_cast<std::uintptr_t>(offset)); }

} // namespace

bool hasVertexArrayObjects()
{
    static bool checked = false;
    static bool result = false;
    if (!checked) {
        result = glewIsSupported("GL_ARB_vertex_array_object") != 0;
        checked = true;
    }
    return result;
}

MeshRenderer::MeshRenderer(int width, int height, float value, const float background[4])
    : m_depthBuffer(height, width, 0.f), m_colorBuffer(height, width, cv::Vec4b(0, 0, 0, 0)), m_value(value),
      m_region(0, 0, width, height)
{
    std::fill(m_modelView, m_modelView + 16, 0.f);
    for (int i = 0; i < 4; ++i)
        m_modelView[i * 5] = 1.f;
    if (background)
        std::copy(background, background + 4, m_background);
    m_pixelBuffer.reset(new OffscreenGLPixelBuffer(width, height));
    if (!m_pixelBuffer->makeCurrent()) {
        m_error = QString::fromUtf8(kGlewError);
        return;
    }
    glewExperimental = GL_TRUE;
    const GLenum err = glewInit();
    if (err != GLEW_OK) {
        m_error = QString::fromUtf8(kGlewError);
        return;
    }
    std::printf("Status: Using GLEW %s\n", reinterpret_cast<const char*>(glewGetString(GLEW_VERSION)));
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    glClearColor(m_background[0], m_background[1], m_background[2], m_background[3]);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    m_valid = true;
}

MeshRenderer::~MeshRenderer()
{
    // Deleting the pixel buffer deletes the context and every GL object in it.
    m_pixelBuffer.reset();
}

void MeshRenderer::releaseGlObjects()
{
    if (!m_glObjectsMade)
        return;
    glDeleteBuffers(1, &m_vertexBuffer);
    if (m_vertexArray != kNoVertexArray)
        glDeleteVertexArrays(1, &m_vertexArray);
    if (m_hasFaces)
        glDeleteBuffers(1, &m_indexBuffer);
    if (m_hasTexcoords)
        glDeleteTextures(1, &m_texture);
    m_glObjectsMade = false;
}

void MeshRenderer::setClientArrays(bool enable)
{
    if (!enable) {
        glDisableClientState(GL_VERTEX_ARRAY);
        glDisableClientState(GL_COLOR_ARRAY);
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        return;
    }
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, m_stride, offsetPointer(0));
    if (m_hasColors) {
        glEnableClientState(GL_COLOR_ARRAY);
        glColorPointer(4, GL_UNSIGNED_BYTE, m_stride, offsetPointer(m_colorOffset));
    }
    if (m_hasTexcoords) {
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, m_stride, offsetPointer(m_texcoordOffset));
    }
}

void MeshRenderer::setMesh(const Mesh& mesh)
{
    if (!m_valid || !m_pixelBuffer->makeCurrent())
        return;
    releaseGlObjects();
    m_mesh = &mesh;
    glGenBuffers(1, &m_vertexBuffer);
    m_hasFaces = !mesh.faces.empty();
    if (m_hasFaces)
        glGenBuffers(1, &m_indexBuffer);
    m_hasColors = mesh.colors.size() == mesh.vertices.size();
    m_hasTexcoords = mesh.texcoords.size() == mesh.vertices.size() && !mesh.texcoords.empty();
    m_vertexCount = static_cast<int>(mesh.vertices.size());
    m_faceCount = 0;
    m_vertexArray = kNoVertexArray;

    std::vector<InterleavedAttribute> attributes;
    attributes.emplace_back(mesh.vertices.data(), 0, 12);
    m_stride = 12;
    std::vector<unsigned char> rgba;
    if (m_hasColors) {
        rgba.resize(std::size_t(m_vertexCount) * 4);
        for (int i = 0; i < m_vertexCount; ++i) {
            rgba[4 * i] = mesh.colors[i][0];
            rgba[4 * i + 1] = mesh.colors[i][1];
            rgba[4 * i + 2] = mesh.colors[i][2];
            rgba[4 * i + 3] = 255;
        }
        m_colorOffset = m_stride;
        attributes.emplace_back(rgba.data(), m_colorOffset, 4);
        m_stride += 4;
    }
    if (m_hasTexcoords) {
        m_texcoordOffset = m_stride;
        attributes.emplace_back(mesh.texcoords.data(), m_texcoordOffset, 8);
        m_stride += 8;
    }
    std::vector<unsigned char> records(std::size_t(m_vertexCount) * m_stride);
    for (int i = 0; i < m_vertexCount; ++i)
        for (const InterleavedAttribute& a : attributes)
            std::memcpy(&records[std::size_t(i) * m_stride + a.offset],
                        static_cast<const unsigned char*>(a.source) + std::size_t(i) * a.size, a.size);

    if (hasVertexArrayObjects()) {
        glGenVertexArrays(1, &m_vertexArray);
        glBindVertexArray(m_vertexArray);
    }
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(records.size()), records.data(), GL_STATIC_DRAW);
    if (m_hasFaces) {
        m_faceCount = static_cast<int>(mesh.faces.size());
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.faces.size() * sizeof(Face)), mesh.faces.data(),
                     GL_STATIC_DRAW);
    }
    if (m_vertexArray != kNoVertexArray) {
        setClientArrays(true);
        glBindVertexArray(0);
    }
    if (!mesh.texture.empty()) {
        glGenTextures(1, &m_texture);
        glBindTexture(GL_TEXTURE_2D, m_texture);
        glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        const cv::Mat3b texture = mesh.texture.isContinuous() ? mesh.texture : mesh.texture.clone();
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, texture.cols, texture.rows, 0, GL_BGR, GL_UNSIGNED_BYTE,
                     texture.data);
    }
    m_glObjectsMade = true;
}

void MeshRenderer::setPose(const Pose3D& pose, const float* nearPlane, const float* farPlane)
{
    if (!m_valid)
        return;
    const cv::Mat transform = pose.cameraTransformMatFloat();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m_modelView[c * 4 + r] = transform.at<float>(r, c);
    m_pose = pose;

    if (nearPlane && farPlane) {
        m_near = *nearPlane;
        m_far = *farPlane;
    } else {
        float nearest = std::numeric_limits<float>::max();
        float farthest = kMinNear;
        if (m_mesh) {
            const int n = static_cast<int>(m_mesh->vertices.size());
            for (const Face& f : m_mesh->faces)
                for (int k = 0; k < 3; ++k) {
                    if (f[k] < 0 || f[k] >= n)
                        continue;
                    const float d = -pose.transformToCamera(m_mesh->vertices[f[k]]).z;
                    nearest = std::min(nearest, d);
                    farthest = std::max(farthest, d);
                }
        }
        if (nearest < 0)
            nearest = kMinNear;
        if (farthest < nearest)
            farthest = 2 * nearest;
        m_near = kNearMargin * nearest;
        m_far = kFarMargin * farthest;
    }

    if (!m_pixelBuffer->makeCurrent())
        return;
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const cv::Vec3f t = pose.cameraTranslation();
    const cv::Vec3f angles = pose.eulerAngles();
    glTranslatef(t[0], t[1], t[2]);
    glRotatef(float(angles[2] * kRadiansToDegrees), 0, 0, 1);
    glRotatef(float(angles[1] * kRadiansToDegrees), 0, 1, 0);
    glRotatef(float(angles[0] * kRadiansToDegrees), 1, 0, 0);

    const int width = m_pixelBuffer->width(), height = m_pixelBuffer->height();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glViewport(int(pose.imageCenterX() - width / 2.0), int(-(pose.imageCenterY() - height / 2.0)), width, height);
    if (pose.isOrthographic()) {
        glOrtho(-pose.focalX() / 2, pose.focalX() / 2, -pose.focalY() / 2, pose.focalY() / 2, m_near, m_far);
    } else {
        const double fieldOfView = std::atan(height / (2.0 * pose.focalY())) * 2.0 * kRadiansToDegrees;
        gluPerspective(fieldOfView, double(width) / double(height), m_near, m_far);
    }
    glMatrixMode(GL_MODELVIEW);
}

void MeshRenderer::renderToImage(cv::Mat4b& image, int flags)
{
    if (!m_valid || !m_pixelBuffer->makeCurrent())
        return;
    const float nearPlane = m_near, farPlane = m_far;
    setPose(m_pose, &nearPlane, &farPlane);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (flags & WireframeFlag)
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);

    if (m_glObjectsMade) {
        glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
        if (m_hasTexcoords) {
            glEnable(GL_TEXTURE_2D);
            glBindTexture(GL_TEXTURE_2D, m_texture);
        } else {
            glDisable(GL_TEXTURE_2D);
        }
        if (m_vertexArray != kNoVertexArray)
            glBindVertexArray(m_vertexArray);
        else
            setClientArrays(true);
        if (m_hasFaces) {
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
            glDrawElements(GL_TRIANGLES, m_faceCount * 3, GL_UNSIGNED_INT, nullptr);
            if (flags & OutlineFacesFlag) {
                glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
                glDrawElements(GL_TRIANGLES, m_faceCount * 3, GL_UNSIGNED_INT, nullptr);
                glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
            }
        } else {
            glDrawArrays(GL_POINTS, 0, m_vertexCount);
        }
        if (m_vertexArray != kNoVertexArray)
            glBindVertexArray(0);
        else
            setClientArrays(false);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        if (m_hasFaces)
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }
    glFinish();

    const cv::Rect& r = m_region;
    if (r.width > 0 && r.height > 0 && !image.empty()) {
        std::vector<unsigned char> pixels(std::size_t(r.width) * r.height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(r.x, image.rows - r.y - r.height, r.width, r.height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
        for (int i = 0; i < r.height; ++i) {
            const int row = r.y + r.height - 1 - i;
            if (row < 0 || row >= image.rows)
                continue;
            for (int j = 0; j < r.width; ++j) {
                const int col = r.x + j;
                if (col < 0 || col >= image.cols)
                    continue;
                const unsigned char* p = &pixels[(std::size_t(i) * r.width + j) * 4];
                image(row, col) = cv::Vec4b(p[0], p[1], p[2], 255);
            }
        }
    }
    computeDepthBuffer(true);
}

void MeshRenderer::computeDepthBuffer(bool negate)
{
    if (!m_valid || !m_pixelBuffer->makeCurrent())
        return;
    const cv::Rect& r = m_region;
    m_depthBuffer.setTo(0.f);
    if (r.width <= 0 || r.height <= 0)
        return;
    std::vector<float> values(std::size_t(r.width) * r.height);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(r.x, m_depthBuffer.rows - r.y - r.height, r.width, r.height, GL_DEPTH_COMPONENT, GL_FLOAT,
                 values.data());
    double projection[16], inverse[16];
    GLint viewport[4];
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    if (!invert4x4(projection, inverse))
        return;
    const double sign = negate ? -1.0 : 1.0;
    const int firstRow = m_depthBuffer.rows - r.y - r.height;
    for (int i = 0; i < r.height; ++i) {
        const int row = r.y + r.height - 1 - i;
        for (int j = 0; j < r.width; ++j) {
            const double d = values[std::size_t(i) * r.width + j];
            if (d < kMinDepthValue || d > kMaxDepthValue)
                continue;
            const double wx = r.x + j + 0.5, wy = firstRow + i + 0.5;
            const double v[4] = {2 * (wx - viewport[0]) / viewport[2] - 1, 2 * (wy - viewport[1]) / viewport[3] - 1,
                                 2 * d - 1, 1};
            // Column-major: p = inverse × v.
            double p[4];
            for (int k = 0; k < 4; ++k)
                p[k] = inverse[k] * v[0] + inverse[4 + k] * v[1] + inverse[8 + k] * v[2] + inverse[12 + k] * v[3];
            if (row >= 0 && row < m_depthBuffer.rows && r.x + j < m_depthBuffer.cols)
                m_depthBuffer(row, r.x + j) = float(sign * p[2] / p[3]);
        }
    }
}

void MeshRenderer::setRegionOfInterest(const cv::Rect& region)
{
    cv::Rect r = region;
    if (r.x < 0)
        r.x = 0;
    if (r.y < 0)
        r.y = 0;
    if (r.x + r.width > m_colorBuffer.cols)
        r.width = m_colorBuffer.cols - r.x;
    if (r.y + r.height > m_colorBuffer.rows)
        r.height = m_colorBuffer.rows - r.y;
    m_region = r;
}

} // namespace ntk
