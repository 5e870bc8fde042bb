#pragma once

// The bias predicates live with the records they test.
#include "slam/records/ImuBiasChecks.h"
