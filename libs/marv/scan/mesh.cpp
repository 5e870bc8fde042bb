/*
 * Exposes an ntk::Mesh to QML, reading each count directly from the wrapped mesh so that no stored
 * number can go stale. Changes made through meshRef send no signal by themselves, so bindings keep
 * their old values until notifyCountsChanged is called.
 */
#include "mesh.h"

namespace marv {

Mesh::Mesh(QObject* parent) : QObject(parent) {}

Mesh::Mesh(const ntk::Mesh& mesh, QObject* parent) : QObject(parent), m_mesh(mesh) {}

Mesh::~Mesh() = default;

int Mesh::numVertices() const { return int(m_mesh.vertices.size()); }
int Mesh::numColors() const { return int(m_mesh.colors.size()); }
int Mesh::numNormals() const { return int(m_mesh.normals.size()); }
int Mesh::numTexcoords() const { return int(m_mesh.texcoords.size()); }
int Mesh::numFaceTexcoords() const { return int(m_mesh.faceTexcoords.size()); }
int Mesh::numFaces() const { return int(m_mesh.faces.size()); }
int Mesh::numFaceLabels() const { return int(m_mesh.faceLabels.size()); }
int Mesh::numTextureCols() const { return m_mesh.texture.cols; }
int Mesh::numTextureRows() const { return m_mesh.texture.rows; }

// Does not compare with earlier counts, so unchanged ones are signalled too. Directly connected
// slots run inside this call, so finish filling the mesh first.
void Mesh::notifyCountsChanged()
{
    emit numVerticesChanged(numVertices());
    emit numColorsChanged(numColors());
    emit numNormalsChanged(numNormals());
    emit numTexcoordsChanged(numTexcoords());
    emit numFaceTexcoordsChanged(numFaceTexcoords());
    emit numFacesChanged(numFaces());
    emit numFaceLabelsChanged(numFaceLabels());
    emit numTextureColsChanged(numTextureCols());
    emit numTextureRowsChanged(numTextureRows());
}

} // namespace marv
