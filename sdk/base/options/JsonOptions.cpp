#include "base/options/JsonOptions.h"

#include "base/Paths.h"
#include "base/geometry/Rotations.h"
#include "base/options/OptionErrors.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace bv {

using kvjson::Json;

namespace {

constexpr const char* kCouldNotOpenFile = "Could not open file";
// Numbers of the pose form: three angles in degrees, three translations.
constexpr std::size_t kPoseNumbers = 6;

bool isNanText(const std::string& text)
{
    return text.size() == 3 && (text[0] == 'n' || text[0] == 'N')
        && (text[1] == 'a' || text[1] == 'A') && (text[2] == 'n' || text[2] == 'N');
}

// The quiet NaN with the sign bit set.
template <class T>
T negativeNan()
{
    return -std::numeric_limits<T>::quiet_NaN();
}

// An element of a numeric array: a number (JSON number conversion) or a "nan" text.
double numberOrNan(const Json& value, const std::string& key)
{
    if (!value.isString())
        return value.numberValue();
    if (!isNanText(value.stringValue()))
        throwOptionInvalidValue(key, value.stringValue());
    return negativeNan<double>();
}

// The whole key as a finite decimal number; anything else is an invalid key.
double keyNumber(const std::string& key)
{
    const char* begin = key.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (key.empty() || end == begin || *end != '\0')
        throwOptionInvalidValue(key, "the key is not a number");
    if (errno == ERANGE || !std::isfinite(value))
        throwOptionInvalidValue(key, "the key is out of range");
    return value;
}

// What a JSON value is, for error texts: "2 elements", "a number", ...
std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::Type::Array:
        return std::to_string(value.arrayItems().size()) + " elements";
    case Json::Type::Null:
        return "null";
    case Json::Type::Number:
        return "a number";
    case Json::Type::Bool:
        return "a boolean";
    case Json::Type::String:
        return "a string";
    case Json::Type::Object:
        return "an object";
    }
    return "an unknown value";
}

} // namespace

Json readJsonFile(const std::string& path, std::string& error, Json::ParseMode mode)
{
    error.clear();
    std::ifstream in;
    if (fileIsReadable(path))
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        error = kCouldNotOpenFile;
        return Json();
    }
    std::string text;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize(static_cast<std::size_t>(size));
        in.read(text.data(), size);
        text.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        in.clear();
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    return Json::parse(text, error, mode);
}

bool readNumberKeyedJsonFile(const std::string& path, std::vector<std::pair<Json, double>>& list)
{
    list.clear();
    std::ifstream probe;
    if (fileIsReadable(path))
        probe.open(path, std::ios::binary);
    if (!probe.is_open() || probe.peek() == std::char_traits<char>::eof())
        return true;
    probe.close();

    std::string error;
    const Json document = readJsonFile(path, error);
    if (!document.isObject() || document.objectItems().empty())
        return false;
    bool first = true;
    double previous = 0.0;
    for (const auto& [key, value] : document.objectItems()) {
        const double number = keyNumber(key);
        if (!first && !(number > previous))
            return false;
        list.emplace_back(value, number);
        previous = number;
        first = false;
    }
    return true;
}

Json mergeJson(const Json& base, const Json& overrides)
{
    if (base.isNull())
        return overrides;
    if (overrides.isNull())
        return base;
    Json::object result = base.objectItems();
    for (const auto& [key, value] : overrides.objectItems()) {
        const auto it = result.find(key);
        if (it != result.end() && it->second.isObject())
            it->second = mergeJson(it->second, value);
        else if (it != result.end() && it->second.isArray())
            it->second = mergeJsonArrays(it->second, Json(value.arrayItems()));
        else
            result[key] = value;
    }
    return Json(std::move(result));
}

Json mergeJsonValue(const Json& current, const Json& next)
{
    if (current.isObject())
        return mergeJson(current, next);
    if (current.isArray())
        return mergeJsonArrays(current, Json(next.arrayItems()));
    return next;
}

Json mergeJsonArrays(const Json& base, const Json& next)
{
    const Json::array& baseItems = base.arrayItems();
    bool allObjects = !baseItems.empty();
    for (const Json& item : baseItems)
        allObjects = allObjects && item.isObject();
    if (!allObjects)
        return Json(next.arrayItems());
    Json::array result;
    result.reserve(baseItems.size());
    for (std::size_t i = 0; i < baseItems.size(); ++i)
        result.push_back(mergeJson(baseItems[i], next[i]));
    return Json(std::move(result));
}

Json applyJsonDefaults(const Json& user, const Json& defaults, bool requireMandatory)
{
    for (const auto& [key, value] : user.objectItems())
        if (!defaults.hasMember(key))
            throwOptionNotRecognized(key);
    if (requireMandatory) {
        std::vector<std::string> missing;
        for (const auto& [key, value] : defaults.objectItems())
            if (value.isNull() && user[key].isNull())
                missing.push_back(key);
        if (!missing.empty())
            throwOptionsMissingValues(missing);
    }
    return mergeJson(defaults, user);
}

bool requireBoolOption(const Json& object, const std::string& key)
{
    const Json& value = object[key];
    if (value.isNull())
        throwOptionMissingValue(key);
    return value.boolValue();
}

float requireFloatOption(const Json& object, const std::string& key)
{
    const Json& value = object[key];
    if (value.isNull())
        throwOptionMissingValue(key);
    if (value.isString()) {
        if (!isNanText(value.stringValue()))
            throwOptionInvalidValue(key, value.stringValue());
        return std::numeric_limits<float>::quiet_NaN();
    }
    return static_cast<float>(value.numberValue());
}

float jsonToFloat(const Json& value, const std::string& key)
{
    return static_cast<float>(numberOrNan(value, key));
}

Eigen::Vector3f jsonToVector3f(const Json& array, const std::string& key)
{
    const Json::array& items = array.arrayItems();
    if (items.size() != 3)
        throwOptionInvalidValue(
            key, std::string("expected an array of 3 numbers, got ") + describe(array));
    return Eigen::Vector3f(static_cast<float>(numberOrNan(items[0], key)),
        static_cast<float>(numberOrNan(items[1], key)),
        static_cast<float>(numberOrNan(items[2], key)));
}

Pose3f jsonToPose(const Json& array, const std::string& key)
{
    const Json::array& items = array.arrayItems();
    if (items.size() != kPoseNumbers)
        throwOptionInvalidValue(key, std::string("expected an array of 6 numbers (3 angles in "
                                                 "degrees, 3 translations), got ")
                                         + describe(array));
    float numbers[kPoseNumbers];
    for (std::size_t i = 0; i < kPoseNumbers; ++i)
        numbers[i] = static_cast<float>(numberOrNan(items[i], key));
    const BVMatrix4<float> matrix = matrix4FromEulerDegreesAndTranslation(
        {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]});
    Pose3f pose;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row)
            pose.m[row + 3 * column] = matrix(row, column);
    return pose;
}

std::vector<double> jsonToDoubleVector(const Json& array, const std::string& key)
{
    const Json::array& items = array.arrayItems();
    std::vector<double> result(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        result[i] = numberOrNan(items[i], key);
    return result;
}

std::vector<float> jsonToFloatVector(const Json& array, const std::string& key)
{
    const Json::array& items = array.arrayItems();
    std::vector<float> result(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        result[i] = static_cast<float>(numberOrNan(items[i], key));
    return result;
}

std::vector<int> jsonToIntVector(const Json& array)
{
    const Json::array& items = array.arrayItems();
    std::vector<int> result(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        result[i] = items[i].intValue();
    return result;
}

Json vector3fToJson(const Eigen::Vector3f& vector)
{
    return Json(Json::array{Json(static_cast<double>(vector.x())),
        Json(static_cast<double>(vector.y())), Json(static_cast<double>(vector.z()))});
}

Json poseToJson(const Pose3f& pose)
{
    BVMatrix4<float> matrix{};
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row)
            matrix(row, column) = pose.m[row + 3 * column];
    matrix(3, 3) = 1.0f;
    const EulerDegreesAndTranslation form = poseToEulerAndTranslation(matrix);
    return Json(
        Json::array{Json(static_cast<double>(form.angleX)), Json(static_cast<double>(form.angleY)),
            Json(static_cast<double>(form.angleZ)), Json(static_cast<double>(form.tx)),
            Json(static_cast<double>(form.ty)), Json(static_cast<double>(form.tz))});
}

namespace {

template <typename T, typename Store>
bool readMember(const std::string& name, const std::map<std::string, T*>& table, Store store)
{
    const auto found = table.find(name);
    if (found == table.end() || !found->second)
        return false;
    store(*found->second);
    return true;
}

double memberNumber(const std::string& name, const kvjson::Json& value)
{
    if (!value.isNumber())
        throwOptionInvalidValue(name, value.dump() + " is not a number");
    return value.numberValue();
}

} // namespace

bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, std::string*>& table)
{
    return readMember(name, table, [&](std::string& out) {
        if (!value.isString())
            throwOptionInvalidValue(name, value.dump() + " is not a string");
        out = value.stringValue();
    });
}

bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, float*>& table)
{
    return readMember(name, table, [&](float& out) { out = float(memberNumber(name, value)); });
}

bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, double*>& table)
{
    return readMember(name, table, [&](double& out) { out = memberNumber(name, value); });
}

bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, bool*>& table)
{
    return readMember(name, table, [&](bool& out) {
        if (value.isBool())
            out = value.boolValue();
        else
            out = memberNumber(name, value) != 0.0;
    });
}

bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, kvjson::Json*>& table)
{
    return readMember(name, table, [&](kvjson::Json& out) {
        if (!value.isObject())
            throwOptionInvalidValue(name, value.dump() + " is not an object");
        out = value;
    });
}

bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, int32_t*>& table,
                      const std::map<std::string, int32_t>& words)
{
    return readMember(name, table, [&](int32_t& out) {
        const auto word = value.isString() ? words.find(value.stringValue()) : words.end();
        if (word == words.end())
            throwOptionInvalidValue(name, value.dump() + " names no choice");
        out = word->second;
    });
}

} // namespace bv
