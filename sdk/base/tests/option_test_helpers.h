#pragma once

// Helpers of the option tests: JSON documents from text and the message an option error gives.

#include "base/Exception.h"

#include <json/Json.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace optiontest {

// The document of `text` (comments and trailing commas allowed); a parse error fails the test.
inline kvjson::Json parse(const std::string& text)
{
    std::string error;
    const kvjson::Json value =
        kvjson::Json::parse(text, error, kvjson::Json::ParseMode::CommentsAndTrailingCommas);
    EXPECT_EQ(error, "") << text;
    return value;
}

// The message of the bv::exception that `action` throws, or a note that it threw none.
inline std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const bv::exception& e) {
        return e.what();
    }
    return "(no bv::exception)";
}

} // namespace optiontest
