#pragma once

// One node of a regression tree: a split node tests its SplitFeature and passes a sample to its
// right child (response at least the threshold) or its left child; a leaf holds the modes of the
// scene coordinates that training samples reaching it voted for. A tree is its root node.
//
// Byte form (raw bytes, recursive, little-endian; no record headers):
//   kind byte: 2 leaf (a node without split), 1 split node
//   leaf:  uint32 mode count n, then n x (float x, y, z, uint32 support)        5 + 16 n bytes
//   split: feature kind byte, the kind's fields (kindFieldBytes), then the left and the right
//          child's forms, each a single 0 byte when the child is absent.
// A reader fails (0) on any read past the end, on a mode count the bytes left cannot hold and on
// nesting deeper than kMaxReadDepth levels; what it read before failing stays in the node.

#include "base/serialization/Serializable.h"
#include "reloc/forest/ModeSeeker.h"
#include "reloc/forest/SplitFeature.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv::reloc {

class TreeNode : public bv::Serializable
{
public:
    // Far deeper than any trained tree (the depth budget is 16 by default): a crafted chain of
    // splits fails here instead of exhausting the stack.
    static constexpr int kMaxReadDepth = 1000;

    std::shared_ptr<SplitFeature> split;
    std::shared_ptr<std::vector<Mode>> modes; // set: the node is a leaf
    std::shared_ptr<TreeNode> left;
    std::shared_ptr<TreeNode> right;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;

    // Descends from this node with the sample and appends the positions of the leaf's modes, in
    // the leaf's order. False, with nothing appended, when the descent meets an absent child or
    // a node with neither modes nor split.
    bool collectLeafModes(const FeatureFrame& frame, const FeatureSample& sample,
                          std::vector<ScenePoint>& positions) const;

    // The bytes a split node's form takes before its children (kind byte and feature fields
    // included) for a feature kind: 16, 12, 14, 10, 14, 10 for kinds 0/2, 1/3, 4, 5, 6/7, 8/9,
    // and 2 above 9.
    static uint64_t splitHeaderBytes(uint32_t featureKind);

private:
    void writeTo(std::vector<uint8_t>& out) const;
    // Reads the node at offset of data[0, size); the bytes consumed or 0.
    uint64_t readFrom(const uint8_t* data, uint64_t size, uint64_t offset, int depth);
};

} // namespace bv::reloc
