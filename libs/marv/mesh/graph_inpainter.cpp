/*
 * Turns each uncoloured face patch of a mesh into a small graph, lets the subclass's solver fill
 * it, and copies the result back to the mesh colours. The graph lives in members that are rebuilt
 * for each patch, so nothing carries over except the colours already written. Nodes have to exist
 * before edges can join them, and the counts of known neighbours are taken last, once both are
 * complete.
 */
#include "graph_inpainter.h"

#include <ntk/mesh/mesh.h>
#include <ntk/mesh/mesh_face_patch.h>

#include <algorithm>

namespace marv {

namespace {

constexpr int kColorChannels = 3;

} // namespace

GraphInpainter::GraphInpainter() = default;

GraphInpainter::~GraphInpainter() = default;

void GraphInpainter::resetGraph(int channels, int expectedNodes)
{
    m_values.clear();
    m_nodes.clear();
    m_nodeOfVertex.clear();
    m_channels = channels;
    const std::size_t nodes = std::size_t(std::max(expectedNodes, 0)) + 1;
    m_values.reserve(std::size_t(std::max(channels, 0)) * nodes);
    m_nodes.reserve(nodes);
}

// Relies on `resetGraph` having set the channel count. A new node's index is the current node
// count, so its values must be appended in the same call to stay at index * m_channels. An update
// keeps the node's edges and, without `values`, its old numbers.
void GraphInpainter::setNode(int vertex, const float* values, const float position[3])
{
    const auto found = m_nodeOfVertex.find(vertex);
    if (found != m_nodeOfVertex.end()) {
        InpaintingNode& node = m_nodes[found->second];
        node.known = values != nullptr;
        std::copy(position, position + 3, node.position);
        if (values)
            std::copy(values, values + m_channels, m_values.begin() + std::size_t(found->second) * m_channels);
        return;
    }
    InpaintingNode node;
    node.known = values != nullptr;
    std::copy(position, position + 3, node.position);
    m_nodeOfVertex.emplace(vertex, static_cast<int>(m_nodes.size()));
    m_nodes.push_back(std::move(node));
    if (values)
        m_values.insert(m_values.end(), values, values + m_channels);
    else
        m_values.insert(m_values.end(), std::size_t(m_channels), 0.f);
}

void GraphInpainter::setEdge(int a, int b, float weight)
{
    const auto na = m_nodeOfVertex.find(a);
    const auto nb = m_nodeOfVertex.find(b);
    if (na == m_nodeOfVertex.end() || nb == m_nodeOfVertex.end())
        return;
    // A repeated edge overwrites its weight, so an edge shared by two faces still counts once.
    m_nodes[na->second].edges[nb->second] = weight;
}

void GraphInpainter::refine(ntk::Mesh& mesh)
{
    if (!mesh.hasColors() || !mesh.hasFaceLabels())
        return;
    std::vector<ntk::MeshFacePatch> patches;
    mesh.connectedFaceComponents(patches);

    for (const ntk::MeshFacePatch& patch : patches) {
        if (patch.label >= 0)
            continue;
        // Border vertices are in both lists, so they are subtracted once: 10 + 8 - 6 gives 12
        // nodes.
        resetGraph(kColorChannels, int(patch.vertices.size() + patch.neighborVertices.size() -
                                       patch.borderVertices.size()));
        for (int v : patch.vertices) {
            const cv::Point3f& p = mesh.vertices[v];
            const float position[3] = {p.x, p.y, p.z};
            setNode(v, nullptr, position);
        }
        // Runs after the patch's own vertices so that a vertex in both lists ends up known and
        // anchors the fill.
        for (int v : patch.neighborVertices) {
            const cv::Point3f& p = mesh.vertices[v];
            const float position[3] = {p.x, p.y, p.z};
            const cv::Vec3b& color = mesh.colors[v];
            const float values[kColorChannels] = {float(color[0]), float(color[1]), float(color[2])};
            setNode(v, values, position);
        }
        for (int f : patch.faces) {
            const ntk::Face& face = mesh.faces[f];
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    if (face[i] != face[j])
                        setEdge(face[i], face[j], 1.f);
                }
            }
        }
        for (InpaintingNode& node : m_nodes) {
            if (node.known)
                continue;
            int count = 0;
            for (const auto& edge : node.edges)
                count += m_nodes[edge.first].known ? 1 : 0;
            // Capped because 65536 would wrap to 0 in 16 bits.
            node.knownNeighborCount = static_cast<std::uint16_t>(std::min(count, 0xffff));
        }
        // On failure this patch keeps its colours and the next one is still tried.
        if (!inpaint())
            continue;
        for (int v : patch.vertices) {
            const int n = m_nodeOfVertex[v];
            cv::Vec3b color(0, 0, 0);
            if (m_nodes[n].known) {
                // Clamped before the cast, since converting an out-of-range float to a byte is
                // undefined; 254.9 becomes 254.
                for (int k = 0; k < kColorChannels; ++k)
                    color[k] = static_cast<unsigned char>(
                        std::clamp(m_values[std::size_t(n) * kColorChannels + k], 0.f, 255.f));
            }
            mesh.colors[v] = color;
        }
    }
}

} // namespace marv
