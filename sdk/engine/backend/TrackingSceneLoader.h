#pragma once

// The tracking back end's scene: a folder that the live back end exported (its mesh, the
// relocaliser's file, the tracker's state and the relocaliser's training keyframes), loaded so
// that tracking runs against it, and reloaded or forgotten when tracking is reset.
//
// The loader borrows what it fills: the scene mesh, the active tracker, the relocaliser and the
// renderer the relocaliser shares. What the back end does once a scene is in place (mapping off,
// the renderer refreshed from the mesh) it passes as a callback.
//
// Threads: the back end's, under the engine core's lock; the scene mesh is written under its own
// lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SharedMapMesh;

namespace bv {

enum class SceneFile;

class MeshRendererVboGLES2;
class OpenGLContextWrapper;
class PlaceRecognizer;
class Tracker;
struct RelocalizationKeyframeSet;

// What one scene load found and took.
struct SceneLoadResult {
    bool mesh = false;
    bool trainingKeyframes = false;
    bool trackerState = false;
    bool relocalizer = false;
};

// The files of a scene folder, each joined to the folder's path as written.
inline constexpr const char* kSceneColorizedMeshFile = "/colorizedMesh.ply";
inline constexpr const char* kSceneMeshFile = "/mesh.ply";
inline constexpr const char* kSceneTrainingKeyframesFile = "/relocalizer_training_keyframes.bvr";
inline constexpr const char* kSceneTrackerStateFile = "/tracker.dat";
inline constexpr const char* kSceneRelocalizerFile = "/relocalizer.dat";

class TrackingSceneLoader
{
public:
    // Reads a training keyframe file into the set a tracker takes; null when the file does not
    // open.
    using KeyframeReader = std::function<std::shared_ptr<RelocalizationKeyframeSet>(const std::string& path)>;

    struct Parts {
        SharedMapMesh* sceneMesh = nullptr;      // required
        Tracker* tracker = nullptr;              // the active tracker; null: no tracker parts
        PlaceRecognizer* relocalizer = nullptr;  // null: none
        MeshRendererVboGLES2* renderer = nullptr; // handed to a loaded relocaliser
        OpenGLContextWrapper* glContext = nullptr; // made current around a reload
        KeyframeReader keyframeReader;           // null: training keyframes are never loaded
        // Called once a scene with a usable tracker state or relocaliser is in place, before it
        // counts as loaded.
        std::function<void()> sceneInPlace;
    };

    explicit TrackingSceneLoader(Parts parts);

    // The keyframe reader of a scene folder: every keyframe of the recording at path (world from
    // depth camera and world from colour camera as recorded); null when it does not open.
    static std::shared_ptr<RelocalizationKeyframeSet> readRecordedKeyframes(const std::string& path);

    // Loads the scene folder (see the file names above). Each file that is there passes the
    // scene-folder check (SceneFolder.h) before it is read, on every load: a damaged one is
    // logged with why and not read. A tracker that starts from its saved state needs tracker.dat:
    // without it the load says so. The mesh is the colorised mesh when that file exists, else the
    // plain one; a mesh that cannot be read is logged and skipped, one without triangles leaves
    // the scene mesh as it is. The scene counts as loaded only when the
    // tracker state or the relocaliser was loaded; then the tracker's last status is cleared (in
    // tracking mode 1 or for a sparse tracker) and the folder is remembered.
    SceneLoadResult load(const std::string& folder);

    // With reload, a loaded scene is loaded again from its folder (under the GL context);
    // otherwise, or without one, the scene is forgotten. Resetting the tracker and the
    // relocaliser is the back end's.
    void reset(bool reload);

    bool sceneLoaded() const { return m_sceneLoaded; }
    // Loaded, and no file of the folder that is there failed to load (a scene that is missing a
    // part it has is never reported as loaded from its folder).
    bool sceneLoadedWhole() const { return m_sceneLoaded && m_failedParts.empty(); }
    // The files of the last load that could not be read, were refused by the check, or (the
    // tracker's state) were needed and missing.
    const std::vector<std::string>& failedParts() const { return m_failedParts; }
    const std::string& scenePath() const { return m_scenePath; }

private:
    // A file of a load that failed; `said` when its refusal was logged with the reason.
    struct FailedPart {
        std::string path;
        bool said;
    };

    // False when no mesh was read; a mesh file that is there but damaged or unreadable goes into
    // `failed`.
    bool loadMesh(const std::string& folder, std::vector<FailedPart>& failed);
    // Logs why the file at `path` is refused and adds it to `failed`.
    static void refuse(const std::string& path, const std::string& problem, std::vector<FailedPart>& failed);
    // Whether the folder's file passes the scene-folder check; refused (see refuse) when not.
    static bool whole(const std::string& folder, SceneFile which, std::vector<FailedPart>& failed);

    Parts m_parts;
    bool m_sceneLoaded = false;
    std::vector<std::string> m_failedParts;
    std::string m_scenePath;
};

} // namespace bv
