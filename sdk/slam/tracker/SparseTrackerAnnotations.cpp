// Recording annotations handed to the sparse tracker: the initialisation deadline and the map
// header of a stored map's initialisation frames.

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include "base/Log.h"
#include "base/serialization/JsonDataRecord.h"
#include "json/Json.h"

#include <array>
#include <limits>

namespace bv {

namespace {

constexpr int32_t kDeadlineKind = 1;
constexpr int32_t kMapHeaderKind = 6;
constexpr double kMapHeaderVersion = 1.0;
// Both poses must hold this many numbers, although poseOfMatrix reads only the first 12; the
// bottom row is required but unused.
constexpr std::size_t kMatrixValues = 16;

// The upper three rows of a row-major 4×4 matrix, each number read in single precision (a
// non-number reads as 0).
Pose3d poseOfMatrix(const kvjson::Json::array& values)
{
    // The pose keeps its rotation column by column in m[0] to m[8] and its translation in m[9] to
    // m[11], so the row-major input is transposed on the way. For row 1, column 2, values[6] goes
    // to m[7]; the translation of row 1, values[7], goes to m[10]. The caller must have checked
    // the length, as nothing here does.
    Pose3d pose;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            pose.m[row + 3 * column] = double(float(values[std::size_t(4 * row + column)].numberValue()));
        pose.m[9 + row] = double(float(values[std::size_t(4 * row + 3)].numberValue()));
    }
    return pose;
}

double numberOr0(const kvjson::Json& value) { return value.isNumber() ? value.numberValue() : 0.0; }
double numberOrNaN(const kvjson::Json& value)
{
    // NaN compares equal to no timestamp, so an absent time cannot pass for a real one as 0 could.
    return value.isNumber() ? value.numberValue() : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

void SparseTracker::handleJsonAnnotation(const JsonDataRecord& annotation)
{
    if (annotation.firstInteger != kAnnotationTag)
        return;
    // Map headers are dispatched before the deadline switch is tested, so they apply even with
    // initialisationDeadlineEnabled off. The result of applyMapHeader is dropped here.
    if (annotation.secondInteger == kMapHeaderKind) {
        applyMapHeader(annotation.text);
        return;
    }
    if (annotation.secondInteger != kDeadlineKind || !m_impl->config.initialisationDeadlineEnabled)
        return;
    // The deadline counts from the annotation's own timestamp, not from the moment it is handled:
    // a timestamp of 10 with a relaxationValue4 of 2 gives 12.
    const double deadline = annotation.timestamp + m_impl->config.relaxationValue4;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "initialisationDeadline",
                    [deadline](const SparseConfig&, slam::World* world) {
                        world->imuInitDeadline = deadline;
                    });
}

// Returns false, with the world untouched, when the header is refused.
bool SparseTracker::applyMapHeader(const std::string& text)
{
    std::string error;
    const kvjson::Json header = kvjson::Json::parse(text, error);
    // The parser's error text is not read; text that yields no top-level object is refused by this
    // test.
    if (!header.isObject())
        return false;
    const kvjson::Json& version = header["formatVersion"];
    // The match is exact: 1 and 1.0 pass, while 1.1 or the string "1.0" is refused.
    if (!version.isNumber() || version.numberValue() != kMapHeaderVersion)
        return false;
    const kvjson::Json& frames = header["mapInitFrames"];
    if (!frames.isObject())
        return false;
    // The whole header is checked before anything is stored.
    const kvjson::Json& reference = frames["refWorldFromColor"];
    const kvjson::Json& live = frames["liveWorldFromColor"];
    // Longer arrays pass and their extra elements are ignored. Element types are not checked, so a
    // non-number inside a pose becomes 0 instead of refusing the header.
    if (!reference.isArray() || reference.arrayItems().size() < kMatrixValues || !live.isArray() ||
        live.arrayItems().size() < kMatrixValues) {
        BV_LOG_ERROR("map header: a pose is not an array of 16 numbers; header ignored");
        return false;
    }
    // A missing time does not refuse the header: it is stored as 0 in the mapInit timestamps and
    // as NaN in loadedFrames.
    const double referenceTime = numberOr0(frames["refFrameTimestamp"]);
    const double liveTime = numberOr0(frames["liveFrameTimestamp"]);
    std::array<Pose3d, 2> poses = {poseOfMatrix(reference.arrayItems()),
                                   poseOfMatrix(live.arrayItems())};
    // Values rounded to single precision no longer form an exact rotation. Correcting them before
    // the hand-over gives both records in the world the same poses.
    for (Pose3d& pose : poses)
        pose.orthonormalize();
    // The lambda reads the poses, times and parsed header through references to this function's
    // locals, so they must stay alive until it has run.
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "mapHeader",
                    [&](const SparseConfig&, slam::World* world) {
                        world->mapInitRefTimestamp = referenceTime;
                        world->mapInitLiveTimestamp = liveTime;
                        world->mapInitPoses = poses;
                        // The start a known-pose map start replays; a missing time leaves the
                        // record unusable (a two-view start then runs) rather than naming a
                        // frame at time 0.
                        slam::LoadedMapInitFrames& loaded = world->mapInit.loadedFrames;
                        loaded.refFrameTimestamp = numberOrNaN(frames["refFrameTimestamp"]);
                        loaded.liveFrameTimestamp = numberOrNaN(frames["liveFrameTimestamp"]);
                        loaded.refWorldFromColor = poses[0];
                        loaded.liveWorldFromColor = poses[1];
                    });
    return true;
}

} // namespace bv
