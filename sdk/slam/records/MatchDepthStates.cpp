/*
 * Both overloads pass their record's depth list to one helper, which looks up each match's
 * keypoint and sets the state where a depth exists.
 */
#include "slam/records/MatchDepthStates.h"

#include "slam/records/Frame.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

void markWithDepth(std::vector<FeatureMatch>& matches, const std::vector<double>& depths,
                   int32_t state)
{
    for (FeatureMatch& match : matches) {
        // The keypoint index is the upper half of the match's location word.
        const uint64_t keypoint = match.location() >> 32;
        // With an empty depth list the first match already throws, so depths must be filled before
        // matches are marked.
        if (keypoint >= depths.size())
            throw std::out_of_range("match depth states: keypoint " + std::to_string(keypoint) +
                                    " beyond the " + std::to_string(depths.size()) + " depths");
        // NaN stands for no depth; zero or infinity still counts as one. Skipped matches keep
        // their earlier state.
        if (!std::isnan(depths[keypoint]))
            match.depthState = state;
    }
}

} // namespace

void setDepthStates(std::vector<FeatureMatch>& matches, const FrameImageData& record,
                    int32_t state)
{
    markWithDepth(matches, record.detectedKeypoints.depths, state);
}

void setDepthStates(std::vector<FeatureMatch>& matches, const Frame& frame, int32_t state)
{
    markWithDepth(matches, frame.detectedKeypoints.depths, state);
}

} // namespace slam
} // namespace bv
