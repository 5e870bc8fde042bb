#include "mesh_subdivision.h"

#include <ntk/mesh/mesh.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>
#include <vector>

namespace marv {

namespace {

// The working state of one run: the mesh's adjacency patched locally at every split.
class Subdivider
{
public:
    Subdivider(ntk::Mesh& mesh, float maxLength) : m(mesh), m_maxLength(maxLength) {}

    void run(bool splitAll, int budget, std::map<int, int>& origins)
    {
        m.computeVertexFaces();
        m.computeEdges();
        const int faceCount = static_cast<int>(m.faces.size());
        m_origin.resize(faceCount);
        for (int f = 0; f < faceCount; ++f)
            m_origin[f] = f;
        m_live = faceCount;

        const bool labelled = !splitAll && m.hasFaceLabels();
        for (std::size_t e = 0; e < m.edges.size(); ++e) {
            const ntk::MeshEdge& edge = m.edges[e];
            if (!(edge.length > m_maxLength))
                continue;
            if (labelled && !(labelOk(edge.firstFace) || labelOk(edge.secondFace)))
                continue;
            m_queue.emplace(edge.length, static_cast<int>(e));
        }

        while (!m_queue.empty() && !(budget > 0 && m_live >= budget)) {
            const int e = m_queue.top().second;
            m_queue.pop();
            const ntk::MeshEdge& edge = m.edges[e];
            if (edge.firstVertex < 0 || !(edge.length > m_maxLength))
                continue;
            split(e);
        }
        finish(origins);
    }

private:
    bool labelOk(int face) const { return face >= 0 && m.faceLabels[face] >= 0; }

    static void replace(std::vector<int>& list, int from, int to)
    {
        const auto it = std::find(list.begin(), list.end(), from);
        if (it != list.end())
            *it = to;
    }

    float length(int a, int b) const
    {
        const cv::Point3d d(m.vertices[a] - m.vertices[b]);
        return static_cast<float>(std::sqrt(d.dot(d)));
    }

    // The edge of `vertex`'s list that joins it to `other` and has `face` on one side.
    int findEdge(int vertex, int other, int face) const
    {
        for (int e : m.vertexEdges[vertex]) {
            const ntk::MeshEdge& edge = m.edges[e];
            const bool joins = (edge.firstVertex == vertex && edge.secondVertex == other) ||
                               (edge.firstVertex == other && edge.secondVertex == vertex);
            if (joins && (edge.firstFace == face || edge.secondFace == face))
                return e;
        }
        return -1;
    }

    int addEdge(int a, int b, int f1, int f2)
    {
        ntk::MeshEdge edge;
        edge.firstVertex = std::min(a, b);
        edge.secondVertex = std::max(a, b);
        edge.firstFace = f1;
        edge.secondFace = f2;
        edge.length = length(a, b);
        const int index = static_cast<int>(m.edges.size());
        m.edges.push_back(edge);
        if (edge.length > m_maxLength)
            m_queue.emplace(edge.length, index);
        return index;
    }

    int addFace(const ntk::Face& face, int origin)
    {
        m.faces.push_back(face);
        m_origin.push_back(origin);
        ++m_live;
        return static_cast<int>(m.faces.size()) - 1;
    }

    // Splits face `f` (corners a, b and a third) at the new vertex mid of edge a-b. Returns the
    // halves keeping a and keeping b.
    std::pair<int, int> splitFace(int f, int a, int b, int mid)
    {
        const ntk::Face face = m.faces[f];
        int c = -1;
        for (int k = 0; k < 3; ++k)
            if (face[k] != a && face[k] != b)
                c = face[k];
        ntk::Face keepA = face, keepB = face;
        for (int k = 0; k < 3; ++k) {
            if (keepA[k] == b)
                keepA[k] = mid;
            if (keepB[k] == a)
                keepB[k] = mid;
        }
        const int fa = addFace(keepA, f);
        const int fb = addFace(keepB, f);
        m.vertexFaces[mid].push_back(fa);
        m.vertexFaces[mid].push_back(fb);
        const int ca = findEdge(c, a, f);
        const int cb = findEdge(c, b, f);
        if (ca >= 0) {
            ntk::MeshEdge& edge = m.edges[ca];
            (edge.firstFace == f ? edge.firstFace : edge.secondFace) = fa;
        }
        if (cb >= 0) {
            ntk::MeshEdge& edge = m.edges[cb];
            (edge.firstFace == f ? edge.firstFace : edge.secondFace) = fb;
        }
        replace(m.vertexFaces[a], f, fa);
        replace(m.vertexFaces[c], f, fa);
        m.vertexFaces[c].push_back(fb);
        replace(m.vertexFaces[b], f, fb);
        const int cm = addEdge(c, mid, fa, fb);
        m.vertexEdges[mid].push_back(cm);
        m.vertexEdges[c].push_back(cm);
        m.faces[f][0] = -1;
        --m_live;
        return {fa, fb};
    }

    void split(int e)
    {
        const ntk::MeshEdge edge = m.edges[e];
        const int a = edge.firstVertex, b = edge.secondVertex;
        const cv::Point3f& pa = m.vertices[a];
        const cv::Point3f& pb = m.vertices[b];
        m.vertices.emplace_back((pa.x + pb.x) * 0.5f, (pa.y + pb.y) * 0.5f, (pa.z + pb.z) * 0.5f);
        const int mid = static_cast<int>(m.vertices.size()) - 1;
        m.vertexFaces.emplace_back();
        m.vertexEdges.emplace_back();

        std::pair<int, int> f(-1, -1), g(-1, -1);
        if (edge.firstFace >= 0)
            f = splitFace(edge.firstFace, a, b, mid);
        if (edge.secondFace >= 0)
            g = splitFace(edge.secondFace, a, b, mid);
        const int am = addEdge(a, mid, f.first, g.first);
        const int bm = addEdge(b, mid, f.second, g.second);
        replace(m.vertexEdges[a], e, am);
        replace(m.vertexEdges[b], e, bm);
        m.vertexEdges[mid].push_back(am);
        m.vertexEdges[mid].push_back(bm);
        m.edges[e].firstVertex = -1;
    }

    void finish(std::map<int, int>& origins)
    {
        origins.clear();
        std::vector<ntk::Face> kept;
        kept.reserve(m_live);
        for (std::size_t f = 0; f < m.faces.size(); ++f) {
            if (!m.faces[f].isValid())
                continue;
            int o = static_cast<int>(f);
            while (m_origin[o] != o)
                o = m_origin[o];
            origins.emplace(static_cast<int>(kept.size()), o);
            kept.push_back(m.faces[f]);
        }
        m.faces.swap(kept);
        m.faceNeighbors.clear();
        m.vertexFaces.clear();
        m.vertexEdges.clear();
        m.edges.clear();
    }

    ntk::Mesh& m;
    float m_maxLength;
    std::vector<int> m_origin;
    int m_live = 0;
    // Longest edge on top.
    std::priority_queue<std::pair<float, int>> m_queue;
};

} // namespace

MeshSubdivision::~MeshSubdivision() = default;

void MeshSubdivision::operator()(ntk::Mesh& mesh)
{
    Subdivider(mesh, maxEdgeLength).run(splitAllEdges, faceBudget, faceOrigins);
}

} // namespace marv
