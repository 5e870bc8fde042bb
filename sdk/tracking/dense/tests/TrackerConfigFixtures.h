#pragma once

// Helpers of the tracker configuration tests: option errors as (name, message) checks and the
// golden files of the rendered defaults.

#include "base/Exception.h"

#include <json/Json.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace configtest {

// The message of the bv::exception that `call` throws; empty (and a failure) when none.
inline std::string thrownMessage(const std::function<void()>& call)
{
    try {
        call();
    } catch (const bv::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no bv::exception was thrown";
    return std::string();
}

// Checks the error's name and that the message names the key (and the word, when given).
inline void expectOptionError(const std::string& message, const char* name, const std::string& key,
                              const std::string& word = std::string())
{
    EXPECT_EQ(message.rfind(name, 0), 0u) << message;
    EXPECT_NE(message.find("`" + key + "'"), std::string::npos) << message;
    if (!word.empty()) {
        EXPECT_NE(message.find("(" + word + ")"), std::string::npos) << message;
    }
}

inline std::string goldenPath(const std::string& name)
{
    return std::string(MARAVEL_SOURCE_DIR) + "/sdk/tracking/dense/tests/data/" + name;
}

// The text of a golden file without its final line break.
inline std::string readGolden(const std::string& name)
{
    std::ifstream in(goldenPath(name));
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
        content.pop_back();
    return content;
}

inline size_t memberCount(const kvjson::Json& object) { return object.objectItems().size(); }

} // namespace configtest
