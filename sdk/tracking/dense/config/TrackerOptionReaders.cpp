/*
 * Typed reads of one mandatory member of a JSON object, which raise an option error naming the key
 * instead of falling back to a default.
 */
#include "tracking/dense/config/TrackerOptionReaders.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace bv {

using kvjson::Json;

namespace {

bool isNanText(const std::string& text)
{
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "nan";
}

} // namespace

const Json& requireMember(const Json& object, const std::string& key)
{
    const Json& value = object[key];
    if (value.isNull())
        throwOptionMissingValue(key);
    return value;
}

double requireDoubleOption(const Json& object, const std::string& key)
{
    const Json& value = requireMember(object, key);
    if (value.isString()) {
        if (!isNanText(value.stringValue()))
            throwOptionInvalidValue(key, value.stringValue());
        return std::numeric_limits<double>::quiet_NaN();
    }
    return value.numberValue();
}

int requireIntOption(const Json& object, const std::string& key)
{
    // Goes around requireMember on purpose of kind: the string "5" is reported here as a missing
    // value, not as an invalid one.
    const Json& value = object[key];
    if (!value.isNumber())
        throwOptionMissingValue(key);
    return value.intValue();
}

std::string requireStringOption(const Json& object, const std::string& key)
{
    const Json& value = requireMember(object, key);
    // The error carries dump(), the member's JSON text, since stringValue() would not describe a
    // number or an object.
    if (!value.isString())
        throwOptionInvalidValue(key, value.dump());
    return value.stringValue();
}

} // namespace bv
