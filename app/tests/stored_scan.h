#pragma once

// A stored scan (a ".mrvs" folder) for the tests that load one: the first frames of a synthetic
// recording, rendered, with a one-triangle reconstructed model.

#include <QString>

namespace testsupport {
struct SyntheticRecording;
}

namespace maraveltest {

// Stores the first `frames` frames of `recording` as a scan at `path`; false when it cannot be
// saved.
bool storeScan(const testsupport::SyntheticRecording& recording, int frames, const QString& path);

} // namespace maraveltest
