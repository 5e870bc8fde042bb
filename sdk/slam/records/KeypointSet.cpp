#include "slam/records/KeypointSet.h"

#include <utility>

namespace bv {
namespace slam {

KeypointSet::KeypointSet(KeypointSet&& other) noexcept
{
    *this = std::move(other);
}

KeypointSet& KeypointSet::operator=(KeypointSet&& other) noexcept
{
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
    handleA = std::move(other.handleA);
    handleB = std::move(other.handleB);
    handleC = std::move(other.handleC);
    handleD = std::move(other.handleD);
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
    handleA.reset();
    handleB.reset();
    handleC.reset();
    handleD.reset();
}

} // namespace slam
} // namespace bv
