#pragma once

// The face labelling shared by the texture mappers: per-face view scores, the best view per face,
// the normalisation of the scores, the grouping of alike faces into MRF nodes and their
// relabelling by a graph cut that trades view quality against seams.

#include <opencv2/core/types.hpp>

#include <map>
#include <set>
#include <vector>

namespace ntk {
class Mesh;
}

namespace marv {

struct ViewScore
{
    float score = 0;      // how well the keyframe sees the face (projected area, later a cost)
    bool visible = false; // the keyframe sees all three corners
};

struct FaceInfo
{
    std::vector<int> neighbours; // faces sharing a vertex
    std::vector<ViewScore> views; // one per keyframe
    int label = -1;
    int patch = -1;
    cv::Point3f normal{0, 0, 0};
};

struct VertexInfo
{
    bool done = false;
    std::map<int, cv::Vec3b> samples; // keyframe -> colour (B, G, R)
    cv::Vec3f mean{0, 0, 0};
};

struct MrfNode
{
    std::set<int> faces;
    std::set<int> reached;
    std::map<int, int> neighbours; // node -> faces of it in reached
    std::vector<ViewScore> cost;
    int label = -1;
};

// Each face takes its best visible keyframe (strictly greater score wins: ties go to the lower).
void selectBestViews(std::vector<FaceInfo>& faces);
// Faces labelled `keyframe` and visible in it score 0.1 in every other visible view.
void favorKeyframe(std::vector<FaceInfo>& faces, int keyframe);
// Each face's visible scores divided by the largest one (all 0 when that is within 1e-10 of 0).
void normalizeScores(std::vector<FaceInfo>& faces);
// Groups labelled faces with equal visibility and normals within 30 degrees (breadth first over
// face neighbours) into nodes with summed costs 1 - score, counts node neighbours and labels each
// node with its cheapest visible keyframe. `faceToNode` gets -1 for faces in no node.
void computeMRFNodes(const std::vector<FaceInfo>& faces, std::vector<MrfNode>& nodes, std::vector<int>& faceToNode);
// With two keyframes or more: favour keyframe 0, normalise, build the nodes and relabel them by
// alpha expansion (data cost 10 x cost, 1000000 when unseen; 100 between different labels; 2
// cycles). A failure of the cut is logged with "ERROR: " and leaves the best-view labels.
void refineLabelsWithMrf(std::vector<FaceInfo>& faces, int keyframeCount);

} // namespace marv
