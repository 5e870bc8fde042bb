#pragma once

// Test helper: the toolkit log captured in a scratch file (see testsupport::LogCapture).

#include <testsupport/LogCapture.h>

namespace kinfutest {

using LogCapture = testsupport::LogCapture;

} // namespace kinfutest
