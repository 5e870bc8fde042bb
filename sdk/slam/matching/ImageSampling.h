#pragma once

// The bilinear image reads live with the frame records (slam/records/ImageSampling.h).

#include "slam/records/ImageSampling.h"
