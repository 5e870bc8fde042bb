#include "engine/backend/TrackingSceneLoader.h"

#include "engine/backend/EngineBackend.h"
#include "engine/backend/SceneFolder.h"

#include "base/Log.h"
#include "frames/mesh/BigMesh.h"
#include "recording/KeyframeRecording.h"
#include "mapping/places/PlaceRecognizer.h"
#include "render/gl/GLContext.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/tracker/RelocalizationKeyframes.h"
#include "tracking/tracker/Tracker.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace bv {

namespace {

// The tracking mode in which a loaded scene restarts the tracker's status.
constexpr int32_t kSceneTrackingMode = 1;

// Whether anything is at `path` (a link counts, wherever it leads).
bool fileExists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A scene file is read only when it is a regular file of the folder itself: a link could lead
// anywhere outside it.
bool ownRegularFile(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (!error && std::filesystem::is_symlink(status))
        BV_LOG_ERROR("The scene file %s is a link, not a file of the scene folder: it is not read.", path.c_str());
    return !error && std::filesystem::is_regular_file(status);
}

} // namespace

TrackingSceneLoader::TrackingSceneLoader(Parts parts) : m_parts(std::move(parts)) {}

std::shared_ptr<RelocalizationKeyframeSet> TrackingSceneLoader::readRecordedKeyframes(const std::string& path)
{
    if (!fileExists(path))
        return nullptr;
    KeyframeRecordingReader reader;
    if (!reader.loadKeyframes(path))
        return nullptr;
    auto set = std::make_shared<RelocalizationKeyframeSet>();
    for (const RecordedKeyframe& record : reader.keyframes()) {
        RelocalizationKeyframe keyframe;
        keyframe.depth = record.depthFrame;
        keyframe.colour = record.colorFrame;
        keyframe.pose = record.cameraPose;
        keyframe.secondPose = record.colorPose;
        set->frames.push_back(std::move(keyframe));
    }
    return set;
}

bool TrackingSceneLoader::loadMesh(const std::string& folder, std::vector<FailedPart>& failed)
{
    SceneFile which = SceneFile::ColorizedMesh;
    std::string path = folder + kSceneColorizedMeshFile;
    if (!fileExists(path)) {
        which = SceneFile::Mesh;
        path = folder + kSceneMeshFile;
    }
    if (fileExists(path)) {
        const std::string problem = sceneFileProblem(folder, which);
        if (!problem.empty()) {
            refuse(path, problem, failed);
            return false;
        }
    }

    BigMesh loaded;
    if (!ownRegularFile(path) || !loaded.loadPly(path)) {
        BV_LOG_ERROR("Failed to load mesh: %s", path.c_str());
        if (fileExists(path))
            failed.push_back(FailedPart{path, false});
        return false;
    }
    if (!loaded.hasFaces() || !m_parts.sceneMesh)
        return false;

    SharedMapMesh& scene = *m_parts.sceneMesh;
    std::lock_guard<std::recursive_mutex> lock(scene.lock);
    static_cast<BigMesh&>(scene) = loaded;
    if (!scene.patches().empty() && !scene.patchesAreConsistent())
        scene.rebuildPatches(0);
    scene.discardPatches();
    scene.recomputeDerivedData();
    scene.releaseGpuRecord();
    return true;
}

void TrackingSceneLoader::refuse(const std::string& path, const std::string& problem, std::vector<FailedPart>& failed)
{
    BV_LOG_ERROR("The scene file %s is refused: %s. The scene is not loaded whole.", path.c_str(), problem.c_str());
    failed.push_back(FailedPart{path, true});
}

bool TrackingSceneLoader::whole(const std::string& folder, SceneFile which, std::vector<FailedPart>& failed)
{
    const std::string problem = sceneFileProblem(folder, which);
    if (problem.empty())
        return true;
    refuse(sceneFolderFile(folder, sceneFileName(which)), problem, failed);
    return false;
}

SceneLoadResult TrackingSceneLoader::load(const std::string& folder)
{
    SceneLoadResult result;
    // The files of the folder that are there but could not be read, or were refused.
    std::vector<FailedPart> failed;
    // Each file that is there is checked whole before it is read, on this load as on every
    // reload: a file cut since an earlier load is refused, not read in part.
    result.mesh = loadMesh(folder, failed);

    Tracker* tracker = m_parts.tracker;
    if (tracker && m_parts.keyframeReader && tracker->wantsRelocalizationKeyframes()) {
        const std::string path = folder + kSceneTrainingKeyframesFile;
        std::shared_ptr<RelocalizationKeyframeSet> keyframes;
        if (fileExists(path) && whole(folder, SceneFile::TrainingKeyframes, failed)) {
            if (ownRegularFile(path))
                keyframes = m_parts.keyframeReader(path);
            if (keyframes) {
                tracker->setRelocalizationKeyframes(keyframes);
                result.trainingKeyframes = true;
            } else {
                failed.push_back(FailedPart{path, false});
            }
        }
    }

    if (Tracker* inner = EngineBackend::unwrappedTracker(tracker))
        if (inner->supportsSerialization()) {
            // A tracker that starts from its saved state tracks nothing in the scene without it.
            const std::string path = folder + kSceneTrackerStateFile;
            if (!fileExists(path))
                refuse(path, std::string(sceneFileName(SceneFile::TrackerState)) +
                                 " is missing, and the tracker starts from its saved state",
                       failed);
            else if (whole(folder, SceneFile::TrackerState, failed)) {
                result.trackerState = ownRegularFile(path) && inner->deserializeFromFile(path);
                if (!result.trackerState)
                    failed.push_back(FailedPart{path, false});
            }
        }

    if (m_parts.relocalizer) {
        const std::string path = folder + kSceneRelocalizerFile;
        if (fileExists(path) && whole(folder, SceneFile::Relocalizer, failed)) {
            if (ownRegularFile(path) && m_parts.relocalizer->loadFromFile(path)) {
                result.relocalizer = true;
                m_parts.relocalizer->setRenderContext(m_parts.renderer);
            } else {
                failed.push_back(FailedPart{path, false});
            }
        }
    }
    m_failedParts.clear();
    for (const FailedPart& part : failed) {
        // A refused file was named with its reason already.
        if (!part.said)
            BV_LOG_ERROR("The scene file %s could not be read: the scene in %s is not loaded whole.",
                         part.path.c_str(), folder.c_str());
        m_failedParts.push_back(part.path);
    }

    if (!result.trackerState && !result.relocalizer) {
        m_sceneLoaded = false;
        return result;
    }
    if (m_parts.sceneInPlace)
        m_parts.sceneInPlace();
    if (tracker && (tracker->optionModeB() == kSceneTrackingMode || EngineBackend::sparseTrackerOf(tracker)))
        tracker->clearStatus();
    m_sceneLoaded = true;
    m_scenePath = folder;
    return result;
}

void TrackingSceneLoader::reset(bool reload)
{
    if (reload && m_sceneLoaded && !m_scenePath.empty()) {
        ScopedGLContext current(m_parts.glContext);
        // The folder is copied: a load that fails keeps the remembered one until it is cleared.
        const std::string folder = m_scenePath;
        load(folder);
        return;
    }
    m_sceneLoaded = false;
    m_failedParts.clear();
    m_scenePath.clear();
}

} // namespace bv
