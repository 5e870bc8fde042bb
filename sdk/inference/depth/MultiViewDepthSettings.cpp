/*
 * Turns one JSON object into a MultiViewDepthSettings by laying the values it finds over the
 * struct's defaults. fromJson starts from a default-constructed struct and passes each field by
 * reference to a small reader, which looks up the key and picks a conversion from the field's C++
 * type. A wrongly typed scalar is converted without an error, while a malformed size pair throws.
 */
#include "inference/depth/MultiViewDepthSettings.h"

#include "base/options/OptionErrors.h"

namespace bv {
namespace inference {

namespace {

class Reader
{
public:
    explicit Reader(const kvjson::Json& object) : m_object(object) {}

    // The field's type selects the convert overload, so a field of a new type needs an overload of
    // its own.
    template <typename T>
    void read(const char* key, T& field) const
    {
        const kvjson::Json& value = m_object[key];
        if (!value.isNull())
            field = convert(value, field);
    }

    // A pair of integers from an array of at least two numbers.
    void readPair(const char* key, int32_t& first, int32_t& second) const
    {
        const kvjson::Json& value = m_object[key];
        if (value.isNull())
            return;
        if (!value.isArray() || value.arrayItems().size() < 2 || !value[0].isNumber() ||
            !value[1].isNumber())
            throwOptionInvalidValue(key, value.dump() + " is not an array of two numbers");
        // Both elements were checked above, so a throw leaves the pair at its defaults. Further
        // elements are ignored: [640, 480, 3] gives 640 and 480.
        first = value[0].intValue();
        second = value[1].intValue();
    }

private:
    // The unnamed second parameter serves overload selection; its value is not used.
    static int32_t convert(const kvjson::Json& v, int32_t) { return v.isNumber() ? v.intValue() : 0; }
    static float convert(const kvjson::Json& v, float) { return v.isNumber() ? float(v.numberValue()) : 0.0f; }
    // A number or a string is no boolean here: 1 and "true" both give false, even over a default
    // of true.
    static bool convert(const kvjson::Json& v, bool) { return v.isBool() && v.boolValue(); }
    static std::string convert(const kvjson::Json& v, const std::string&) { return v.stringValue(); }

    // Held by reference, so the JSON object must outlive the reader.
    const kvjson::Json& m_object;
};

} // namespace

MultiViewDepthSettings MultiViewDepthSettings::fromJson(const kvjson::Json& value)
{
    MultiViewDepthSettings s;
    if (!value.isObject())
        return s;
    const Reader r(value);
    // Keys must match these strings exactly, in their mixed styles. A key spelled otherwise in the
    // JSON raises no error and leaves the default in place.
    r.read("cacheFolderPath", s.cacheFolderPath);
    r.read("modelPath", s.modelPath);
    r.read("use_half", s.useHalf);
    r.read("computeDepthFrameStep", s.computeDepthFrameStep);
    r.readPair("frameSize", s.frameWidth, s.frameHeight);
    r.readPair("depthSize", s.depthWidth, s.depthHeight);
    r.read("numViews", s.numViews);
    r.read("logitsConfidence", s.logitsConfidence);
    r.read("ndepths", s.ndepths);
    r.read("depth_interval", s.depthInterval);
    r.read("min_depth", s.minDepth);
    r.read("max_depth", s.maxDepth);
    r.read("use2DBaselineCheck", s.use2DBaselineCheck);
    r.read("viewMinBaseline1", s.viewMinBaseline1);
    r.read("viewMinBaseline2", s.viewMinBaseline2);
    r.read("viewMaxAngleDegrees", s.viewMaxAngleDegrees);
    r.read("viewSearchStep", s.viewSearchStep);
    r.read("minViewVisibility", s.minViewVisibility);
    r.read("maxSpeckleSize", s.maxSpeckleSize);
    r.read("maxSpeckleDiffMeters", s.maxSpeckleDiffMeters);
    r.read("doCrossCheck", s.doCrossCheck);
    r.read("historyMaxTimeSeconds", s.historyMaxTimeSeconds);
    r.read("historyMaxDistanceShiftedMeters", s.historyMaxDistanceShiftedMeters);
    r.read("historyMaxAngleRotatedDegrees", s.historyMaxAngleRotatedDegrees);
    r.read("useUndistotedColor", s.useUndistortedColor);
    r.read("depthDumpPath", s.depthDumpPath);
    r.read("enableFetchingRecentPosesFromTracker", s.enableFetchingRecentPosesFromTracker);
    return s;
}

} // namespace inference
} // namespace bv
