#pragma once

// marv::GraphInpainter: fills the colours of uncoloured face patches from the colours around
// them, over a graph of the patch's vertices. The solver that spreads the known values is left to
// subclasses.

#include <marv/mesh/mesh_refiner.h>

#include <cstdint>
#include <map>
#include <vector>

namespace marv {

// One graph vertex: a mesh vertex whose values are known (a coloured vertex around the patch) or
// to be found (a vertex of the patch).
struct InpaintingNode
{
    bool known = false;
    float position[3] = {0, 0, 0};
    std::map<int, float> edges; // neighbour node -> weight
    std::uint16_t knownNeighborCount = 0;
};

// The mesh must carry one colour per vertex and one label per face; faces with a negative label
// received no colour. For each such patch the patch's vertices become unknown nodes, the vertices
// of the faces around it known nodes with their colour, every two corners of a patch face are
// joined both ways, and `inpaint` spreads the values. When it succeeds the patch's vertices take
// their node's values truncated to bytes (black for a node left unknown). A mesh without colours
// or labels is left unchanged.
class GraphInpainter : public MeshRefiner
{
public:
    GraphInpainter();
    ~GraphInpainter() override;

    void refine(ntk::Mesh& mesh) override;

    // Fills the unknown nodes of the graph; true when the values may be written back.
    virtual bool inpaint() = 0;

    // Graph construction (public so that solvers can be driven directly).
    void resetGraph(int channels, int expectedNodes);
    // Adds the node of `vertex`, or updates it: it becomes known exactly when `values` is given
    // (`channels` floats), and takes `position`.
    void setNode(int vertex, const float* values, const float position[3]);
    // The directed edge from the node of `a` to the node of `b`; unknown vertices are ignored.
    void setEdge(int a, int b, float weight);

protected:
    int m_channels = -1;
    std::vector<float> m_values; // node-major, m_channels per node
    std::vector<InpaintingNode> m_nodes;
    std::map<int, int> m_nodeOfVertex;
};

} // namespace marv
