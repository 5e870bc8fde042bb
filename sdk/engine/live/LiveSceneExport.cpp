// The live back end's end of a mapping run: stopping (the loop closer's final pass) and writing
// the scene folder that the tracking back end loads. Every pose and mesh written goes through
// one export transform T0, so meshes, keyframes, trajectories, relocaliser and tracker state
// agree with one another.

#include "engine/live/LiveSceneExport.h"

#include "engine/live/LiveEngineBackend.h"
#include "engine/occupancy/OccupancyGridData.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "frames/camera/CameraModel.h"
#include "frames/codecs/PngFiles.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/places/PlaceRecognizer.h"
#include "recording/KeyframeRecording.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "reloc/relocalizer/Relocalizer.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/tracker/Tracker.h"

#include <json/Json.h>

#include <cmath>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

namespace bv {

namespace {

// Below this length the rotation axis n × y counts as vanished (gravity along ±y).
constexpr double kMinRotationAxis = 1e-9;
// Training keyframes: the map's depth is rendered at this size, over this range (metres).
constexpr int32_t kTrainingDepthWidth = 320;
constexpr int32_t kTrainingDepthHeight = 240;
constexpr float kTrainingDepthRange = 10.0f;
// Colour camera kinds above this are not camera references of a depth frame.
constexpr int32_t kMaxReferenceIndex = 254;
// Initial camera poses of these frames of reference can align the export.
constexpr int32_t kFirstUsableFrameKind = 0;
constexpr int32_t kLastUsableFrameKind = 4;
constexpr uint32_t kFinalMeshUploadMask =
    GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles | GLMeshBuffers::kNormals;

constexpr const char* kMeshFile = "/mesh.ply";
constexpr const char* kColorizedMeshFile = "/colorizedMesh.ply";
constexpr const char* kCoarseMeshFile = "/coarseMesh.ply";
constexpr const char* kCoarseObjFile = "/coarseMesh.obj";
constexpr const char* kResultFile = "/result.json";
constexpr const char* kKeyframeFile = "/keyframes.bvr";
constexpr const char* kTrainingKeyframeFile = "/relocalizer_training_keyframes.bvr";
constexpr const char* kRelocalizerFile = "/relocalizer.dat";
constexpr const char* kTrackerStateFile = "/tracker.dat";
constexpr const char* kOccupancyGridBase = "/occupancy_grid";
constexpr const char* kOccupancyMetadataBase = "/occupancy_grid_metadata";
constexpr const char* kOccupancyColorsFile = "/occupancy_grid_colorized.png";
constexpr const char* kResultTransformKey = "additionalTransformAppliedToFinalMesh";
constexpr const char* kResultYUpKey = "isYUp";

// Logs the failure and throws it.
[[noreturn]] void fail(const std::string& message)
{
    BV_LOG_ERROR("%s", message.c_str());
    throw bv::exception(message);
}

// The 16 values of a pose as a 4 × 4 matrix, row-major, last row 0, 0, 0, 1.
std::array<double, 16> rowMajor(const Pose3f& pose)
{
    std::array<double, 16> values{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            values[size_t(4 * row + column)] = double(pose.r(row, column));
        values[size_t(4 * row + 3)] = double(pose.m[9 + row]);
    }
    values[15] = 1.0;
    return values;
}

void writeTrajectoryLine(std::FILE* file, double time, const Pose3f& pose)
{
    std::fprintf(file, "%.17g", time);
    for (double value : rowMajor(pose))
        std::fprintf(file, ",%.17g", value);
    std::fputc('\n', file);
}

struct FileCloser {
    void operator()(std::FILE* file) const
    {
        if (file)
            std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The record's colour frame undistorted when its camera is wide-angle and distorts.
void undistortWideColour(RecordedKeyframe& record)
{
    if (!record.colorFrame || !::Intrinsics::isWideAngle(record.colorFrame->metadata.intrinsics) ||
        !record.colorFrame->hasDistortion())
        return;
    if (std::shared_ptr<ColorFrameData> undistorted = record.colorFrame->undistortedPayload(false))
        record.colorFrame = undistorted;
}

bool hasRadialDistortion(const KV::Intrinsics& intrinsics)
{
    return intrinsics.k1 != 0.0f || intrinsics.k2 != 0.0f || intrinsics.k3 != 0.0f;
}

// The pose graph's first keyframe pose, unset when it has none.
Pose3f firstKeyframePose(const PoseGraph* graph)
{
    if (!graph || graph->keyframes().empty())
        return Pose3f();
    return graph->keyframes().front()->pose;
}

} // namespace

// ---- the export's steps --------------------------------------------------------------------

Pose3f rotationTakingGravityOntoY(const float gravity[3])
{
    const double gx = gravity[0], gy = gravity[1], gz = gravity[2];
    const double length = std::sqrt(gx * gx + gy * gy + gz * gz);
    if (!std::isfinite(length) || length <= 0.0)
        return Pose3f();
    const double nx = gx / length, ny = gy / length, nz = gz / length;
    // n × (0, 1, 0) = (−nz, 0, nx).
    double ax = -nz, az = nx;
    const double axisLength = std::sqrt(ax * ax + az * az);
    Pose3f rotation = Pose3f::identity();
    if (axisLength < kMinRotationAxis) {
        if (ny < 0.0) {
            rotation.r(1, 1) = -1.0f;
            rotation.r(2, 2) = -1.0f;
        }
        return rotation;
    }
    ax /= axisLength;
    az /= axisLength;
    const double angle = std::acos(std::max(-1.0, std::min(1.0, ny)));
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    // Rodrigues for the axis (ax, 0, az).
    const double axis[3] = {ax, 0.0, az};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) {
            double value = t * axis[row] * axis[column];
            if (row == column)
                value += c;
            rotation.r(row, column) = float(value);
        }
    // + s [k]×, with [k]× = ((0, −kz, 0), (kz, 0, −kx), (0, kx, 0)) for ky = 0.
    rotation.r(0, 1) += float(-s * az);
    rotation.r(1, 0) += float(s * az);
    rotation.r(1, 2) += float(-s * ax);
    rotation.r(2, 1) += float(s * ax);
    return rotation;
}

bool groundPlaneConstrains(const PoseGraph& graph)
{
    if (graph.planes().empty() || !graph.planes().front().enabled)
        return false;
    for (int32_t observation : graph.planes().front().observations)
        if (observation >= 0 && size_t(observation) < graph.observations().size() &&
            graph.observations()[size_t(observation)].active)
            return true;
    return false;
}

Pose3f sceneExportTransform(const BigMesh& finalMesh, const Pose3f& gravityAlignment, const ExportOptions& options)
{
    Pose3f alignment = Pose3f::identity();
    Pose3f found;
    if (options.useMeshAlignment && finalMesh.alignmentFrame(gravityAlignment, found) && !found.hasNaN())
        alignment = found;
    Pose3f exportTransform = alignment * options.additionalTransform;
    if (options.exportResult && options.alignYaw) {
        BigMesh moved(finalMesh);
        moved.transform(exportTransform);
        exportTransform = moved.minimumAreaYawRotation() * exportTransform;
    }
    return exportTransform;
}

void reprocessedSensorPoses(const TrackedPose& pose, Pose3f& depthPose, Pose3f& colorPose, int32_t colorSensor)
{
    // The sensor conversions of the tracked pose are the export's table: kind 4 has no depth
    // pose, kind 3 and unknown kinds have neither. Colour frames of a visible camera are posed
    // where that camera is; the colour camera's extrinsic, which such recordings lack, would
    // leave their line unset.
    depthPose = pose.poseForSensor(0);
    colorPose = pose.poseForSensor(colorSensor == 2 || colorSensor == 4 ? colorSensor : 1);
}

bool writeReprocessedTrajectories(const std::string& depthPath, const std::string& colorPath,
                                  const std::vector<ReprocessedPose>& poses, const PoseGraph& graph,
                                  const Pose3f& exportTransform)
{
    File depthFile(std::fopen(depthPath.c_str(), "w"));
    File colorFile(std::fopen(colorPath.c_str(), "w"));
    Pose3f flip = Pose3f::identity();
    flip.r(1, 1) = -1.0f;
    flip.r(2, 2) = -1.0f;
    const Pose3f exported = flip * exportTransform;
    const auto& keyframes = graph.keyframes();
    for (const ReprocessedPose& p : poses) {
        if (p.keyframeIndex < 0 || size_t(p.keyframeIndex) >= keyframes.size())
            continue;
        const Pose3f toWorld = exported * keyframes[size_t(p.keyframeIndex)]->pose;
        Pose3f depthPose, colorPose;
        reprocessedSensorPoses(p.pose, depthPose, colorPose, p.colorSensor);
        if (depthFile)
            writeTrajectoryLine(depthFile.get(), p.time, toWorld * depthPose);
        if (colorFile)
            writeTrajectoryLine(colorFile.get(), p.colorTime, toWorld * colorPose);
    }
    return depthFile && colorFile;
}

// ---- stop ----------------------------------------------------------------------------------

void LiveEngineBackend::stopMapping(int32_t, int32_t, int32_t)
{
    if (Tracker* tracker = activeTracker())
        tracker->refineTrajectory();
    state->loopCloser->finish(false);
}

// ---- export --------------------------------------------------------------------------------

namespace {

// The gravity alignment G of the export (see LiveSceneExport.h for the frames).
Pose3f exportGravityAlignment(const LiveBackendState& s, Tracker* tracker, const PoseGraph* graph)
{
    if (s.skipGravityAlignment)
        return Pose3f::identity();
    // Without a tracker there is no gravity source: the world's y axis is taken as gravity.
    float gravity[3] = {0.0f, 1.0f, 0.0f};
    if (!tracker)
        return rotationTakingGravityOntoY(gravity);
    if (tracker->estimatedGravity(gravity)) {
        const Pose3f rotation = rotationTakingGravityOntoY(gravity);
        if (!rotation.hasNaN())
            return rotation;
    }
    if (s.options.exportMode)
        return Pose3f::identity();
    const Pose3f first = firstKeyframePose(graph);
    if (first.hasNaN())
        return Pose3f::identity();
    const ReferencedPose initial = tracker->initialCameraPose();
    if (initial.frameId < kFirstUsableFrameKind || initial.frameId > kLastUsableFrameKind || initial.pose.hasNaN())
        return Pose3f::identity();
    return initial.pose * first.inversed();
}

// Renders the final mesh's depth (millimetres) at the world-from-colour pose with the engine's
// renderer, in its context; false without a renderer or when nothing was drawn.
bool renderTrainingDepth(MeshRendererVboGLES2* renderer, const KV::Intrinsics& intrinsics, const Pose3f& pose,
                         DepthImage& depth)
{
    if (!renderer)
        return false;
    ScopedGLContext bound(renderer->context());
    if (!bound.bound())
        return false;
    return renderer->renderDepthFromPose(depth, intrinsics, pose, kTrainingDepthRange);
}

// Adds one training keyframe to the relocaliser (the keyframe index or the forest).
void addTrainingKeyframe(PlaceRecognizer& relocalizer, const RecordedKeyframe& record, const DepthImage& depth,
                         const Pose3f& pose, bool last)
{
    std::shared_ptr<ColorFrameData> colour = record.colorFrame;
    if (!colour || !colour->lumaIsWhole())
        return;
    if (hasRadialDistortion(colour->metadata.intrinsics))
        if (std::shared_ptr<ColorFrameData> undistorted = colour->undistortedPayload(false))
            colour = undistorted;
    std::shared_ptr<CameraImage> grey = colour->sharedImage();
    if (!grey)
        return;
    const BVVector3<float> gravity = {record.gravity[0], record.gravity[1], record.gravity[2]};
    if (auto* index = dynamic_cast<KeyframeIndex*>(&relocalizer)) {
        const int64_t key = int64_t(record.timestamp * 1000.0);
        index->insertKeyframe(key, depth, grey, gravity, pose, std::shared_ptr<CameraImage>(), last);
    } else if (auto* forest = dynamic_cast<reloc::Relocalizer*>(&relocalizer)) {
        const CameraImage* rgb = colour->rgb();
        if (rgb)
            forest->insertFrame(nullptr, depth, *grey, *rgb, record.gravity, pose, last);
    }
}

} // namespace

void LiveEngineBackend::exportScene(const std::string& directory, const BigMesh& colorizedMesh,
                                    const BigMesh& coarseMesh, uint64_t, OccupancyGridData* occupancyGrid,
                                    const std::vector<KeyframeRecord>& keyframes,
                                    const std::vector<KeyframeRecord>& trainingKeyframes,
                                    PlaceRecognizer* relocalizer, bool keepImages, const Pose3f& additionalTransform)
{
    LiveBackendState& s = *state;
    const BigMesh finalMesh = s.finalModel;
    PoseGraph* graph = s.loopCloser->poseGraph();
    Tracker* tracker = activeTracker();
    const Pose3f gravityAlignment = exportGravityAlignment(s, tracker, graph);
    const bool hasKeyframes = graph && !graph->keyframes().empty();
    if (!hasKeyframes && !s.options.exportMode)
        return;

    ExportOptions options;
    options.useMeshAlignment = !(graph && groundPlaneConstrains(*graph));
    options.alignYaw = true;
    options.writeTrackerState = s.options.exportTrackerState;
    options.releaseTrainingImages = !keepImages;
    options.writeCoarseObj = true;
    options.exportResult = s.options.exportMode;
    options.additionalTransform = additionalTransform;

    // The trajectories and the meshes share one export transform.
    const Pose3f exportTransform = sceneExportTransform(finalMesh, gravityAlignment, options);
    if (graph)
        writeReprocessedTrajectories(directory + kReprocessedDepthTrajectoryFile,
                                     directory + kReprocessedColorTrajectoryFile, s.poses, *graph, exportTransform);

    {
        BigMesh moved(finalMesh);
        moved.transform(exportTransform);
        const std::string path = directory + kMeshFile;
        if (!moved.writePly(path, true))
            fail(formatString("Failed to write the final mesh to %s!", path.c_str()));
    }
    if (colorizedMesh.hasFaces()) {
        BigMesh moved(colorizedMesh);
        moved.transform(exportTransform);
        moved.writePly(directory + kColorizedMeshFile, true);
    }
    if (coarseMesh.hasFaces()) {
        BigMesh moved(coarseMesh);
        moved.transform(exportTransform);
        moved.writePly(directory + kCoarseMeshFile, true);
        if (options.writeCoarseObj)
            moved.writeObj(directory + kCoarseObjFile);
    }
    if (options.exportResult) {
        kvjson::Json::array matrix;
        for (double value : rowMajor(exportTransform))
            matrix.push_back(kvjson::Json(value));
        const kvjson::Json result(
            kvjson::Json::object{{kResultTransformKey, kvjson::Json(matrix)}, {kResultYUpKey, kvjson::Json(true)}});
        std::ofstream(directory + kResultFile, std::ios::out | std::ios::trunc) << result.dump();
    }

    {
        const std::string path = directory + kKeyframeFile;
        KeyframeRecordingWriter writer;
        if (!writer.open(path))
            fail(formatString("Failed to create the keyframe file at %s!", path.c_str()));
        for (const KeyframeRecord& source : keyframes) {
            KeyframeRecord record = source;
            undistortWideColour(record);
            record.cameraPose = exportTransform * record.cameraPose;
            record.colorPose = exportTransform * record.colorPose;
            if (!record.cameraPose.hasNaN() && !record.colorPose.hasNaN())
                writer.writeKeyframe(record);
        }
        writer.finish();
    }

    if (relocalizer && !trainingKeyframes.empty()) {
        const std::string path = directory + kTrainingKeyframeFile;
        KeyframeRecordingWriter writer;
        if (!writer.open(path))
            fail(formatString("Failed to create the relocalizer keyframe file at %s!", path.c_str()));
        // The training depth is the final mesh's, rendered in the world at the recorded pose:
        // the same image as the exported mesh gives at the exported pose.
        MeshRendererVboGLES2* renderer = s.context.renderer;
        if (renderer) {
            ScopedGLContext bound(renderer->context());
            if (bound.bound())
                renderer->uploadMesh(finalMesh, kFinalMeshUploadMask);
            else
                renderer = nullptr;
        }
        // The last keyframe the relocaliser takes finishes its training (or index): the last
        // record with a colour frame and a pose, not merely the last of the list.
        size_t lastUsable = trainingKeyframes.size();
        for (size_t i = 0; i < trainingKeyframes.size(); ++i)
            if (trainingKeyframes[i].colorFrame && !(exportTransform * trainingKeyframes[i].colorPose).hasNaN())
                lastUsable = i;
        for (size_t i = 0; i < trainingKeyframes.size(); ++i) {
            const bool last = i == lastUsable;
            KeyframeRecord record = trainingKeyframes[i];
            const Pose3f worldPose = record.colorPose;
            const Pose3f exported = exportTransform * worldPose;
            record.cameraPose = exported;
            record.colorPose = exported;
            if (exported.hasNaN())
                continue;
            if (record.colorFrame) {
                const KV::Intrinsics intrinsics = ::Intrinsics::scaledToSize(kTrainingDepthWidth, kTrainingDepthHeight,
                                                               record.colorFrame->metadata.intrinsics);
                // The rendered depth is the colour camera's, at the colour frame's time.
                DepthImage depth;
                depth.metadata = DepthImageMetadata::forIntrinsics(intrinsics, record.timestamp);
                depth.metadata.exposureDuration = depth.metadata.recordedExposureDuration = 0.0;
                if (renderTrainingDepth(renderer, intrinsics, worldPose, depth)) {
                    const int32_t kind = record.colorFrame->metadata.cameraKind;
                    const float registered[7] = {0, 0, 0, 0, 0, 0, 0};
                    auto frame = std::make_shared<DepthFrameData>();
                    frame->buildShiftFromMillimeters(depth, true, kind <= kMaxReferenceIndex ? kind : 255,
                                                     registered);
                    record.depthFrame = frame;
                    addTrainingKeyframe(*relocalizer, record, depth, exported, last);
                } else {
                    BV_LOG_WARNING("No map depth for the training keyframe at %.6f s", record.timestamp);
                }
            }
            writer.writeKeyframe(record);
            if (options.releaseTrainingImages)
                record.releaseColorPixels();
        }
        const std::string relocalizerPath = directory + kRelocalizerFile;
        if (!relocalizer->saveToFile(relocalizerPath))
            fail(formatString("Failed to serialize the relocalizer data to %s!",
                              relocalizerPath.c_str()));
        writer.finish();
    }

    if (options.writeTrackerState)
        if (Tracker* inner = unwrappedTracker(tracker))
            if (inner->supportsSerialization()) {
                if (inner->providesWorldTransform()) {
                    Pose3f correction = exportTransform;
                    inner->worldTransform(correction);
                }
                const std::string path = directory + kTrackerStateFile;
                if (!inner->serializeToFile(path))
                    fail(formatString("Failed to serialize the tracker state to %s!", path.c_str()));
            }

    if (occupancyGrid) {
        buildOccupancyGridFromMesh(finalMesh, exportTransform, *occupancyGrid);
        if (!exportOccupancyGrid(directory + kOccupancyGridBase, directory + kOccupancyMetadataBase, *occupancyGrid))
            fail(formatString("Failed to write the occupancy grid to %s!",
                              (directory + kOccupancyGridBase).c_str()));
        CameraImage colours;
        renderOccupancyColors(*occupancyGrid, colours);
        if (colours.width > 0 && colours.height > 0) {
            std::vector<uint8_t> rgb(size_t(colours.width) * size_t(colours.height) * 3);
            for (int32_t y = 0; y < colours.height; ++y)
                for (int32_t x = 0; x < colours.width; ++x)
                    for (int c = 0; c < 3; ++c)
                        rgb[(size_t(y) * size_t(colours.width) + size_t(x)) * 3 + size_t(c)] =
                            colours.pixels.data()[size_t(y) * size_t(colours.stride) + size_t(4 * x + c)];
            savePngFromRgbImage(rgb.data(), colours.width, colours.height, int64_t(colours.width) * 3,
                                directory + kOccupancyColorsFile);
        }
    }

    // Everything else is on disk; a later engine still cannot start from the folder without the
    // relocaliser's files, so the export fails where its caller sees it. Nothing failed to write:
    // the caller says it once, naming the folder it asked for.
    if (relocalizer && trainingKeyframes.empty())
        throw bv::exception(formatString(
            "the scene exported to %s has no keyframe to train the relocalizer with: %s and %s, which an engine "
            "starts from, were not written. Keyframes are made only from frames with a gravity estimate: give the "
            "engine accelerometer events (provideAccelData) or inertial input while it maps",
            directory.c_str(), kTrainingKeyframeFile + 1, kRelocalizerFile + 1));
}

} // namespace bv
