// The saved forms a scene's relocalizer.dat holds: the keyframe index (descriptor rows, points,
// pool, keyframes, row keys) and the forest relocaliser's form. Each input damages a valid form
// made here once: byte 0 picks the form, bytes 1 and 2 where it is cut (little-endian, taken
// modulo the form's length plus one), and the rest is XOR-ed over the form from the start. A form
// that loads must answer a query without fault (the keyframe index) and be written again. A cut
// of 0xFFFF keeps the whole form.

#include "fuzz_common.h"

#include "reloc/forest/RegressionForest.h"
#include "reloc/forest/RelocalizerForm.h"
#include "reloc/keyframes/KeyframeIndex.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/images/CameraImage.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kDescriptorBytes = 32;

Bytes bytesOf(const bv::MemoryBlockBuffer& buffer)
{
    return Bytes(buffer.block().data(), buffer.block().data() + buffer.block().size());
}

bv::KeyframeIndex::IndexSettings indexSettings()
{
    bv::KeyframeIndex::IndexSettings s;
    s.lshKeySize = 8; // small tables: every load rebuilds them
    return s;
}

// The query checks that what loaded can be searched and its matches verified; a few RANSAC
// rounds reach every record the verification reads (the engine's thousand only cost time).
bv::KeyframeIndex::RelocalizationSettings matchSettings()
{
    bv::KeyframeIndex::RelocalizationSettings s;
    s.ransacIterations = 8;
    return s;
}

// Two keyframes of random descriptors in front of the camera, and the query rows of the first.
struct KeyframeSet {
    std::vector<std::vector<std::array<float, 3>>> points;
    std::vector<Bytes> rows;

    KeyframeSet()
    {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> lateral(-0.5f, 0.5f), depth(1.0f, 2.0f);
        for (int k = 0; k < 2; ++k) {
            points.emplace_back();
            rows.emplace_back();
            for (int i = 0; i < 30; ++i) {
                points.back().push_back({lateral(random), lateral(random), depth(random)});
                for (int b = 0; b < kDescriptorBytes; ++b)
                    rows.back().push_back(uint8_t(random()));
            }
        }
    }
    bv::DescriptorMatrix matrix(size_t k) const { return {rows[k].data(), points[k].size(), uint64_t(kDescriptorBytes)}; }
};

const KeyframeSet& keyframes()
{
    static const KeyframeSet* set = new KeyframeSet;
    return *set;
}

const Bytes& keyframeIndexForm()
{
    static const Bytes* form = [] {
        bv::KeyframeIndex index(indexSettings(), bv::KeyframeIndex::RelocalizationSettings());
        for (size_t k = 0; k < keyframes().points.size(); ++k)
            index.insertKeyframeFeatures(int64_t(100 * (k + 1)), Pose3f::fromTranslation(0.1f * float(k), 0, 0),
                                         keyframes().points[k], keyframes().matrix(k), nullptr, k == 1);
        bv::MemoryBlockBuffer buffer;
        index.serialize(buffer);
        return new Bytes(bytesOf(buffer));
    }();
    return *form;
}

std::shared_ptr<bv::reloc::TreeNode> leaf(float x)
{
    auto node = std::make_shared<bv::reloc::TreeNode>();
    bv::reloc::Mode mode;
    mode.support = 2;
    mode.position = {x, 1.0f, 2.0f};
    node->modes = std::make_shared<std::vector<bv::reloc::Mode>>(std::vector<bv::reloc::Mode>{mode});
    return node;
}

const Bytes& forestForm()
{
    static const Bytes* form = [] {
        bv::reloc::RegressionForest forest;
        for (int t = 0; t < 2; ++t) {
            bv::reloc::TreeNode root;
            root.split = std::make_shared<bv::reloc::SplitFeature>();
            root.split->kind = bv::reloc::DepthCenter;
            root.split->b = {-3, 7};
            root.split->depthThreshold = 12.5f;
            root.left = leaf(float(t));
            root.right = leaf(-float(t));
            forest.trees.push_back(root);
        }
        bv::MemoryBlockBuffer buffer;
        bv::reloc::writeRelocalizerForm(buffer, &forest);
        return new Bytes(bytesOf(buffer));
    }();
    return *form;
}

// The valid form, XOR-ed with the input and cut where it says.
Bytes damaged(const Bytes& form, const uint8_t* data, size_t size)
{
    const size_t raw = size_t(data[1]) | (size_t(data[2]) << 8);
    const size_t cut = raw == 0xFFFF ? form.size() : raw % (form.size() + 1);
    Bytes out(form.begin(), form.begin() + long(cut));
    for (size_t i = 3; i < size && i - 3 < out.size(); ++i)
        out[i - 3] ^= data[i];
    return out;
}

CameraImage queryCamera()
{
    CameraImage image;
    image.metadata.intrinsics = KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0);
    image.metadata.cameraKind = 0;
    image.metadata.instantExposure = 1;
    image.metadata.timestamp = 5.0;
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const bool forest = data[0] & 1;
    const Bytes bytes = damaged(forest ? forestForm() : keyframeIndexForm(), data, size);
    // A block of its own, so that reads past its end are caught.
    std::vector<uint8_t> block(bytes.begin(), bytes.end());
    const ByteBuffer view = ByteBuffer::view(block.empty() ? nullptr : block.data(), block.size());
    if (forest) {
        std::unique_ptr<bv::reloc::RegressionForest> read;
        const uint64_t used = bv::reloc::readRelocalizerForm(view, 0, read);
        if (used > block.size() || (used > 0 && !read))
            std::abort();
        if (used > 0) {
            bv::MemoryBlockBuffer again;
            if (bv::reloc::writeRelocalizerForm(again, read.get()) != bv::reloc::relocalizerFormSize(read.get()))
                std::abort();
        }
        return 0;
    }
    // One index for every input: each load starts by resetting it (and its two queue threads
    // are not made again for every input).
    static bv::KeyframeIndex* const loader = new bv::KeyframeIndex(indexSettings(), matchSettings());
    bv::KeyframeIndex& index = *loader;
    const uint64_t used = index.deserialize(view, 0);
    if (used > block.size())
        std::abort();
    if (used == 0)
        return 0;
    // What loaded answers a query of stored rows, of its own width or not, within its rows.
    const KeyframeSet& set = keyframes();
    bv::KeyframeIndex::QueryFeatures query;
    const KV::Intrinsics k = queryCamera().metadata.intrinsics;
    for (const auto& p : set.points[0]) {
        query.points.push_back(p);
        query.pixels.push_back({k.fx * p[0] / p[2] + k.cx, k.fy * p[1] / p[2] + k.cy});
    }
    query.descriptors = set.matrix(0);
    index.relocalizeFeatures(queryCamera(), query, nullptr);
    query.descriptors = bv::DescriptorMatrix(set.rows[0].data(), set.points[0].size() / 2, 2 * kDescriptorBytes);
    index.relocalizeFeatures(queryCamera(), query, nullptr);
    bv::MemoryBlockBuffer again;
    index.serialize(again);
    return 0;
}
