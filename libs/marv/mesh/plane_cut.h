#pragma once

// marv::PlaneCut: cuts a model by the horizontal plane y = ymin of the scan's aligned frame,
// closes the openings with flat caps facing down, drops pieces left inside another piece's
// opening or tiny ones, and can engrave a line of text up to 3 mm deep into the largest cap.

#include <marv/mesh/mesh_refiner.h>

#include <ntk/mesh/mesh_elements.h>

#include <QByteArray>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace marv {

// Parameters, read at every refine:
//   "plane_cut_ymin" (float, 0): height of the plane (metres); a vertex with y below it is below,
//       one exactly at it counts as above;
//   "plane_cut_text" (text, the last text used by this refiner): engraved into the largest cap;
//       empty: no engraving.
// Engraving renders the cap offscreen, so the application's main thread must be running its
// event loop. When the renderer cannot be set up, the mesh is left as it was and lastError()
// says why. At debug level 2 or more the engraving writes "debug_textimage.png",
// "debug_meshrenderer.png", "debug_mask.png", "debug_projimage.png" and
// "debug_bottom_withtext.ply" into the current directory.
class PlaneCut : public MeshRefiner
{
public:
    // The engraving's raster: pixels along the cap's larger extent.
    static constexpr int kRasterSize = 640;
    static constexpr float kEngravingDepth = 0.003f; // metres
    static constexpr float kCapEdgeLength = 0.0005f; // the cap is subdivided to this (metres)
    static constexpr int kCapFaceBudget = 100000;
    // Pieces with at most this fraction of the largest piece's faces are dropped.
    static constexpr float kMinPieceRatio = 0.01f;

    PlaneCut();
    ~PlaneCut() override;

    void refine(ntk::Mesh& mesh) override;
    bool needsProcessedFrame() const override { return true; }
    QString lastError() const override { return m_error; }

    // Ear clipping of one loop in the (x, z) plane: faces counter-clockwise in (x, z), so facing
    // -y. Loops of three vertices or fewer give no faces.
    static std::vector<ntk::Face> triangulateLoop(const ntk::Mesh& mesh, const std::vector<int>& loop);

private:
    int cutEdge(ntk::Mesh& mesh, int a, int b, float height);
    // Traces the cut loops, drops those inside another piece's loop, and triangulates the rest.
    void fillEdgeLoops(ntk::Mesh& mesh, std::size_t firstNewFace, std::vector<std::vector<ntk::Face>>& caps,
                       std::set<int>& droppedLoopVertices) const;
    // Engraves the text into the cap and merges it into the mesh; false when the renderer fails.
    bool engrave(ntk::Mesh& mesh, const std::vector<ntk::Face>& cap);

    std::map<std::pair<int, int>, int> m_edgeMap;
    mutable std::set<int> m_cutVertices;
    QByteArray m_text;
    QString m_error;
};

} // namespace marv
