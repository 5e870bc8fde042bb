#pragma once

// The process-wide device calibration registry emptied for one test case: on construction, so that
// the case sees no record of whatever ran before it in the same program, and again on
// destruction, so that what it published does not reach the cases after it. A fixture of a test
// that publishes into the registry, or whose code under test reads it, holds one as a member.

#include "frames/calibration/DeviceCalibrationRegistry.h"

namespace kvtest {

class CalibrationRegistryScope
{
public:
    CalibrationRegistryScope() { DeviceCalibrationRegistry::instance().clear(); }
    ~CalibrationRegistryScope() { DeviceCalibrationRegistry::instance().clear(); }
    CalibrationRegistryScope(const CalibrationRegistryScope&) = delete;
    CalibrationRegistryScope& operator=(const CalibrationRegistryScope&) = delete;
};

} // namespace kvtest
