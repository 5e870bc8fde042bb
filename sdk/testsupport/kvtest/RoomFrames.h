#pragma once

// RGB-D frames of the textured box room with a sphere (scenemath/BoxRoom.h) as a Kinect-class
// pattern-projection sensor would deliver them: a float depth image in millimetres (NaN = no
// depth) carrying the sensor's shift model, and an 8-bit intensity image of the same camera.
// The depth can carry the sensor's faults: Gaussian noise growing with the square of the depth,
// quantisation to whole shift codes, and holes along depth edges. Also the room as a mesh.
//
// Cameras follow the library's conventions: x right, y down, looking along +z, pixel centres at
// +0.5; a camera pose maps camera points to world points (metres, world y up).

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "frames/mesh/BigMesh.h"

#include <KV/Intrinsics.h>

#include <cstdint>

namespace kvtest {

// The shift model of a Kinect-class sensor: 7.5 cm between emitter and camera, the reference
// plane at 120 mm with 0.1042 mm pixels, pixel-size factor 1 and no depth offset. Its shift
// codes are about 744 at 1 m and one code is about 2.9 mm there.
ShiftModel kinectShiftModel();
constexpr int32_t kKinectPixelSizeFactor = 1;

// 640 × 480, fx = fy = 525, centre (320, 240), no distortion.
KV::Intrinsics roomCameraIntrinsics();

// The camera of the room's orbit (scenemath::boxRoomOrbitEye) at `degrees`, looking at the
// sphere's centre with the world's up above the image: camera to world.
Pose3f roomOrbitPose(double degrees);

// The surface texture of the room. The checkers repeat every 0.6 m on the walls, so that views
// of different walls look alike to a descriptor; the patches are the same geometry covered with
// square patches of seeded random grey at two sizes (8 cm and 3 cm cubes cut by the surfaces),
// which no two places of the room share.
enum class RoomTexture
{
    Checker,
    RandomPatches,
};

struct RoomFrameOptions
{
    bool noise = true;     // σ(z) = 1.2 mm + 1.9 mm · (z − 0.4 m)² / m², z in metres
    bool quantise = true;  // depths snapped to whole shift codes of the Kinect model
    bool edgeHoles = true; // no depth where a neighbour is more than 5 % nearer or farther
    bool headlight = true; // shade by the viewing ray; off: a fixed light, the same from every view
    uint32_t seed = 1;     // noise seed: equal seeds give equal frames
    RoomTexture texture = RoomTexture::Checker;
    uint32_t textureSeed = 1; // the patches' draw: equal seeds give the same room
};

struct RoomRgbdFrame
{
    DepthImage depth;       // millimetres, NaN where nothing is measured; intrinsics in metadata
    CameraImage intensity;  // 8-bit luma of the shaded surface colours
    Pose3f cameraToWorld;
};

// Renders the frame seen by `cameraToWorld` into `frame` (images reused when sizes match).
void renderRoomFrame(RoomRgbdFrame& frame, const Pose3f& cameraToWorld,
                     const RoomFrameOptions& options = RoomFrameOptions(),
                     const KV::Intrinsics& intrinsics = roomCameraIntrinsics());

// The room as a mesh (vertices and faces only): walls facing inwards, the sphere outwards.
bv::BigMesh roomMesh();

} // namespace kvtest
