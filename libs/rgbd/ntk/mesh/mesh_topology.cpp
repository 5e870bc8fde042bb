// Adjacency tables of ntk::Mesh and its split into connected patches of equal label.

#include "mesh.h"
#include "mesh_face_patch.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>

namespace ntk {

namespace {

bool contains(const std::vector<int>& list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// Filters corner by corner, not face by face: a face marked invalid by its first index is still
// listed at its other valid corners. Each list comes out in ascending face order.
void Mesh::computeVertexFaces()
{
    // Cleared before resizing, because resize alone would keep the old entries and list the faces
    // again behind them.
    vertexFaces.clear();
    vertexFaces.resize(vertices.size());
    const int vertexCount = static_cast<int>(vertices.size());
    for (std::size_t f = 0; f < faces.size(); ++f) {
        for (int corner = 0; corner < 3; ++corner) {
            const int v = faces[f][corner];
            if (v >= 0 && v < vertexCount)
                vertexFaces[v].push_back(static_cast<int>(f));
        }
    }
}

// One common vertex makes two faces neighbours, so (0, 1, 2) and (2, 3, 4) are listed under each
// other. The search in the list keeps a face that shares two vertices from being entered twice.
void Mesh::computeFaceNeighbors()
{
    // The test looks at sizes only, so a table built from an earlier face list would be reused
    // unless the operation that changed the faces emptied it.
    if (!hasVertexFaceAdjacency())
        computeVertexFaces();
    faceNeighbors.clear();
    faceNeighbors.resize(faces.size());
    const int vertexCount = static_cast<int>(vertices.size());
    for (std::size_t f = 0; f < faces.size(); ++f) {
        std::vector<int>& neighbors = faceNeighbors[f];
        for (int corner = 0; corner < 3; ++corner) {
            const int v = faces[f][corner];
            if (v < 0 || v >= vertexCount)
                continue;
            for (int g : vertexFaces[v]) {
                if (g != static_cast<int>(f) && !contains(neighbors, g))
                    neighbors.push_back(g);
            }
        }
    }
}

// Visits each edge from each of its faces: a face with partners appends one record per partner of
// higher index, one without appends a border record. For faces 0 = (0, 1, 2) and 1 = (1, 3, 2),
// edge 1-2 is stored once with both faces and the other four are border edges, five in all.
void Mesh::computeEdges()
{
    if (!hasVertexFaceAdjacency())
        computeVertexFaces();
    edges.clear();
    vertexEdges.clear();
    vertexEdges.resize(vertices.size());
    const int vertexCount = static_cast<int>(vertices.size());
    constexpr int kCornerPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};

    const auto appendEdge = [this](const MeshEdge& edge) {
        const int index = static_cast<int>(edges.size());
        vertexEdges[edge.firstVertex].push_back(index);
        vertexEdges[edge.secondVertex].push_back(index);
        edges.push_back(edge);
    };

    for (std::size_t fi = 0; fi < faces.size(); ++fi) {
        const Face& face = faces[fi];
        const int f = static_cast<int>(fi);
        if (!face.isValid() || face[0] >= vertexCount || face[1] >= vertexCount || face[2] >= vertexCount)
            continue;
        for (const auto& pair : kCornerPairs) {
            const int a = std::min(face[pair[0]], face[pair[1]]);
            const int b = std::max(face[pair[0]], face[pair[1]]);
            const cv::Point3d pa(vertices[a].x, vertices[a].y, vertices[a].z);
            const cv::Point3d pb(vertices[b].x, vertices[b].y, vertices[b].z);
            const cv::Point3d d = pb - pa;
            const float length = static_cast<float>(std::sqrt(d.dot(d)));
            bool shared = false;
            for (int g : vertexFaces[a]) {
                if (g == f)
                    continue;
                for (int h : vertexFaces[b]) {
                    if (h != g)
                        continue;
                    // Set also for a partner of lower index, whose turn already stored the edge;
                    // otherwise f would add it again as a border edge.
                    shared = true;
                    if (g > f)
                        appendEdge(MeshEdge{a, b, f, g, length});
                }
            }
            if (!shared)
                appendEdge(MeshEdge{a, b, f, -1, length});
        }
    }
}

// Grows each patch through neighbours of equal label, then derives the vertex sets from the face
// lists. Negative labels form patches like the others. As neighbours need only one common vertex,
// two regions of one label that touch at a single vertex are one patch.
void Mesh::connectedFaceComponents(std::vector<MeshFacePatch>& patches)
{
    if (!hasFaceLabels())
        return;
    if (!hasFaceNeighbors())
        computeFaceNeighbors();

    std::vector<char> visited(faces.size(), 0);
    // neighborMark[g] == s + 1 when g is already a neighbour face of the patch started at s.
    std::vector<std::size_t> neighborMark(faces.size(), 0);
    std::deque<int> queue;
    for (std::size_t s = 0; s < faces.size(); ++s) {
        if (visited[s])
            continue;
        MeshFacePatch patch;
        patch.label = faceLabels[s];
        visited[s] = 1;
        queue.assign(1, static_cast<int>(s));
        while (!queue.empty()) {
            const int f = queue.front();
            queue.pop_front();
            patch.faces.push_back(f);
            for (int g : faceNeighbors[f]) {
                if (faceLabels[g] == patch.label) {
                    if (!visited[g]) {
                        // Marked on entering the queue, not on leaving it, so that a face reached
                        // from two sides is queued once.
                        visited[g] = 1;
                        queue.push_back(g);
                    }
                } else {
                    // f is only added while it is expanded, so it can only be the last entry.
                    if (patch.borderFaces.empty() || patch.borderFaces.back() != f)
                        patch.borderFaces.push_back(f);
                    if (neighborMark[g] != s + 1) {
                        // Using the start face as the mark saves clearing the list for each patch;
                        // the + 1 keeps 0 free for faces not yet met, as s can be 0.
                        neighborMark[g] = s + 1;
                        patch.neighborFaces.push_back(g);
                    }
                }
            }
        }
        if (!patch.faces.empty())
            patches.push_back(std::move(patch));
    }

    const int vertexCount = static_cast<int>(vertices.size());
    const auto insertCorners = [&](const std::vector<int>& faceList, std::set<int>& out) {
        for (int f : faceList) {
            if (f < 0 || f >= static_cast<int>(faces.size()))
                continue;
            for (int corner = 0; corner < 3; ++corner) {
                const int v = faces[f][corner];
                if (v >= 0 && v < vertexCount)
                    out.insert(v);
            }
        }
    };
    for (MeshFacePatch& patch : patches) {
        insertCorners(patch.faces, patch.vertices);
        insertCorners(patch.neighborFaces, patch.neighborVertices);
        // Both inputs must be sorted, which std::set guarantees; the results arrive in ascending
        // order, so the insertion hint at the end fits.
        std::set_intersection(patch.vertices.begin(), patch.vertices.end(), patch.neighborVertices.begin(),
                              patch.neighborVertices.end(),
                              std::inserter(patch.borderVertices, patch.borderVertices.end()));
    }
}

} // namespace ntk
