// JSON option texts, strict and lenient; what parses is dumped and parsed again.

#include "fuzz_common.h"

#include <json/Json.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (auto mode : {kvjson::Json::ParseMode::Strict, kvjson::Json::ParseMode::CommentsAndTrailingCommas}) {
        std::string error;
        const kvjson::Json value = kvjson::Json::parse(text, error, mode);
        if (!error.empty())
            continue;
        std::string again;
        kvjson::Json::parse(value.dump(), again);
    }
    return 0;
}
