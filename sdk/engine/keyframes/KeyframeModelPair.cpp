/*
 * Fuses tracked depth frames into a current and a previous dense model and decides which of the
 * two feeds the renderer. fuse asks servingModel where a frame goes, refreshRenderer asks it which
 * model to upload, and handoverDue tells the caller when to call handover, which swaps the two and
 * exports the one that was current. The operations hold the pair's recursive lock throughout; the
 * locks of the models and the mesh are taken inside it.
 */
#include "engine/keyframes/KeyframeModelPair.h"

#include "render/gl/GLContext.h"
#include "render/renderer/SceneMeshRenderer.h"
#include "render/scene/SharedMapMesh.h"

#include <cmath>
#include <utility>

namespace {

constexpr float kMetresPerMillimetre = 0.001f;
// A mesh time this close to zero counts as no mesh published yet.
constexpr float kUnsetMeshTime = 1.1920929e-7f;

// The values are those of the plain integers exportMode and handoverMode in
// KeyframeModelPairConfig, so they must change together.
enum ExportMode { kExportConverted = 0, kExportDirect = 1, kExportBeyondDepthLimit = 2 };
enum HandoverMode { kByFrameCount = 0, kByMotion = 1, kByEither = 2 };

// Only the camera choice reaches the models; their other settings keep their own defaults.
DenseKeyframeModelSettings modelSettings(const KeyframeModelPairConfig& config)
{
    DenseKeyframeModelSettings settings;
    settings.visibleCamera = config.visibleCamera;
    return settings;
}

} // namespace

KeyframeModelPair::KeyframeModelPair(const KeyframeModelPairConfig& config, SharedMapMesh* mesh,
                                     bv::SceneMeshRenderer* renderer)
    : m_config(config),
      m_current(std::make_unique<DenseKeyframeModel>(modelSettings(config))),
      m_previous(std::make_unique<DenseKeyframeModel>(modelSettings(config)))
{
    // Without sharing both pointers stay null: servingModel then answers kNone, so frames go into
    // the current model alone and refreshRenderer returns false.
    if (config.shareRendererAndMesh) {
        m_mesh = mesh;
        m_renderer = renderer;
    }
}

KeyframeModelPair::~KeyframeModelPair() = default;

void KeyframeModelPair::setBounds(const std::array<float, 3>& extents, bool cut, int32_t count,
                                  float step)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The first non-zero extents win. Models receive the bounds only in start(), so a model that
    // is already running does not get bounds set later.
    if (m_bounds || (extents[0] == 0.0f && extents[1] == 0.0f && extents[2] == 0.0f))
        return;
    auto bounds = std::make_shared<DepthRoiBoxes>();
    bounds->firstSize = extents;
    if (cut) {
        // Only the second component shrinks: extents (4, 3, 4) with count 2 and step 0.5 give a
        // second box of (4, 2, 4).
        bounds->secondSize = {extents[0], extents[1] - float(count) * step, extents[2]};
        bounds->hasSecondBox = 1;
    }
    m_bounds = std::move(bounds);
}

KeyframeModelPair::Serving KeyframeModelPair::servingModel()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_mesh)
        return kNone;
    bool currentActive, currentWarm;
    {
        // Each model's lock is released before the next lock is taken, so no two of them are ever
        // held together here.
        std::lock_guard<std::mutex> lock(m_current->mutex());
        currentActive = m_current->active();
        currentWarm = m_current->frameCount() >= kWarmUpFrames;
    }
    double previousTime;
    bool previousActive;
    {
        std::lock_guard<std::mutex> lock(m_previous->mutex());
        previousActive = m_previous->active();
        previousTime = m_previous->timestamp();
    }
    if (!currentActive && !previousActive)
        return kNone;
    double meshTime;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mesh->lock);
        meshTime = m_mesh->meshTime;
    }
    // The current model serves once it has warmed up and the mesh holds what the previous one
    // showed (or there is no mesh yet to be behind).
    const bool ready = currentActive && currentWarm &&
                       (std::fabs(float(meshTime)) <= kUnsetMeshTime || meshTime >= previousTime);
    // With the previous model at time 12.4 and the mesh at 12.0, the previous one serves however
    // many frames the current one has; at mesh time 12.5 a current model with three frames takes
    // over.
    if (previousActive && !ready)
        return kPrevious;
    // Reached with no active previous model as well, so the very first model serves from its start
    // without a warm-up.
    return currentActive ? kCurrent : kNone;
}

void KeyframeModelPair::fuse(DepthFrameData& frame, const Pose3f& pose)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Chosen before this frame is fused: a current model that holds two frames is still cold here,
    // so the third frame goes into both models.
    const Serving target = servingModel();
    // The mean depth is needed only by the export mode that compares it with the depth limit in
    // convertsOnExport, and it must be requested when the model starts.
    const bool trackMeanDepth = m_config.exportMode == kExportBeyondDepthLimit;
    auto fuseInto = [&](DenseKeyframeModel& model) {
        std::lock_guard<std::mutex> modelLock(model.mutex());
        if (model.active())
            model.update(frame, pose);
        else
            model.start(frame, pose, m_bounds, trackMeanDepth);
    };
    fuseInto(*m_current);
    // Counts frames offered since the last handover, whichever model serves; the frame-count rule
    // reads it.
    ++m_framesSinceHandover;
    if (target == kPrevious)
        fuseInto(*m_previous);
}

bool KeyframeModelPair::refreshRenderer()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_renderer)
        return false;
    const Serving target = servingModel();
    DenseKeyframeModel* model =
        target == kPrevious ? m_previous.get() : target == kCurrent ? m_current.get() : nullptr;
    if (!model)
        return false;
    std::lock_guard<std::mutex> modelLock(model->mutex());
    // Checked again because servingModel released the model's lock before returning.
    if (!model->active())
        return false;
    bv::ScopedGLContext context(m_renderer->context());
    if (!context.bound())
        return false;
    return m_renderer->updateImageTextures(model->depth(), nullptr, model->pose());
}

bool KeyframeModelPair::handoverDue(const Pose3f& pose)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int32_t mode = m_config.handoverMode;
    // The frame-count rule needs no model lock and is tried first; in mode 2 the motion rule is
    // tested only when it does not fire.
    if ((mode == kByFrameCount || mode == kByEither) &&
        atLeast(m_framesSinceHandover, m_config.frameLimit))
        return true;
    if (mode == kByMotion || mode == kByEither) {
        std::lock_guard<std::mutex> modelLock(m_current->mutex());
        // An inactive model has no pose to compare with, so the motion rule cannot fire before the
        // first fuse after a handover.
        return m_current->active() &&
               DenseKeyframeModel::motionExceeds(m_current->pose(), pose,
                                                 m_config.motionAngleDegrees,
                                                 m_config.motionDistance,
                                                 m_config.motionHeadingOnly);
    }
    return false;
}

// The caller holds the retired model's lock.
bool KeyframeModelPair::convertsOnExport(const DenseKeyframeModel& retired) const
{
    switch (m_config.exportMode) {
    case kExportDirect:
        return false;
    case kExportBeyondDepthLimit:
        // A mean depth of 2500 becomes 2.5 m and converts with a limit of 2.0 m. While the limit
        // is NaN the comparison is false and the export stays direct.
        return retired.meanDepth() * kMetresPerMillimetre > m_config.depthLimit;
    default:
        // Converted, and so every mode without a path of its own.
        return true;
    }
}

std::unique_ptr<KeyframeSnapshot> KeyframeModelPair::handover()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The older model becomes current and is emptied for the next keyframe. The retired one is not
    // reset, because it goes on serving and taking frames until the new one is ready.
    std::swap(m_current, m_previous);
    {
        std::lock_guard<std::mutex> modelLock(m_current->mutex());
        m_current->reset();
    }
    m_framesSinceHandover = 0;

    auto snapshot = std::make_unique<KeyframeSnapshot>();
    DenseKeyframeModel& retired = *m_previous;
    std::lock_guard<std::mutex> modelLock(retired.mutex());
    const bool convert = convertsOnExport(retired);
    if (m_config.copyPyramid)
        snapshot->pyramid = std::make_shared<const KeyImagePyramid>(retired.keyImagePyramid().copy());
    snapshot->frameCount = retired.frameCount();
    snapshot->data = retired.extract();
    if (convert)
        snapshot->keyframe = convertToDepthFrame(snapshot->data);
    snapshot->pose = retired.pose();
    return snapshot;
}

int32_t KeyframeModelPair::framesSinceHandover()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_framesSinceHandover;
}

bool KeyframeModelPair::boundsSet()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bounds != nullptr;
}

std::shared_ptr<const DepthRoiBoxes> KeyframeModelPair::bounds()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bounds;
}
