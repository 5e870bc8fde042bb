#pragma once

// Receives the input events handed to the sparse tracker, one callback per event kind. The engine
// sets its trajectory recorder as the tracker's observer.

#include "slam/records/TrackerSideInputs.h"

namespace bv {

class TrackerObserver
{
public:
    virtual void onInputKind0(const slam::TrackerInputEvent& event) = 0;
    virtual void onInputKind2(const slam::TrackerInputEvent& event) = 0;
    virtual void onInputKind1(const slam::TrackerInputEvent& event) = 0;
    virtual ~TrackerObserver() = default;
};

} // namespace bv
