#pragma once

// marv::SeamlessMontageTextureMapper: textures a mesh with pieces of the keyframe images. Each
// face takes the keyframe that sees it best, a graph cut over groups of alike faces trades view
// quality against seams, equal-label regions become patches packed into one square atlas, and
// the colour steps between neighbouring patches are levelled by offsets spread over each patch.
// The mesh leaves with face texture coordinates, the atlas as texture, face labels (-1 unseen)
// and per-vertex colours averaged from the atlas.

#include <marv/color/mrf_labelling.h>
#include <marv/color/texture_atlas_packer.h>
#include <marv/color/texture_mapper.h>

#include <ntk/mesh/mesh.h>

#include <map>
#include <set>

namespace marv {

// Reads no parameter. Keyframes without a colour camera or of another image size see no face
// (with a warning). Runs on the task thread; the offscreen renderer needs the GUI thread's event
// loop. At debug level above 1 writes "debug_colored.ply", "debug_packed_texture.png" and
// "debug_vertex_colored.ply" into the working directory.
class SeamlessMontageTextureMapper : public TextureMapper
{
public:
    static constexpr int kPatchMargin = 10; // pixels around a patch's projected border
    static constexpr int kFirstAtlasSide = 2048;

    struct Patch
    {
        int label = -1;
        cv::Rect rectangle;
        cv::Point offset{0, 0};
        std::vector<int> faces, borderFaces, outsideFaces;
        std::set<int> vertices, borderVertices, outsideVertices;
        std::map<int, int> localIndex;
        std::map<int, cv::Vec3f> offsets;
        ntk::Mesh mesh;
    };

    SeamlessMontageTextureMapper();
    ~SeamlessMontageTextureMapper() override;

    void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) override;

    // Seam levelling on or off (on by default); tests compare both.
    void setSeamLevelling(bool enabled) { m_levelling = enabled; }
    const std::vector<Patch>& patches() const { return m_patches; }

    // The levelling offset at `point`: the offsets of the seam vertices weighted by the inverse
    // fifth power of their distance, seams farther than about 4^(1/5) times the nearest one
    // seen so far skipped; 0 without seams.
    static cv::Vec3f interpolatedOffset(const cv::Point3f& point, const std::vector<cv::Point3f>& seams,
                                        const std::vector<cv::Vec3f>& offsets);

    // The colour of a label in the debug mesh (R, G, B): fixed colours up to 6, then a
    // multiply-with-carry sequence; -1 is black.
    static std::vector<cv::Vec3b> labelPalette(int highestLabel);

private:
    void prepare();
    void computeVisibility();
    void buildPatches();
    void buildPatchMeshes();
    void saveLabelDebugMesh();
    void packPatches();
    void correctColors();
    void computeUvMapping();
    void createVertexColors();
    bool projectInside(int keyframe, int vertex, cv::Point2f& pixel) const;

    bool m_levelling = true;
    ntk::Mesh* m_mesh = nullptr;
    std::vector<cv::Mat3b> m_images; // median-filtered colour images, empty when unusable
    std::vector<ntk::Pose3D> m_poses;
    std::vector<bool> m_usable;
    int m_rows = 0, m_columns = 0;
    std::vector<FaceInfo> m_faces;
    std::vector<VertexInfo> m_vertices;
    std::vector<Patch> m_patches;
    cv::Mat3b m_atlas;
};

} // namespace marv
