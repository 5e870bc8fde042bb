/*
 * Moves, empties, joins and indexes keypoint sets. The hashing index describes one particular
 * descriptor list, so the operations that empty or extend that list drop the index too, and it has
 * to be built again with buildDescriptorIndex. Move construction goes through move assignment,
 * which in turn relies on clear for both sides.
 */
#include "slam/records/KeypointSet.h"

#include "features/lsh/LshParameterLimits.h"
#include "features/lsh/ParamMap.h"

#include <exception>
#include <utility>

namespace bv {
namespace slam {

KeypointSet::KeypointSet(const KeypointSet&) = default;
KeypointSet& KeypointSet::operator=(const KeypointSet&) = default;
KeypointSet::~KeypointSet() = default;

KeypointSet::KeypointSet(KeypointSet&& other) noexcept
{
    *this = std::move(other);
}

KeypointSet& KeypointSet::operator=(KeypointSet&& other) noexcept
{
    // Without this test a self-move would lose everything in the clear that follows.
    if (this == &other)
        return *this;
    // Swapping with emptied vectors leaves the source empty whatever the library does with a
    // moved-from vector.
    clear();
    keypoints.swap(other.keypoints);
    descriptors.swap(other.descriptors);
    depths.swap(other.depths);
    secondaryKeypoints.swap(other.secondaryKeypoints);
    secondaryDescriptors.swap(other.secondaryDescriptors);
    descriptorIndex = std::move(other.descriptorIndex);
    handleB = std::move(other.handleB);
    handleC = std::move(other.handleC);
    handleD = std::move(other.handleD);
    // The source's vectors are already empty after the swaps; this makes sure that its handles are
    // null as well.
    other.clear();
    return *this;
}

void KeypointSet::clear()
{
    keypoints.clear();
    descriptors.clear();
    depths.clear();
    secondaryKeypoints.clear();
    secondaryDescriptors.clear();
    descriptorIndex.reset();
    handleB.reset();
    handleC.reset();
    handleD.reset();
}

void KeypointSet::append(const KeypointSet& other)
{
    const auto appendAll = [](auto& to, const auto& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    if (&other == this) { // a set appended to itself is doubled: append a copy
        // The copy has another address, so the inner call takes the ordinary path and also
        // releases the index. Inserting a vector's own range into itself is not allowed, as growth
        // invalidates the iterators being read.
        const KeypointSet copy = other;
        append(copy);
        return;
    }
    appendAll(keypoints, other.keypoints);
    appendAll(descriptors, other.descriptors);
    appendAll(depths, other.depths);
    appendAll(secondaryKeypoints, other.secondaryKeypoints);
    appendAll(secondaryDescriptors, other.secondaryDescriptors);
    // Only this set's reference is dropped; a copy that shares the index keeps it.
    descriptorIndex.reset();
}

bool KeypointSet::buildDescriptorIndex(int32_t tableNumber, int32_t keySize,
                                       int32_t multiProbeLevel, bool useBitset)
{
    // Released before the checks, so a refused or failed build leaves no index rather than the
    // previous one.
    descriptorIndex.reset();
    if (!LshParameterLimits::allows(tableNumber, keySize, multiProbeLevel))
        return false;
    // The descriptors are contiguous 32-byte arrays and so can be passed as one flat matrix. An
    // empty list passes null, because front() on an empty vector is undefined.
    const DescriptorMatrix rows(descriptors.empty() ? nullptr : descriptors.front().data(),
                                descriptors.size(), sizeof(Descriptor));
    try {
        auto index = std::make_shared<LshIndex>(
            rows, makeLshIndexParams(uint32_t(tableNumber), uint32_t(keySize),
                                     uint32_t(multiProbeLevel), useBitset));
        index->build();
        // Stored only once build has returned, so an exception never leaves a half-built index in
        // the set.
        descriptorIndex = std::move(index);
    } catch (const std::exception&) {
        return false; // out of memory; the set stays without an index
    }
    return true;
}

} // namespace slam
} // namespace bv
