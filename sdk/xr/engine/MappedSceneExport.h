#pragma once

// The engine core's end of mapping: stop the live back end's mapping and write the mapped scene
// into a folder that a later engine starts from. The core makes the folder (with its missing
// parents), builds the export options from its mapper kind, copies the keyframes of the back
// end's two keyframe pools, simplifies a copy of the final mesh to at most kCoarseMeshTriangles
// (border kept, every edge weighted 1) as the coarse mesh, and hands all of it to the back end's
// export, which writes the scene files ("mesh.ply", "coarseMesh.ply", the keyframe and
// relocaliser files, "tracker.dat", ...).
//
// The scene is written whole into "<outputPath>.partial-<pid>" beside the folder and then takes
// the folder's place in one step (an earlier scene there is exchanged and removed): whenever the
// export dies or fails, the folder holds the earlier scene or the new one, never a mix of both,
// and the next export to the folder clears what a dead one left.
//
// Everything runs on the caller's thread and returns when the scene is written; the caller does
// not provide frames meanwhile. Failures (a folder that cannot be made, a file that cannot be
// written, a written scene the caller's check refuses) pass out as the exceptions of the step that
// failed, naming the folder; the temporaries go with them.

#include "base/geometry/Pose3.h"
#include "frames/mesh/BigMesh.h"
#include "recording/KeyframeRecording.h"

#include <json/Json.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bv {

// Notified by the back end while it exports; defined by the live back end.
class SceneExportObserver;

// Largest triangle count of the exported coarse mesh.
inline constexpr int32_t kCoarseMeshTriangles = 20000;

// What the core hands to the back end's export, in the order the back end takes it.
struct SceneExportArguments {
    std::string outputPath;
    // Written as "colorizedMesh.ply" only when it has triangles: the core's is always empty.
    const BigMesh* colorizedMesh = nullptr;
    // The simplified copy of the final mesh ("coarseMesh.ply").
    const BigMesh* coarseMesh = nullptr;
    int32_t firstFlag = 0;
    SceneExportObserver* observer = nullptr; // may be null
    const std::vector<RecordedKeyframe>* keyframes = nullptr;       // the first pool's
    const std::vector<RecordedKeyframe>* secondKeyframes = nullptr; // the second pool's
    // {mapper-kind key: the mapper kind's name}, for the back end's option parser.
    kvjson::Json exportOptions;
    int32_t secondFlag = 0;
    // Applied by the back end to the final mesh before writing it; the core passes the identity.
    Pose3f extraTransform = Pose3f::identity();
};

// What the export needs of the live back end; the live back end implements it.
class MappedSceneBackend
{
public:
    virtual ~MappedSceneBackend() = default;
    // Stops the tracker's mapping and the mapper and finalises the final mesh.
    virtual void stopMapping() = 0;
    // A copy of the final mesh.
    virtual BigMesh finalMeshCopy() const = 0;
    // The records of keyframe pool 0 or 1, copied under the pool's reader lock.
    virtual void copyKeyframes(int32_t pool, std::vector<RecordedKeyframe>& records) const = 0;
    // Writes the scene files; raises bv::exception when one cannot be written.
    virtual void exportScene(const SceneExportArguments& arguments) = 0;
};

// {mapper-kind key: the name of the mapper kind}, the names as the option builders put them into
// the mapper objects (kinds 0 to 5; any other kind has the fallback name).
kvjson::Json sceneExportOptions(int32_t mapperKind);

// What is wrong with a written scene folder (empty when it may take the folder's place).
using SceneFolderValidator = std::function<std::string(const std::string& folder)>;

// Stops the back end's mapping, then exportMappedScene. False, doing nothing, without a back end.
bool stopMappingAndExportScene(MappedSceneBackend* backend, int32_t mapperKind, const std::string& outputPath,
                               SceneExportObserver* observer, const SceneFolderValidator& validate = {});
// Writes the scene into outputPath as the file comment says; `validate` (when given) checks the
// written scene before it takes the folder's place. False, doing nothing, without a back end.
bool exportMappedScene(MappedSceneBackend* backend, int32_t mapperKind, const std::string& outputPath,
                       SceneExportObserver* observer, const SceneFolderValidator& validate = {});

} // namespace bv
