#pragma once

// Incremental model builders: a modeler takes posed RGB-D frames one by one and hands out the
// model built so far as a mesh. ntk::RGBDModeler is the interface and the simplest modeler, a
// coloured point cloud that grows with every frame.

#include <ntk/camera/rgbd_image.h>
#include <ntk/mesh/mesh.h>

namespace ntk {

class Pose3D;

class RGBDModeler
{
public:
    RGBDModeler();
    // Deep copy of the mesh and the current frame, and of the settings.
    RGBDModeler(const RGBDModeler& other);
    RGBDModeler& operator=(const RGBDModeler&) = delete;
    virtual ~RGBDModeler();

    // Guard the mesh for readers on other threads (nothing in a modeler driven by one thread).
    virtual void lock() {}
    virtual void unlock() {}

    virtual const Mesh& currentMesh() { return m_mesh; }

    // Model resolution in metres (0: the modeler has none).
    virtual float resolution() const { return 0.0f; }
    virtual void setResolution(float) {}

    // Number of model elements (-1: the modeler does not count them).
    virtual int numPoints() const { return -1; }

    // Adds one frame seen by the depth camera `depthPose` (world-to-camera with the depth
    // intrinsics). The base appends the frame's points to its mesh (see the source); returns false
    // only when the frame cannot be used (no calibration).
    virtual bool addNewView(const RGBDImage& frame, const Pose3D& depthPose);

    // Brings the mesh up to date with the model (nothing in the base: its mesh is its model).
    virtual void computeMesh() {}
    // Turns the model into its final surface (the base calls computeMesh).
    virtual void computeSurfaceMesh() { computeMesh(); }
    // Colours the mesh vertices (nothing in the base).
    virtual void colorizeMesh() {}
    // Empties the model.
    virtual void reset();

    // Surfels become hexagonal patches (true) or single points (false) in the mesh.
    bool meshSurfelsAsPatches() const { return m_meshSurfelsAsPatches; }
    void setMeshSurfelsAsPatches(bool patches) { m_meshSurfelsAsPatches = patches; }

protected:
    Mesh m_mesh;
    float m_depthOffset = 0.0f;
    RGBDImage m_currentFrame;
    bool m_meshSurfelsAsPatches = false;
};

// A modeler that builds nothing: each frame only costs `delay` milliseconds (a stand-in while
// another part of the program builds the model).
class DummyRGBDModeler : public RGBDModeler
{
public:
    int numPoints() const override { return 0; }
    bool addNewView(const RGBDImage& frame, const Pose3D& depthPose) override;

private:
    int m_delayMsecs = 0;
};

// The depth camera pose moved to the colour camera of the frame's calibration: the colour
// intrinsics (the frame-specific ones when set) and the depth-to-colour R, T. A copy of
// `depthPose` when the frame has no calibration.
Pose3D colorPoseFromDepthPose(const RGBDImage& frame, const Pose3D& depthPose);

// The rotation of `pose` alone, inverted: turns camera-frame directions into world directions.
Pose3D cameraToWorldRotation(const Pose3D& pose);

} // namespace ntk
