#pragma once

// What a piece of code writes to the standard error stream (where the log goes), for the tests
// that check an operation's error lines.

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xrenginetest {

inline std::string logOf(const std::function<void()>& f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

} // namespace xrenginetest
