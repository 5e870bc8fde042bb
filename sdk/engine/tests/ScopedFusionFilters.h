#pragma once

// The pose-filter wrapper builds its filters from the process-wide filter record, which the
// library's start-up fills with the fusion filters. Tests that build wrapped trackers install them
// for their own duration and put the former record back.

#include "slam/fusion/FusionFilterFactory.h"
#include "tracking/inertial/WrapperFilterFactory.h"

namespace settest {

class ScopedFusionFilters
{
public:
    ScopedFusionFilters() : m_before(bv::defaultWrapperFilterFactory()) { bv::installFusionFilters(); }
    ~ScopedFusionFilters() { bv::setDefaultWrapperFilterFactory(m_before); }
    ScopedFusionFilters(const ScopedFusionFilters&) = delete;
    ScopedFusionFilters& operator=(const ScopedFusionFilters&) = delete;

private:
    bv::WrapperFilterFactory m_before;
};

} // namespace settest
