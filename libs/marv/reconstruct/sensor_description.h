#pragma once

// The description of a connected sensor, as the reconstructors handle it. The scan storage
// defines it (its sensor poses and recorded sequences list sensors); the fusion back ends use the
// same type, so that one sensor list serves both.

#include <marv/scan/sensor_description.h>
