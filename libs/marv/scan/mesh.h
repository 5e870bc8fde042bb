#pragma once

// marv::Mesh: one triangle mesh as the user interface sees it, a QObject whose element counts are
// QML properties. Scans hold their captured, reconstructed and processed meshes in this form,
// shared through ntk::Ptr.

#include <ntk/mesh/mesh.h>

#include <QObject>

namespace marv {

class Mesh : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int numVertices READ numVertices NOTIFY numVerticesChanged)
    Q_PROPERTY(int numColors READ numColors NOTIFY numColorsChanged)
    Q_PROPERTY(int numNormals READ numNormals NOTIFY numNormalsChanged)
    Q_PROPERTY(int numTexcoords READ numTexcoords NOTIFY numTexcoordsChanged)
    Q_PROPERTY(int numFaceTexcoords READ numFaceTexcoords NOTIFY numFaceTexcoordsChanged)
    Q_PROPERTY(int numFaces READ numFaces NOTIFY numFacesChanged)
    Q_PROPERTY(int numFaceLabels READ numFaceLabels NOTIFY numFaceLabelsChanged)
    Q_PROPERTY(int numTextureCols READ numTextureCols NOTIFY numTextureColsChanged)
    Q_PROPERTY(int numTextureRows READ numTextureRows NOTIFY numTextureRowsChanged)

public:
    // An empty mesh.
    explicit Mesh(QObject* parent = nullptr);
    // A copy of `mesh`.
    explicit Mesh(const ntk::Mesh& mesh, QObject* parent = nullptr);
    ~Mesh() override;

    const ntk::Mesh& mesh() const { return m_mesh; }
    // Direct access for whoever fills the mesh; call notifyCountsChanged afterwards.
    ntk::Mesh& meshRef() { return m_mesh; }

    int numVertices() const;
    int numColors() const;
    int numNormals() const;
    int numTexcoords() const;
    int numFaceTexcoords() const;
    int numFaces() const;
    int numFaceLabels() const;
    int numTextureCols() const;
    int numTextureRows() const;

    // Emits every count signal, in property order, with the current counts.
    void notifyCountsChanged();

signals:
    void numVerticesChanged(int num);
    void numColorsChanged(int num);
    void numNormalsChanged(int num);
    void numTexcoordsChanged(int num);
    void numFaceTexcoordsChanged(int num);
    void numFacesChanged(int num);
    void numFaceLabelsChanged(int num);
    void numTextureColsChanged(int num);
    void numTextureRowsChanged(int num);

private:
    ntk::Mesh m_mesh;
};

} // namespace marv
