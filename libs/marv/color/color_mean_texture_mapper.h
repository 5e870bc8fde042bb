#pragma once

// marv::ColorMeanTextureMapper: the texture of the textured model export. The mesh, already
// coloured per vertex, is decimated to a target face count; each face of the light mesh takes the
// keyframe that sees it best (labels smoothed by neighbour votes), regions no keyframe sees are
// split into discs with virtual cameras looking straight at them, and every patch is baked from
// the full-resolution mesh's vertex colours, bled 5 pixels, packed into one atlas (at most 4096)
// and mapped. The mesh leaves decimated, with face labels (keyframes, or -2, -3 ... for discs),
// face texture coordinates, the atlas as texture and white vertex colours.

#include <marv/color/mrf_labelling.h>
#include <marv/color/texture_mapper.h>

#include <ntk/mesh/mesh.h>

#include <map>
#include <set>

namespace marv {

// Parameter "mesh_decimator_target_num_faces" (default 20000). Keyframes without a colour camera
// or of another image size than the first usable one see no face (with a warning); virtual
// cameras take the first usable keyframe's intrinsics. With no usable keyframe the mesh is left
// as it was. Runs on the export task's thread; the offscreen renderer needs the GUI thread's
// event loop.
class ColorMeanTextureMapper : public TextureMapper
{
public:
    static constexpr int kDefaultTargetFaces = 20000;
    static constexpr int kMaxAtlasSide = 4096;

    struct Patch
    {
        int label = -1;
        cv::Rect sourceRect, projectedBox;
        cv::Point uvOffset{0, 0}, atlasPosition{0, 0};
        std::vector<int> faces, borderFaces, outsideFaces;
        std::set<int> vertices, borderVertices, outsideVertices;
        std::map<int, int> vertexMap, faceMap;
        ntk::Mesh mesh, extendedMesh;
        cv::Mat3b image;
        ntk::Pose3D camera;
    };

    ColorMeanTextureMapper();
    ~ColorMeanTextureMapper() override;

    void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) override;

    // The camera looking straight along the mean normal of `vertices` (of `mesh`, with normals)
    // at their box centre, with `intrinsics`' focal lengths, far enough back for the disc to fit
    // a columns x rows image (at least 0.5 m).
    static ntk::Pose3D virtualViewpoint(const ntk::Mesh& mesh, const std::set<int>& vertices,
                                        const ntk::Pose3D& intrinsics, int columns, int rows);
    // Lets each node adopt the label most voted by its neighbours among the labels it can use
    // cheaply (visible, summed cost below 0.5).
    static void smoothNodeLabels(std::vector<MrfNode>& nodes);
    // Splits one region of unseen faces into discs of faces within 70 degrees of their seed's
    // normal, numbered from `counter` by `step`.
    static void splitIntoDiscs(const std::vector<int>& regionFaces, std::vector<int>& labels, int& counter, int step,
                               const std::vector<cv::Point3f>& faceNormals,
                               const std::vector<std::vector<int>>& faceNeighbors);
    // Whether a face corner projected to `projected` (column, row, depth) with facing cosine
    // `facing` is seen: inside the image after truncation, on the trusted mask, within 1 cm of the
    // rendered depth and not facing away (cosine above cos(pi / 2)).
    static bool cornerSeen(const cv::Point3f& projected, float facing, const cv::Mat1f& depth, const cv::Mat1b& mask);
    // The score of a face whose corners all passed: its projected area, or -1 for a sliver (first
    // edge or height under a pixel) with a corner seen more obliquely than 60 degrees.
    static float faceScore(const cv::Point2f corners[3], float minFacing);

    // One bleed of a baked patch image: ring pixels up to 5 steps outside `mask` take the mean of
    // their valid 8-neighbours once an edge neighbour is valid, pass by pass.
    static void bleed(cv::Mat3b& image, cv::Mat1b& mask);

private:
    void prepare();
    void computeVisibility();
    void refineLabels();
    void splitInvisibleRegions();
    void extractPatches();
    void buildHighResPatchMeshes();
    void bakePatchImages();
    void saveLabelDebugMesh();
    void packPatches();
    void computeUvMapping();

    const std::vector<FrameWithPose>* m_keyframes = nullptr;
    ntk::Mesh* m_mesh = nullptr;
    UsableKeyframes m_usable;
    int m_rows = 0, m_columns = 0;
    ntk::Mesh m_highRes;
    std::vector<std::set<int>> m_sourceFaces;
    std::vector<FaceInfo> m_faces;
    std::vector<MrfNode> m_nodes;
    std::vector<int> m_faceToNode;
    std::vector<Patch> m_patches;
    cv::Mat3b m_atlas;
};

} // namespace marv
