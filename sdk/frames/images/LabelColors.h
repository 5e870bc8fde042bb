#pragma once

// The colours of label images (semantic segmentation results): label c gets the colour whose
// bits interleave c's bits as the PASCAL VOC label images do (1 → (128, 0, 0), 2 → (0, 128, 0),
// 15 → (192, 128, 128), 0 black). Labels from 256 on repeat the first 256 colours.

#include <array>
#include <cstdint>
#include <vector>

using LabelColor = std::array<uint8_t, 3>;

// The process-wide colour table, grown first (by whole copies of itself) so that it holds at
// least largestLabel + 1 entries; entry k equals entry k mod 256. The first call is thread-safe;
// a call that grows the table must not run while another thread reads it.
const std::vector<LabelColor>& labelColorMap(int largestLabel);
