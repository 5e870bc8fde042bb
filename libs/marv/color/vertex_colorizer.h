#pragma once

// marv::VertexColorizer: turns a labelled (and usually textured) mesh into a finer mesh with one
// colour per vertex, so that the colours survive operations that drop textures.

#include <marv/color/texture_mapper.h>

namespace marv {

// Subdivides a copy of the mesh to edges of at most kMaxEdgeLength and colours every new vertex
// by the mean over its incident faces of: the texture sampled where the corner projects in the
// face's keyframe (when the face's label names a keyframe and the mesh has a texture with face
// texture coordinates), else the barycentric blend of the parent face's old vertex colours. The
// result keeps one label per face and has normals, but no texture or texture coordinates. A mesh
// without one label per face is left unchanged. Reads no parameter.
class VertexColorizer : public TextureMapper
{
public:
    static constexpr float kMaxEdgeLength = 0.003f; // metres

    VertexColorizer();
    ~VertexColorizer() override;

    void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) override;
};

} // namespace marv
