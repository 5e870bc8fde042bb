/*
 * Turns a mesh into flat arrays on the GUI thread and draws them with fixed-function OpenGL on the
 * render thread. setMesh, showMesh and the mesh's change signals all end in a new m_pending, which
 * paintGL moves to m_drawn and keeps drawing until a newer one arrives. Mouse and wheel events
 * change the GUI-side camera, and synchronizeGL copies it for the next paint. Each change calls
 * update(), without which no new frame would be requested.
 */
#include "scene_item.h"

#include <marv/scan/mesh.h>
#include <ntk/mesh/mesh.h>

#include <QMouseEvent>
#include <QWheelEvent>

#include <GL/gl.h>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

// The camera looks at the bounding sphere from this many radii away at zoom 1.
constexpr double kViewDistanceInRadii = 2.8;
constexpr double kFieldOfViewDegrees = 45.0;
constexpr double kMaxPitchDegrees = 89.0;
// Degrees of turn per pixel of mouse drag; zoom factor per wheel notch (120 units).
constexpr double kDegreesPerPixel = 0.5;
constexpr double kZoomPerNotch = 1.1;
constexpr float kBackground[3] = {0.12f, 0.12f, 0.14f};
constexpr unsigned char kGrey = 180;

// Adds the face's unnormalised normal to the three floats at n0. Its length is twice the
// triangle's area, so large faces weigh more in a vertex's sum than small ones.
void addCross(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c, float* n0)
{
    const cv::Point3f n = (b - a).cross(c - a);
    n0[0] += n.x;
    n0[1] += n.y;
    n0[2] += n.z;
}

} // namespace

SceneItem::SceneItem(QQuickItem* parent) : pad::Item(parent)
{
    setAcceptedMouseButtons(Qt::LeftButton);
}

SceneItem::~SceneItem() = default;

std::shared_ptr<const SceneItem::RenderMesh> SceneItem::makeRenderMesh(const ntk::Mesh& mesh)
{
    auto render = std::make_shared<RenderMesh>();
    const size_t n = mesh.vertices.size();
    render->positions.reserve(3 * n);
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        const cv::Point3f& p = mesh.vertices[i];
        const float v[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k) {
            render->positions.push_back(v[k]);
            // The first vertex seeds the box; starting from the zeros would pull the origin into
            // the box of a mesh that lies away from it.
            lo[k] = i == 0 ? v[k] : std::min(lo[k], v[k]);
            hi[k] = i == 0 ? v[k] : std::max(hi[k], v[k]);
        }
    }
    // Sums the squares of half the box's sides, which gives half its diagonal: a box of 2 x 4 x 4
    // gives 1 + 4 + 4 = 9, so radius 3. An empty or single-point mesh gets 1, which keeps the
    // viewing distance and the clipping range above zero.
    float radius = 0;
    for (int k = 0; k < 3; ++k) {
        render->center[k] = 0.5f * (lo[k] + hi[k]);
        radius += 0.25f * (hi[k] - lo[k]) * (hi[k] - lo[k]);
    }
    render->radius = radius > 0 ? std::sqrt(radius) : 1.0f;

    render->indices.reserve(3 * mesh.faces.size());
    for (const ntk::Face& face : mesh.faces) {
        // A face with one bad corner is dropped whole, so the indices stay in groups of three and
        // can be used below and by OpenGL without another range check.
        bool valid = true;
        for (int corner : face.indices)
            valid = valid && corner >= 0 && size_t(corner) < n;
        if (!valid)
            continue;
        for (int corner : face.indices)
            render->indices.push_back(unsigned(corner));
    }

    if (mesh.normals.size() == n) {
        for (const cv::Point3f& normal : mesh.normals) {
            render->normals.push_back(normal.x);
            render->normals.push_back(normal.y);
            render->normals.push_back(normal.z);
        }
    } else {
        // The sums start at zero, and each valid face adds to its three corners. A vertex that no
        // face uses keeps a zero normal, which the length test below protects from a division by
        // zero.
        render->normals.assign(3 * n, 0.0f);
        for (size_t f = 0; f + 2 < render->indices.size(); f += 3) {
            const unsigned* c = &render->indices[f];
            const cv::Point3f &a = mesh.vertices[c[0]], &b = mesh.vertices[c[1]], &d = mesh.vertices[c[2]];
            for (int k = 0; k < 3; ++k)
                addCross(a, b, d, &render->normals[3 * c[k]]);
        }
        for (size_t i = 0; i < n; ++i) {
            float* v = &render->normals[3 * i];
            const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (length > 0) {
                v[0] /= length;
                v[1] /= length;
                v[2] /= length;
            }
        }
    }

    // A partial colour list is ignored, because the colour array must have an entry for each
    // vertex drawn; left empty, it makes paintGL use grey.
    if (mesh.colors.size() == n) {
        render->colors.reserve(3 * n);
        for (const cv::Vec3b& color : mesh.colors) {
            render->colors.push_back(color[0]);
            render->colors.push_back(color[1]);
            render->colors.push_back(color[2]);
        }
    }
    return render;
}

void SceneItem::setMesh(marv::Mesh* mesh)
{
    if (m_mesh == mesh)
        return;
    // The old mesh must be disconnected first, or its later changes would still trigger copies
    // here.
    if (m_mesh)
        disconnect(m_mesh, nullptr, this, nullptr);
    m_mesh = mesh;
    if (mesh) {
        connect(mesh, &marv::Mesh::numVerticesChanged, this, &SceneItem::copyMesh);
        connect(mesh, &marv::Mesh::numFacesChanged, this, &SceneItem::copyMesh);
    }
    copyMesh();
    emit meshChanged();
}

void SceneItem::showMesh(const ntk::Mesh& mesh)
{
    // The conversion runs before the lock is taken, so the render thread waits at most for a
    // pointer to change hands. A pending copy that was not drawn yet is simply replaced.
    std::shared_ptr<const RenderMesh> render = makeRenderMesh(mesh);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = std::move(render);
    }
    update();
}

void SceneItem::copyMesh()
{
    if (m_mesh) {
        showMesh(m_mesh->mesh());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty mesh, not a null pointer: paintGL reads null as "nothing new" and would go on
        // drawing the previous mesh.
        m_pending = std::make_shared<RenderMesh>();
    }
    update();
}

void SceneItem::rotateCamera(double yawDegrees, double pitchDegrees)
{
    // Keeps the yaw between -360 and 360 however long the user turns: 350 + 20 becomes 10. The
    // pitch stops short of the poles instead of wrapping.
    m_yaw = std::fmod(m_yaw + yawDegrees, 360.0);
    m_pitch = std::clamp(m_pitch + pitchDegrees, -kMaxPitchDegrees, kMaxPitchDegrees);
    update();
}

void SceneItem::zoomCamera(double factor)
{
    // Written as a negated comparison so that NaN is refused too. Zero, negative and infinite
    // factors also leave the zoom as it was, since one of them would spoil all later products.
    if (!(factor > 0) || !std::isfinite(factor))
        return;
    m_zoom *= factor;
    update();
}

void SceneItem::resetCamera()
{
    m_yaw = 0;
    m_pitch = 0;
    m_zoom = 1;
    update();
}

void SceneItem::synchronizeGL(pad::View*)
{
    // paintGL reads only this copy, so an event that moves the camera during a paint affects the
    // next frame and not half of the current one.
    m_renderCamera = Camera{m_yaw, m_pitch, m_zoom};
}

void SceneItem::paintGL(pad::View*)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The move leaves m_pending null, so the next paint keeps m_drawn unless a new copy has
        // come in.
        if (m_pending)
            m_drawn = std::move(m_pending);
    }
    glClearColor(kBackground[0], kBackground[1], kBackground[2], 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT); // the scissor keeps it inside the item
    if (!m_drawn || m_drawn->indices.empty())
        return;
    const RenderMesh& mesh = *m_drawn;
    const double distance = kViewDistanceInRadii * mesh.radius * m_renderCamera.zoom;

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // With radius 1 and zoom 1 the distance is 2.8, so the planes lie at 0.8 and 4.8. Zoomed in to
    // 2 radii or closer, the difference is no longer positive, which glFrustum does not accept;
    // hence the floor.
    const double nearPlane = std::max(1e-3, distance - 2.0 * mesh.radius);
    const double farPlane = distance + 2.0 * mesh.radius;
    // Dividing by 360 instead of 180 halves the angle: tan(22.5 degrees) is about 0.414, so a near
    // plane at 0.8 gives a top of about 0.33.
    const double top = nearPlane * std::tan(kFieldOfViewDegrees * M_PI / 360.0);
    const double aspect = aspectRatio() > 0 ? aspectRatio() : 1.0;
    glFrustum(-top * aspect, top * aspect, -top, top, nearPlane, farPlane);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // Headlight: placed before the view transform, it follows the camera.
    const GLfloat lightPosition[4] = {0, 0, 1, 0};
    const GLfloat ambient[4] = {0.25f, 0.25f, 0.25f, 1};
    const GLfloat diffuse[4] = {0.8f, 0.8f, 0.8f, 1};
    glLightfv(GL_LIGHT0, GL_POSITION, lightPosition);
    glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    // The calls apply to a vertex in reverse order: the mesh's centre moves to the origin, yaw and
    // pitch turn it there, and the result is pushed away from the eye. In another order the mesh
    // would not turn around its own centre.
    glTranslated(0, 0, -distance);
    glRotated(m_renderCamera.pitch, 1, 0, 0);
    glRotated(m_renderCamera.yaw, 0, 1, 0);
    glTranslated(-mesh.center[0], -mesh.center[1], -mesh.center[2]);

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // Back faces are drawn, and lit through the two-sided light model below, so an open surface
    // can also be seen from behind.
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
    glEnable(GL_NORMALIZE);
    // With lighting on, this lets the colour array or the grey set the material; otherwise they
    // would have no effect.
    glEnable(GL_COLOR_MATERIAL);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);

    glEnableClientState(GL_VERTEX_ARRAY);
    // OpenGL gets plain pointers into the vectors and reads them during glDrawElements; m_drawn
    // keeps them alive until then.
    glVertexPointer(3, GL_FLOAT, 0, mesh.positions.data());
    glEnableClientState(GL_NORMAL_ARRAY);
    glNormalPointer(GL_FLOAT, 0, mesh.normals.data());
    if (!mesh.colors.empty()) {
        glEnableClientState(GL_COLOR_ARRAY);
        glColorPointer(3, GL_UNSIGNED_BYTE, 0, mesh.colors.data());
    } else {
        glColor3ub(kGrey, kGrey, kGrey);
    }
    glDrawElements(GL_TRIANGLES, GLsizei(mesh.indices.size()), GL_UNSIGNED_INT, mesh.indices.data());
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
}

void SceneItem::mousePressEvent(QMouseEvent* event)
{
    // Gives the first move of the drag its starting point; without it the camera would jump by the
    // distance from the previous drag's end.
    m_lastMouse = event->localPos();
    event->accept();
}

void SceneItem::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF delta = event->localPos() - m_lastMouse;
    m_lastMouse = event->localPos();
    rotateCamera(delta.x() * kDegreesPerPixel, delta.y() * kDegreesPerPixel);
    event->accept();
}

void SceneItem::wheelEvent(QWheelEvent* event)
{
    // One notch up (120) gives 1.1 to the power -1, about 0.91, and so brings the camera closer; a
    // purely horizontal scroll gives a factor of 1.
    const double notches = event->angleDelta().y() / 120.0;
    zoomCamera(std::pow(kZoomPerNotch, -notches));
    event->accept();
}

} // namespace marv
