#pragma once

// The mesh trackers' test set-up: both trackers behind one maker, a short orbit of room frames,
// and the room mesh on an off-screen GL renderer.

#include "IcpFixtures.h"

#include "frames/mesh/BigMesh.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/variants/mesh/MeshDenseTracker.h"
#include "tracking/dense/variants/mesh/MeshIcpTracker.h"

#include "kvgl/OffscreenGL.h"

#include <memory>
#include <vector>

namespace icptest {

enum class Kind { Icp, Dense };

inline const char* kindName(Kind kind) { return kind == Kind::Icp ? "ICP" : "dense"; }

struct TrackerOptions {
    bool background = false;
    bool modelReference = false;
};

// Both trackers share the scheme; tests reach it through this base.
using IcpScheme = bv::MeshTrackerScheme<bv::IcpFrame>;
using DenseScheme = bv::MeshTrackerScheme<DenseTrackingFrame>;

struct AnyMeshTracker {
    std::unique_ptr<bv::Tracker> tracker;
    IcpScheme* icp = nullptr;
    DenseScheme* dense = nullptr;

    template <class F>
    auto with(F&& f)
    {
        return icp ? f(*icp) : f(*dense);
    }
};

inline AnyMeshTracker makeTracker(Kind kind, const TrackerOptions& options, bv::MeshRendererVboGLES2* renderer = nullptr)
{
    AnyMeshTracker any;
    if (kind == Kind::Icp) {
        bv::MeshIcpTrackerConfig config;
        config.backgroundTracking = options.background;
        config.modelReference = options.modelReference;
        auto made = std::make_unique<bv::MeshIcpTracker>(nullptr, renderer, nullptr, config);
        any.icp = made.get();
        any.tracker = std::move(made);
    } else {
        bv::MeshDenseTrackerConfig config;
        config.backgroundTracking = options.background;
        config.modelReference = options.modelReference;
        auto made = std::make_unique<bv::MeshDenseTracker>(nullptr, renderer, nullptr, config);
        any.dense = made.get();
        any.tracker = std::move(made);
    }
    return any;
}

// Orbit degrees of frame i, its time (seconds) and truth (camera to world).
constexpr double kFirstDegrees = 20.0;
constexpr double kDegreesPerFrame = 1.0;
constexpr double kFirstTime = 1.0;
constexpr double kFramePeriod = 1.0 / 30.0;

inline Pose3f orbitTruth(int i) { return kvtest::roomOrbitPose(kFirstDegrees + kDegreesPerFrame * i); }

// The frames of the orbit, made once per test program.
inline const std::vector<std::shared_ptr<DepthFrameData>>& orbitFrames()
{
    static const std::vector<std::shared_ptr<DepthFrameData>> frames = [] {
        std::vector<std::shared_ptr<DepthFrameData>> made;
        for (int i = 0; i < 6; ++i) {
            auto frame = std::make_shared<DepthFrameData>();
            makeRoomFrame(*frame, orbitTruth(i), kFirstTime + kFramePeriod * i, uint32_t(10 + i));
            made.push_back(frame);
        }
        return made;
    }();
    return frames;
}

// The room mesh on the fixture's context.
struct RoomRenderer {
    kvgltest::OffscreenGL gl{8, 8};
    bv::MeshRendererVboGLES2 renderer;
    bool ready()
    {
        if (!gl.ready() || !renderer.initialize(gl.context()))
            return false;
        // The renderer's normals come from the vertex normals.
        bv::BigMesh mesh = kvtest::roomMesh();
        mesh.computeVertexNormals();
        renderer.uploadMesh(mesh, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                      bv::GLMeshBuffers::kNormals);
        return true;
    }
};

} // namespace icptest
