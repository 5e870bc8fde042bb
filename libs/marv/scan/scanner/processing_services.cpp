/*
 * Supplies the mesh and colouring tools that processing tasks use, as a replaceable set of
 * functions. The defaults map action names to new refiner or mapper objects and wrap the mappers
 * of the colouring module in one common interface. One set is shared by the whole process: it is
 * built on first use, handed out as a copy and replaced as a whole, each time under one mutex.
 */
#include "processing_services.h"

// Complete before the refiner headers, whose inline members hold mesh pointers.
#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <marv/color/color_mean_texture_mapper.h>
#include <marv/color/color_mean_vertex_coloring.h>
#include <marv/color/fast_propagation_inpainter.h>
#include <marv/color/keyframe_feature_export.h>
#include <marv/color/optimized_pose_vertex_coloring.h>
#include <marv/color/seamless_montage_texture_mapper.h>
#include <marv/color/vertex_colorizer.h>
#include <marv/mesh/connected_components_filter.h>
#include <marv/mesh/extrapolation_decimator.h>
#include <marv/mesh/mesh_cleaner.h>
#include <marv/mesh/mesh_quadric_decimator.h>
#include <marv/mesh/mesh_watermark.h>
#include <marv/mesh/plane_cut.h>
#include <marv/mesh/poisson_mesh_filler.h>

#include <memory>
#include <mutex>

namespace marv {

namespace {

// A local static is built on first use, so the mutex is ready even for a call made during the
// start-up of another source file.
std::mutex& servicesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared set, so servicesMutex() must be held for as long as it is
// used.
ProcessingServices& currentServices()
{
    static ProcessingServices services = defaultProcessingServices();
    return services;
}

// Runs one of the colouring module's mappers with the parameters the task gave this object.
class ColoringMapper : public KeyframeTextureMapper
{
public:
    // Takes ownership of `mapper`, which must not be null: apply() uses it unchecked.
    explicit ColoringMapper(TextureMapper* mapper) : m_mapper(mapper) {}

    void apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh) override
    {
        // Passed on at each call, so parameters set at any time before apply() take effect.
        m_mapper->setParameters(*parameterSet());
        m_mapper->apply(keyframes, mesh);
    }

private:
    std::unique_ptr<TextureMapper> m_mapper;
};

TextureMapper* createColoringMapper(const std::string& action)
{
    if (action == "simple_colorize")
        return new ColorMeanVertexColoring();
    if (action == "advanced_colorize")
        return new OptimizedPoseVertexColoring();
    if (action == "seamless_colorize")
        return new SeamlessMontageTextureMapper();
    if (action == "convert_to_per_vertex_colors")
        return new VertexColorizer();
    return nullptr;
}

// Names must match exactly, and the caller owns the result. Colouring actions are not known here:
// "simple_colorize" gives null.
MeshRefiner* createMeshRefiner(const std::string& action)
{
    if (action == "clean_mesh")
        return new MeshCleaner();
    if (action == "simplify_mesh")
        return new MeshQuadricDecimator();
    if (action == "fill_holes")
        return new PoissonMeshFiller();
    if (action == "watermark")
        return new MeshWatermark();
    if (action == "filter_extrapolated_faces")
        return new ExtrapolationDecimator();
    if (action == "filter_connected_components")
        return new ConnectedComponentsFilter();
    if (action == "plane_cut")
        return new PlaneCut();
    if (action == "inpaint_missing_colors")
        return new FastPropagationInpainter();
    return nullptr;
}

} // namespace

KeyframeTextureMapper::KeyframeTextureMapper() = default;

KeyframeTextureMapper::~KeyframeTextureMapper() = default;

ProcessingServices defaultProcessingServices()
{
    ProcessingServices services;
    services.createRefiner = createMeshRefiner;
    services.createColorizer = [](const std::string& action) -> KeyframeTextureMapper* {
        TextureMapper* mapper = createColoringMapper(action);
        // An unknown action must stay null rather than become a wrapper around nothing, so that
        // the caller can tell.
        return mapper ? new ColoringMapper(mapper) : nullptr;
    };
    services.createTextureMapper = []() -> KeyframeTextureMapper* {
        return new ColoringMapper(new ColorMeanTextureMapper());
    };
    services.decimate = [](ntk::Mesh& mesh, int targetFaces) {
        // A new decimator for each call keeps one call's face target from reaching another; the
        // mesh is changed in place.
        MeshQuadricDecimator decimator;
        decimator.setParameter("mesh_decimator_target_num_faces", targetFaces);
        decimator.refine(mesh);
    };
    services.transferVertexColors = transferNearestVertexColors;
    services.exportKeyframesForTexturing = [](Scan& scan, const ntk::Mesh& mesh, const QString& directory) {
        try {
            exportScanKeyframes(scan, mesh, directory);
            return true;
        } catch (const ntk::exception& e) {
            // Failure becomes a log line and false for this exception type; others pass through to
            // the caller.
            ntk_log_error("%s", e.what());
            return false;
        }
    };
    return services;
}

// The caller gets a copy, so it runs the functions without the lock, and a later
// setProcessingServices() does not change the set it holds.
ProcessingServices processingServices()
{
    std::lock_guard<std::mutex> lock(servicesMutex());
    return currentServices();
}

// Replaces every function at once. To change a single one, start from the copy that
// processingServices() returns.
void setProcessingServices(const ProcessingServices& services)
{
    std::lock_guard<std::mutex> lock(servicesMutex());
    currentServices() = services;
}

} // namespace marv
