#pragma once

// The payloads of the live scanning pipeline besides the frame vector and the scan update of scan
// storage: the result of one step of the SLAM modeler block and the live preview of the mesh
// generator block.

#include <marv/scan/mesh.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/sensor_poses.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/thread/event_data.h>
#include <ntk/thread/ptr.h>

#include <string>
#include <vector>

namespace marv {

// One step of the SLAM modeler block. A frame update carries the integrated frames and the sensor
// poses (and a mesh when the model changed); a mesh refresh or a reset carries only a mesh; the
// final update carries the final mesh with isFinal. An empty mesh pointer means "unchanged".
class SLAModelerUpdate : public ntk::EventData
{
public:
    SLAModelerUpdate();
    ~SLAModelerUpdate() override;

    // Shares the pointers, copies the flag.
    ntk::Ptr<ntk::EventData> clone() const override;

    ntk::Ptr<FrameVector> frames;
    ntk::Ptr<SensorPoses> sensorPoses;
    ntk::Ptr<Mesh> mesh;
    bool isFinal = false;
    // The newest vector the modelling has answered (this update's `frames`, or one before it).
    // The scanner's queue keeps one event per sender, so a mesh update may replace the answer to
    // a vector: the scanner then learns of the answer from this, and records the answered frames
    // with the poses the modelling gave them (`answeredPoses`, null when the frames were not used).
    ntk::Ptr<FrameVector> answeredFrames;
    ntk::Ptr<SensorPoses> answeredPoses;
};

// The live preview built from one frame: one entry per camera in each sequence but `meshes`,
// which holds exactly the one preview mesh.
class MeshVector : public ntk::EventData
{
public:
    MeshVector();
    ~MeshVector() override;

    // Copies the sequences; the meshes are shared.
    ntk::Ptr<ntk::EventData> clone() const override;

    std::vector<int> frameIndices;
    std::vector<std::string> serials;
    std::vector<ntk::Ptr<Mesh>> meshes;
    std::vector<ntk::Pose3D> poses; // depth-camera pose in which the preview was built
};

} // namespace marv
