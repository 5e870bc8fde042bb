#pragma once

// marv::SceneItem: the 3D view of the current mesh, a GL item of the framework. It draws the mesh
// of the last update it was given, lit by a headlight, with an orbiting camera that the mouse (drag
// to turn, wheel to zoom) or QML (rotateCamera, zoomCamera, resetCamera) moves.
//
// Threads: the mesh is copied on the GUI thread into a pending copy under the item's own lock;
// paintGL takes the newest copy under that lock on the render thread. The camera is handed over
// in synchronizeGL.

#include <marv/scan/mesh.h>
#include <pad/item.h>

#include <QPointer>

#include <memory>
#include <mutex>
#include <vector>

namespace ntk {
class Mesh;
}

namespace marv {

class SceneItem : public pad::Item
{
    Q_OBJECT
    Q_PROPERTY(marv::Mesh* mesh READ mesh NOTIFY meshChanged)

public:
    // What paintGL draws: flat arrays, faces already checked against the vertex count.
    struct RenderMesh
    {
        std::vector<float> positions; // x, y, z per vertex (metres)
        std::vector<float> normals;   // unit normal per vertex
        std::vector<unsigned char> colors; // r, g, b per vertex; empty: a neutral grey
        std::vector<unsigned> indices;     // three per face
        float center[3] = {0, 0, 0};
        float radius = 1.0f; // of the bounding sphere around center
    };

    explicit SceneItem(QQuickItem* parent = nullptr);
    ~SceneItem() override;

    marv::Mesh* mesh() const { return m_mesh.data(); }
    // Shows `mesh` (null: nothing) and follows its later changes; copies it at once.
    Q_INVOKABLE void setMesh(marv::Mesh* mesh);
    // Shows a copy of `mesh` without keeping a QML mesh object.
    void showMesh(const ntk::Mesh& mesh);

    // The flat copy of `mesh`: faces with an index out of range are left out, missing or partial
    // normals are computed from the faces, colours are kept when there is one per vertex.
    static std::shared_ptr<const RenderMesh> makeRenderMesh(const ntk::Mesh& mesh);

public slots:
    // Turns the camera around the mesh by the given degrees (pitch is held within +-89).
    void rotateCamera(double yawDegrees, double pitchDegrees);
    // Multiplies the viewing distance by `factor` (> 0).
    void zoomCamera(double factor);
    // Back to the initial camera: looking along -z at the mesh's centre from its front.
    Q_INVOKABLE void resetCamera();

signals:
    void meshChanged();

protected:
    void initializeGL(pad::View*) override {}
    void resizeGL(pad::View*, int, int) override {}
    void paintGL(pad::View* view) override;
    void synchronizeGL(pad::View* view) override;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private slots:
    void copyMesh();

private:
    struct Camera
    {
        double yaw = 0, pitch = 0, zoom = 1;
    };

    QPointer<marv::Mesh> m_mesh;
    double m_yaw = 0, m_pitch = 0, m_zoom = 1;
    QPointF m_lastMouse;

    std::mutex m_mutex; // guards m_pending
    std::shared_ptr<const RenderMesh> m_pending;
    // Render side.
    std::shared_ptr<const RenderMesh> m_drawn;
    Camera m_renderCamera;
};

} // namespace marv
