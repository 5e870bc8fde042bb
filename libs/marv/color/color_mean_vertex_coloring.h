#pragma once

// marv::ColorMeanVertexColoring: the quick vertex colouring. The mesh is subdivided so that the
// colour resolution does not depend on the reconstruction's triangle size; then every vertex takes
// a weighted running mean of the keyframe colours that see it unoccluded and from the front, and
// every face the label of the last keyframe that saw it whole.

#include <marv/color/texture_mapper.h>

namespace marv {

// Parameter "min_resolution" (metres, default kDefaultMinResolution): the longest edge left by
// the subdivision. Per keyframe, the mesh is rendered from the colour camera; a face is used when
// each corner projects inside the image, within kDepthTolerance of the rendered depth, inside the
// closed and eroded coverage mask (away from silhouettes) and with a normal facing the camera.
// Each corner then blends in the image colour at its projection with weight cos² of the viewing
// angle. Vertices no keyframe sees stay kUnseenGrey; faces never seen whole keep label -1. The
// mesh leaves with normals, one label per face and no texture.
//
// Runs on the task thread; the offscreen renderer needs the GUI thread's event loop running.
// Throws ntk::exception when OpenGL cannot be set up.
class ColorMeanVertexColoring : public TextureMapper
{
public:
    static constexpr float kDefaultMinResolution = 0.005f; // metres
    static constexpr int kMaxFaces = 2000000;              // subdivision stops here
    static constexpr float kDepthTolerance = 0.01f;        // metres between corner and rendered depth
    static constexpr float kCoveredDepth = 1e-5f;          // rendered depth above this: surface
    static constexpr int kMaskCloseSteps = 2;              // dilations, then as many erosions
    static constexpr int kMaskExtraErosions = 4;           // erosions beyond closing: silhouette margin
    static constexpr unsigned char kUnseenGrey = 127;

    ColorMeanVertexColoring();
    ~ColorMeanVertexColoring() override;

    void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) override;
};

} // namespace marv
