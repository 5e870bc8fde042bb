#pragma once

// The processing objects the scan tasks drive, as the tasks see them: the mesh refiners of the
// mesh post-processing, and the colouring, texturing and keyframe-package services of the
// colouring module. Each command's object is made by a creator function registered here, so a
// module provides its objects as it lands and tests put doubles in their place.

#include <marv/scan/scan_payloads.h>

#include <ntk/utils/parameter_set_manager.h>

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace ntk {
class Mesh;
}

namespace marv {

class MeshRefiner;
class Scan;

// Colours or textures a mesh in place from posed keyframes, configured by its parameter set.
class KeyframeTextureMapper : public ntk::ParameterSetManager
{
public:
    KeyframeTextureMapper();
    ~KeyframeTextureMapper() override;

    virtual void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) = 0;
};

struct ProcessingServices
{
    // The refiner of a refine command ("clean_mesh", "fill_holes", ...), owned by the caller; null
    // when no refiner of that command is available.
    std::function<MeshRefiner*(const std::string& action)> createRefiner;
    // The mapper of a colouring command ("simple_colorize", ...); null when unavailable.
    std::function<KeyframeTextureMapper*(const std::string& action)> createColorizer;
    // The texture mapper by colour means of the export (reads "mesh_decimator_target_num_faces").
    std::function<KeyframeTextureMapper*()> createTextureMapper;
    // Decimates `mesh` in place to about `targetFaces` faces.
    std::function<void(ntk::Mesh& mesh, int targetFaces)> decimate;
    // Gives every vertex of `target` the colour of its nearest vertex of `source`, when `source`
    // has one colour per vertex.
    std::function<void(const ntk::Mesh& source, ntk::Mesh& target)> transferVertexColors;
    // Writes the keyframe package of the scan and `mesh` into `directory`; false on failure.
    std::function<bool(Scan& scan, const ntk::Mesh& mesh, const QString& directory)> exportKeyframesForTexturing;
};

// The services in use: at start, the mesh post-processing's refiners, decimation and colour
// transfer, and the colouring module's mappers.
ProcessingServices processingServices();
// Replaces the services (thread-safe; tasks read them when they are created or run).
void setProcessingServices(const ProcessingServices& services);
// The services the program starts with.
ProcessingServices defaultProcessingServices();

} // namespace marv
