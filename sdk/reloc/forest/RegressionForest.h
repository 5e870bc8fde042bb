#pragma once

// The relocaliser's learnt model: a list of regression trees (each held as its root node) whose
// leaves hold scene-coordinate modes. Estimation descends samples through every tree; training
// grows the trees.
//
// Byte form (tagged records):
//   tag 1, length 4: int32 number of trees N
//   tag 2, N times:  the root node's form (TreeNode)
// Reading fails (0) when the count record or a tree record is missing, has another tag or runs
// past the buffer, when the count is negative or more than the bytes left could hold, and when a
// tree's form is damaged; the trees read before the failure stay.

#include "base/serialization/Serializable.h"
#include "reloc/forest/TreeNode.h"

#include <cstdint>
#include <vector>

namespace bv::reloc {

class RegressionForest : public bv::Serializable
{
public:
    enum RecordTag : uint32_t {
        kTreeCountRecord = 1,
        kTreeRecord = 2,
    };

    std::vector<TreeNode> trees;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;

    // Descends the sample through every tree in order and appends the modes of the leaves it
    // reaches (a tree whose descent fails adds nothing). True when any position was appended.
    bool collectCandidates(const FeatureFrame& frame, const FeatureSample& sample,
                           std::vector<ScenePoint>& positions) const;
};

} // namespace bv::reloc
