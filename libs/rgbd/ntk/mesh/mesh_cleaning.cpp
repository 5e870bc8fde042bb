// Removal of invalid, duplicate and non-manifold elements of ntk::Mesh. Each operation marks what
// goes (a face by setting its first index to -1, a vertex by making it NaN) and compacts the
// lists afterwards, keeping the per-face and per-vertex lists in step.

#include "mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ntk {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Strict weak order on floats in which NaN comes after every number.
bool before(float a, float b)
{
    // A NaN comes before nothing, so two NaNs tie: before(1, NaN) is true, before(NaN, 1) and
    // before(NaN, NaN) are false. With a plain < a NaN would tie with every number, which breaks
    // the ordering std::stable_sort requires.
    if (std::isnan(a))
        return false;
    return std::isnan(b) || a < b;
}

bool positionBefore(const cv::Point3f& p, const cv::Point3f& q)
{
    if (before(p.x, q.x))
        return true;
    if (before(q.x, p.x))
        return false;
    if (before(p.y, q.y))
        return true;
    if (before(q.y, p.y))
        return false;
    return before(p.z, q.z);
}

bool faceSurvives(const Face& f, int vertexCount)
{
    return f.isValid() && f[0] < vertexCount && f[1] < vertexCount && f[2] < vertexCount && f[0] != f[1] &&
           f[0] != f[2] && f[1] != f[2];
}

// Replaces the face list by the faces listed in `kept`, in that order; face texture coordinates
// and labels follow when they have one entry per face and are emptied otherwise.
void keepFaces(Mesh& mesh, const std::vector<int>& kept)
{
    // Both flags have to be read before the swaps below, because the tests compare against the
    // size of the old face list.
    const bool withTexcoords = mesh.hasFaceTexcoords();
    const bool withLabels = mesh.hasFaceLabels();
    std::vector<Face> faces;
    std::vector<FaceTexcoords> texcoords;
    std::vector<int> labels;
    faces.reserve(kept.size());
    if (withTexcoords)
        texcoords.reserve(kept.size());
    if (withLabels)
        labels.reserve(kept.size());
    for (int f : kept) {
        faces.push_back(mesh.faces[f]);
        if (withTexcoords)
            texcoords.push_back(mesh.faceTexcoords[f]);
        if (withLabels)
            labels.push_back(mesh.faceLabels[f]);
    }
    mesh.faces.swap(faces);
    mesh.faceTexcoords.swap(texcoords);
    mesh.faceLabels.swap(labels);
    // The tables hold positions in the old face list, which no longer match.
    mesh.invalidateTopology();
}

// Compacts the vertex lists to the vertices whose entry in `newIndex` is not negative (the
// entries count the kept vertices in order). Attributes with one entry per vertex follow; the
// others are emptied.
void compactVertices(Mesh& mesh, const std::vector<int>& newIndex, int keptCount)
{
    // Leaves the face indices and the derived tables alone: both callers re-index the faces
    // afterwards and then empty the tables, directly or through removeInvalidFaces.
    const bool withColors = mesh.hasColors();
    const bool withNormals = mesh.hasNormals();
    // hasTexcoords() only asks for a non-empty list, so the test for one entry per vertex is
    // spelled out here.
    const bool withTexcoords = mesh.texcoords.size() == mesh.vertices.size() && !mesh.texcoords.empty();
    std::vector<cv::Point3f> vertices, normals;
    std::vector<cv::Vec3b> colors;
    std::vector<cv::Point2f> texcoords;
    vertices.reserve(keptCount);
    if (withColors)
        colors.reserve(keptCount);
    if (withNormals)
        normals.reserve(keptCount);
    if (withTexcoords)
        texcoords.reserve(keptCount);
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        if (newIndex[i] < 0)
            continue;
        vertices.push_back(mesh.vertices[i]);
        if (withColors)
            colors.push_back(mesh.colors[i]);
        if (withNormals)
            normals.push_back(mesh.normals[i]);
        if (withTexcoords)
            texcoords.push_back(mesh.texcoords[i]);
    }
    mesh.vertices.swap(vertices);
    mesh.colors.swap(colors);
    mesh.normals.swap(normals);
    mesh.texcoords.swap(texcoords);
}

// New index of an old one: -1 for negative, out-of-range or dropped vertices.
int remapped(int index, const std::vector<int>& newIndex)
{
    return (index < 0 || index >= static_cast<int>(newIndex.size())) ? -1 : newIndex[index];
}

} // namespace

void Mesh::removeInvalidFaces()
{
    const int vertexCount = static_cast<int>(vertices.size());
    std::vector<int> kept;
    kept.reserve(faces.size());
    for (std::size_t f = 0; f < faces.size(); ++f) {
        if (faceSurvives(faces[f], vertexCount))
            kept.push_back(static_cast<int>(f));
    }
    keepFaces(*this, kept);
}

void Mesh::removeDegenerateFaces()
{
    for (Face& f : faces) {
        if (f.isValid() && (f[0] == f[1] || f[0] == f[2] || f[1] == f[2]))
            f[0] = -1;
    }
    removeInvalidFaces();
}

// Reduces cyclic equality to plain equality: once every face has a canonical start, sorting brings
// equal faces together and the first of each run is kept.
void Mesh::removeDuplicateFaces()
{
    if (faces.empty())
        return;
    const bool withTexcoords = hasFaceTexcoords();
    // Rotate each face to start at its smallest index; orientation is kept, so a face and its
    // reverse stay distinct. The corners' texture coordinates turn with them.
    for (std::size_t i = 0; i < faces.size(); ++i) {
        Face& f = faces[i];
        int shift = 0;
        if (f[1] < f[shift])
            shift = 1;
        if (f[2] < f[shift])
            shift = 2;
        if (shift == 0)
            continue;
        // With shift 1, (5, 2, 7) becomes (2, 7, 5). The new face is built whole before the
        // assignment, so no corner is overwritten while it is still to be read.
        f = Face(f[shift], f[(shift + 1) % 3], f[(shift + 2) % 3]);
        if (withTexcoords) {
            const FaceTexcoords t = faceTexcoords[i];
            for (int corner = 0; corner < 3; ++corner) {
                faceTexcoords[i].u[corner] = t.u[(corner + shift) % 3];
                faceTexcoords[i].v[corner] = t.v[(corner + shift) % 3];
            }
        }
    }

    std::vector<int> order(faces.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting indices rather than faces lets keepFaces fetch texture coordinates and labels by the
    // old position. Stability leaves equal faces in their original order, so the one with the
    // lowest index survives with its own label.
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const Face& fa = faces[a];
        const Face& fb = faces[b];
        return std::lexicographical_compare(fa.indices, fa.indices + 3, fb.indices, fb.indices + 3);
    });

    std::vector<int> kept;
    kept.reserve(faces.size());
    Face last(-1, -1, -1);
    for (int f : order) {
        if (faces[f] != last) {
            kept.push_back(f);
            last = faces[f];
        }
    }
    keepFaces(*this, kept);
}

// Sorts vertex indices by position and folds each run into its first vertex, the anchor. No face
// is dropped, so one whose corners fell together stays, with a repeated index, until
// removeDegenerateFaces or removeInvalidFaces runs.
void Mesh::removeDuplicateVertices(float tolerance)
{
    const std::size_t count = vertices.size();
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [this](int a, int b) { return positionBefore(vertices[a], vertices[b]); });

    std::vector<int> replacement(count);
    std::iota(replacement.begin(), replacement.end(), 0);
    std::size_t anchor = 0;
    while (anchor < count) {
        // Distances are measured to the anchor, not to the previous vertex, so a run cannot creep:
        // with tolerance 1 and x values 0, 0.8 and 1.6, the second joins the first and the third
        // starts a new run.
        const cv::Point3f a = vertices[order[anchor]];
        std::size_t next = anchor + 1;
        // NaN coordinates fail every comparison, so removed vertices never merge.
        while (next < count) {
            const cv::Point3f& p = vertices[order[next]];
            if (!(std::abs(p.x - a.x) <= tolerance && std::abs(p.y - a.y) <= tolerance &&
                  std::abs(p.z - a.z) <= tolerance))
                break;
            // An anchor keeps itself as replacement, so one lookup per corner is enough when the
            // faces are rewritten.
            replacement[order[next]] = order[anchor];
            vertices[order[next]] = cv::Point3f(kNaN, kNaN, kNaN);
            ++next;
        }
        anchor = next;
    }

    const int vertexCount = static_cast<int>(count);
    for (Face& f : faces) {
        for (int corner = 0; corner < 3; ++corner) {
            if (f[corner] >= 0 && f[corner] < vertexCount)
                f[corner] = replacement[f[corner]];
        }
    }
    invalidateTopology();
}

// Numbers the kept vertices in order and rewrites the faces without dropping any, so face labels
// and texture coordinates stay in step.
void Mesh::removeNanVertices()
{
    std::vector<int> newIndex(vertices.size(), -1);
    int kept = 0;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        // The x coordinate alone decides. With vertex 1 of four removed, the map is 0, -1, 1, 2.
        if (!std::isnan(vertices[i].x))
            newIndex[i] = kept++;
    }
    compactVertices(*this, newIndex, kept);
    for (Face& f : faces) {
        for (int corner = 0; corner < 3; ++corner) {
            if (f[corner] >= 0)
                f[corner] = remapped(f[corner], newIndex);
        }
    }
    if (!faces.empty() && hasNormals())
        computeVertexNormals();
    invalidateTopology();
}

void Mesh::removeInvalidVertices(std::vector<int>* indexMap, bool alsoNaNNormals)
{
    const bool checkNormals = alsoNaNNormals && hasNormals();
    std::vector<int> newIndex(vertices.size(), -1);
    int kept = 0;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (!std::isnan(vertices[i].x) && !(checkNormals && std::isnan(normals[i].x)))
            newIndex[i] = kept++;
    }
    compactVertices(*this, newIndex, kept);
    for (Face& f : faces) {
        if (!f.isValid())
            continue;
        for (int corner = 0; corner < 3; ++corner) {
            const int index = remapped(f[corner], newIndex);
            if (index < 0) {
                // Earlier corners may already hold new indices and later ones still hold old ones;
                // the mixture does no harm because removeInvalidFaces drops the marked face.
                f[0] = -1;
                break;
            }
            f[corner] = index;
        }
    }
    // Has to follow the compaction, as it checks the new indices against the new vertex count.
    removeInvalidFaces();
    if (indexMap)
        indexMap->swap(newIndex);
}

// For each edge of each face, gathers the faces that contain both end vertices and marks all but
// the two largest. The vertex-to-face table is not updated in the loop, so it still lists marked
// faces and `usable` has to be asked each time.
void Mesh::removeNonManifoldFaces()
{
    if (!hasVertexFaceAdjacency())
        computeVertexFaces();
    const int vertexCount = static_cast<int>(vertices.size());
    const auto usable = [&](int f) {
        const Face& face = faces[f];
        return face.isValid() && face[0] < vertexCount && face[1] < vertexCount && face[2] < vertexCount;
    };
    constexpr int kCornerPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    constexpr std::size_t kFacesPerEdge = 2;

    std::vector<int> sharing;
    for (std::size_t fi = 0; fi < faces.size(); ++fi) {
        const int f = static_cast<int>(fi);
        if (!usable(f))
            continue;
        for (const auto& pair : kCornerPairs) {
            const int a = std::min(faces[f][pair[0]], faces[f][pair[1]]);
            const int b = std::max(faces[f][pair[0]], faces[f][pair[1]]);
            sharing.assign(1, f);
            const std::vector<int>& facesOfB = vertexFaces[b];
            for (int g : vertexFaces[a]) {
                if (g == f || !usable(g) || std::find(sharing.begin(), sharing.end(), g) != sharing.end())
                    continue;
                if (std::find(facesOfB.begin(), facesOfB.end(), g) != facesOfB.end())
                    sharing.push_back(g);
            }
            if (sharing.size() <= kFacesPerEdge)
                continue;
            // Ascending area puts the faces to drop at the front. f was entered first, so on equal
            // areas it goes before the others.
            std::stable_sort(sharing.begin(), sharing.end(),
                             [this](int x, int y) { return faceArea(x) < faceArea(y); });
            // With areas 1, 4 and 9 only k = 0 satisfies k + 2 < 3, so just the face of area 1 is
            // marked.
            for (std::size_t k = 0; k + kFacesPerEdge < sharing.size(); ++k)
                faces[sharing[k]][0] = -1;
            // f may be among the marked faces; its first index is then -1 and must not reach the
            // table lookup for the next pair.
            if (!faces[f].isValid())
                break;
        }
    }
    removeInvalidFaces();
}

// Marks unused vertices as NaN and leaves the compaction to removeNanVertices. Without faces
// nothing is referenced, so every vertex goes; a face already marked invalid still protects the
// vertices at its valid corners.
void Mesh::removeUnreferencedVertices()
{
    std::vector<bool> used(vertices.size(), false);
    const int vertexCount = static_cast<int>(vertices.size());
    for (const Face& f : faces) {
        for (int corner = 0; corner < 3; ++corner) {
            if (f[corner] >= 0 && f[corner] < vertexCount)
                used[f[corner]] = true;
        }
    }
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (!used[i])
            vertices[i] = cv::Point3f(kNaN, kNaN, kNaN);
    }
    removeNanVertices();
}

void Mesh::removeFacesWithNegativeLabel()
{
    // Without one label per face there is nothing to judge by, and the mesh stays untouched.
    if (!hasFaceLabels())
        return;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        if (faceLabels[f] < 0)
            faces[f][0] = -1;
    }
    removeInvalidFaces();
}

} // namespace ntk
