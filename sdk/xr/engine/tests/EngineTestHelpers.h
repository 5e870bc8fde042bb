#pragma once

// Small helpers of the public engine's tests: what an operation logs, whether a matrix is the
// all-NaN "no pose", and a mesh of one vertex that shows whether a getter replaced it.

#include <KV/Matrix4.h>
#include <KV/Mesh.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace xrenginetest {

// What f writes to the standard error (the engine's log).
inline std::string logOf(const std::function<void()>& f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

inline bool allNaN(const KV::Matrix4& m)
{
    for (float v : m.m)
        if (!std::isnan(v))
            return false;
    return true;
}

// A mesh with one vertex, to see that a refusing getter leaves it alone.
inline KV::Mesh markedMesh()
{
    KV::Mesh mesh;
    const float v[] = {1, 2, 3};
    mesh.copyFromRawData(1, v, nullptr, nullptr, nullptr, 0, nullptr);
    return mesh;
}

} // namespace xrenginetest
