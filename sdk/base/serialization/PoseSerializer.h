#pragma once

// The record of a rigid pose (Pose3f or Pose3d), 64 bytes for floats and 112 for doubles:
//
//   tag 0  the translation (tx, ty, tz)
//   tag 1  the rotation, nine values column by column, projected onto the nearest rotation
//          before writing (the held pose is not changed; a rotation already orthonormal to a few
//          units of its precision is written as it is, so a pose read back writes the same bytes)
//
// Reading starts from the identity pose and needs both records in this order; a missing or
// damaged record fails the read (0) and leaves the rotation all zeros (a translation read before
// a failing rotation record stays), so that a failed pose never passes for a rotation.

#include "base/geometry/Pose3.h"
#include "base/geometry/PoseHelpers.h"
#include "base/serialization/TypedSerializer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace bv::detail {

template <typename Scalar>
struct PoseOfScalar;
template <>
struct PoseOfScalar<float> {
    using Type = Pose3f;
};
template <>
struct PoseOfScalar<double> {
    using Type = Pose3d;
};

} // namespace bv::detail

template <typename Scalar>
class PoseSerializer final : public TypedSerializer<typename bv::detail::PoseOfScalar<Scalar>::Type>
{
public:
    using Pose = typename bv::detail::PoseOfScalar<Scalar>::Type;
    using TypedSerializer<Pose>::TypedSerializer;

    static constexpr int kRotationValues = 9;
    static constexpr int kTranslationValues = 3;
    static constexpr uint64_t kFixedSerializedSize =
        2 * bv::kRecordHeaderSize + (kRotationValues + kTranslationValues) * sizeof(Scalar);

    uint64_t serializedSize() const override { return kFixedSerializedSize; }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        buffer.reserve(start + kFixedSerializedSize);
        Scalar rotation[kRotationValues];
        orthonormalRotation(this->m_value.m, rotation);
        if (!bv::writeRecordBlock(buffer, 0, this->m_value.m + kRotationValues,
                                  kTranslationValues * sizeof(Scalar)) ||
            !bv::writeRecordBlock(buffer, 1, rotation, sizeof(rotation)))
            return 0;
        return buffer.position() - start;
    }

    // The nearest rotation to the nine values of rotation. A rotation that is already orthonormal
    // to a few units of its precision is kept as it is: projecting it again would only move its
    // last bits, and a pose read back would then not write the bytes it was read from.
    static void orthonormalRotation(const Scalar* rotation, Scalar* out)
    {
        std::memcpy(out, rotation, kRotationValues * sizeof(Scalar));
        if constexpr (std::is_same_v<Scalar, float>)
            orthonormalizeRotation3fInPlace(out);
        else
            orthonormalizeRotation3dInPlace(out);
        constexpr Scalar kKeptDeviation = 8 * std::numeric_limits<Scalar>::epsilon();
        Scalar deviation = 0;
        for (int i = 0; i < kRotationValues; ++i)
            deviation = std::max(deviation, std::abs(out[i] - rotation[i]));
        if (deviation <= kKeptDeviation)
            std::memcpy(out, rotation, kRotationValues * sizeof(Scalar));
    }

    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        Pose& pose = this->m_value;
        pose = Pose::identity();
        TaggedRecordReader reader(source, offset);
        std::array<Scalar, kTranslationValues> translation;
        std::array<Scalar, kRotationValues> rotation;
        if (!reader.readValue(0, translation)) {
            std::memset(pose.m, 0, sizeof(rotation));
            return 0;
        }
        std::memcpy(pose.m + kRotationValues, translation.data(), sizeof(translation));
        if (!reader.readValue(1, rotation)) {
            std::memset(pose.m, 0, sizeof(rotation));
            return 0;
        }
        std::memcpy(pose.m, rotation.data(), sizeof(rotation));
        return reader.position() - offset;
    }
};

using Pose3fSerializer = PoseSerializer<float>;
using Pose3dSerializer = PoseSerializer<double>;
