#include <KV/CaptureSessionSettings.h>

#include "base/Log.h"
#include "base/Paths.h"
#include "base/settings/SettingsFile.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

namespace KV {

namespace {

constexpr const char* kTag = "CaptureSessionSettings";
constexpr float kMaxExposure = 0.03f;
constexpr float kMinVisibleGain = 1.0f, kMaxVisibleGain = 8.0f;
constexpr float kMinInfraredGain = 0.0f, kMaxInfraredGain = 3.0f;
constexpr int kMaxPlaybackMode = 2;
constexpr int kMaxCaptureSource = 6;

// A value of the wrong kind: reading stops and the record stays as it was.
struct WrongKind {
    std::string message;
};

// A lasting copy of a text for a record that points to texts it does not own: each distinct text
// is kept once, for the life of the program, however often it is read again.
const char* lastingText(const std::string& text)
{
    static std::mutex mutex;
    // Never destroyed, so a record read late in the program's exit still points to its text.
    static std::set<std::string>* const texts = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    return texts->insert(text).first->c_str();
}

bool isNanText(const std::string& text)
{
    if (text.size() != 3)
        return false;
    return std::tolower(text[0]) == 'n' && std::tolower(text[1]) == 'a' &&
           std::tolower(text[2]) == 'n';
}

// Absent and null (a NaN written out) both read as no value.
std::optional<float> readFloat(const kvjson::Json::object& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || it->second.isNull())
        return std::nullopt;
    const kvjson::Json& v = it->second;
    if (v.isNumber())
        return float(v.numberValue());
    if (v.isString()) {
        if (isNanText(v.stringValue()))
            return std::numeric_limits<float>::quiet_NaN();
        throw WrongKind{std::string("Invalid value for ") + key + ": " + v.stringValue()};
    }
    return 0.0f; // booleans, arrays and objects
}

std::optional<bool> readBool(const kvjson::Json::object& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end())
        return std::nullopt;
    if (it->second.isNull())
        throw WrongKind{std::string("Missing value for ") + key};
    return it->second.isBool() && it->second.boolValue();
}

std::optional<int> readInt(const kvjson::Json::object& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end())
        return std::nullopt;
    const kvjson::Json& v = it->second;
    if (v.isNull())
        throw WrongKind{std::string("Missing value for ") + key};
    if (!v.isNumber())
        return 0;
    const double number = v.numberValue();
    if (!(number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()))
        return -1; // out of every accepted range
    return int(number);
}

std::optional<std::string> readText(const kvjson::Json::object& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || it->second.isNull())
        return std::nullopt;
    if (!it->second.isString())
        throw WrongKind{std::string("Invalid value for ") + key};
    return it->second.stringValue();
}

// NaN passes: a NaN exposure or gain means "not set".
bool inRange(float value, float low, float high)
{
    return !(value < low) && !(value > high);
}

void storeChecked(std::optional<float> value, float low, float high, const char* camera,
                  const char* quantity, float& member)
{
    if (!value)
        return;
    if (inRange(*value, low, high))
        member = *value;
    else
        bv::logMessage(bv::kLogWarning, kTag,
                       "[Core] Invalid %s %s detected in CaptureSessionSettings.txt (trying to set it to %f)",
                       camera, quantity, double(*value));
}

} // namespace

bool CaptureSessionSettings::readSavedSettings()
{
    const std::string path = kv::capture::settingsFilePath();
    if (path.empty() || !bv::fileIsReadable(path)) {
        bv::logMessage(bv::kLogWarning, kTag, "Error opening json settings file: %s", path.c_str());
        return false;
    }
    bv::logMessage(bv::kLogInfo, kTag, "Loading persistant settings from %s", path.c_str());
    std::string error;
    const kvjson::Json parsed = kvjson::Json::parse(bv::readWholeFile(path), error);
    if (!error.empty()) {
        bv::logMessage(bv::kLogWarning, kTag, "Error parsing json settings file: %s, msg: %s",
                       path.c_str(), error.c_str());
        return false;
    }
    const kvjson::Json::object o = parsed.isObject() ? parsed.objectItems() : kvjson::Json::object();

    // Everything is read into a copy first, so a bad value changes nothing.
    CaptureSessionSettings next = *this;
    std::optional<std::string> playbackPath;
    try {
        const auto visibleExposure = readFloat(o, "visible_exposure");
        const auto visibleGain = readFloat(o, "visible_gain");
        const auto infraredExposure = readFloat(o, "ir_exposure");
        const auto infraredGain = readFloat(o, "ir_gain");
        if (const auto text = readText(o, "bvr_path"))
            playbackPath = bv::resolveSmartPath(*text);
        struct {
            const char* key;
            bool& member;
        } switches[] = {
            {"ir_autoexp", next.kelvoraCore.infraredAutoExposure},
            {"visible_gama_correction", next.kelvoraCore.visibleGammaCorrection},
            {"report_latency", next.reportLatency},
            {"collect_realtime_metrics", next.collectRealtimeMetrics},
            {"show_realtime_metrics", next.showRealtimeMetrics},
            {"frame_sync", next.frameSync},
            {"expensive_correction", next.expensiveCorrection},
        };
        for (auto& s : switches)
            if (const auto value = readBool(o, s.key))
                s.member = *value;
        const auto playbackMode = readInt(o, "playback_mode");
        const auto captureSource = readInt(o, "capture_source");

        if (playbackMode) {
            if (*playbackMode >= 0 && *playbackMode <= kMaxPlaybackMode)
                next.bvrPlayback.mode = *playbackMode;
            else
                bv::logMessage(bv::kLogWarning, kTag, "[Core] Invalid playback mode with id: %d",
                               *playbackMode);
        }
        if (captureSource) {
            if (*captureSource >= 0 && *captureSource <= kMaxCaptureSource) {
                next.source = *captureSource;
            } else {
                bv::logMessage(bv::kLogWarning, kTag, "[Core] Invalid capture source with id: %d",
                               *captureSource);
                next.source = -1;
            }
        }
        storeChecked(visibleExposure, 0, kMaxExposure, "visible", "exposure",
                     next.kelvoraCore.visibleExposure);
        storeChecked(visibleGain, kMinVisibleGain, kMaxVisibleGain, "visible", "gain",
                     next.kelvoraCore.visibleGain);
        storeChecked(infraredExposure, 0, kMaxExposure, "infrared", "exposure",
                     next.kelvoraCore.infraredExposure);
        // The integer gain cannot hold "not set": a NaN gain leaves it unchanged.
        if (infraredGain && !std::isnan(*infraredGain)) {
            float gain = float(next.kelvoraCore.infraredGain);
            storeChecked(infraredGain, kMinInfraredGain, kMaxInfraredGain, "infrared", "gain",
                         gain);
            if (gain == *infraredGain)
                next.kelvoraCore.infraredGain = int(*infraredGain + 0.5f);
        }
    } catch (const WrongKind& wrong) {
        bv::logMessage(bv::kLogWarning, kTag, "%s", wrong.message.c_str());
        return false;
    } catch (const std::exception& e) {
        bv::logMessage(bv::kLogWarning, kTag, "%s", e.what());
        return false;
    }

    if (playbackPath && !playbackPath->empty()) {
        if (bv::fileIsReadable(*playbackPath)) {
            // The record does not own its texts.
            next.bvrPlayback.path = lastingText(*playbackPath);
        } else {
            bv::logMessage(bv::kLogWarning, kTag,
                           "[Core] Unable to read BVR file - file not found: %s",
                           playbackPath->c_str());
        }
    }
    *this = next;
    bv::logMessage(bv::kLogInfo, kTag, "Finished loading persistant settings.");
    return true;
}

void CaptureSessionSettings::persistCaptureSettings() const
{
    const std::string path = kv::capture::settingsFilePath();
    kvjson::Json::object o = kv::capture::readStoredSettings(path);
    // Read back from the same key it is written under.
    o["report_latency"] = reportLatency;
    o["collect_realtime_metrics"] = collectRealtimeMetrics;
    o["show_realtime_metrics"] = showRealtimeMetrics;
    if (bvrPlayback.path)
        o["bvr_path"] = std::string(bvrPlayback.path);
    else if (!o.count("bvr_path"))
        o["bvr_path"] = nullptr;
    o["playback_mode"] = bvrPlayback.mode;
    o["frame_sync"] = frameSync;
    o["expensive_correction"] = expensiveCorrection;
    o["capture_source"] = source;
    o["ir_autoexp"] = kelvoraCore.infraredAutoExposure;
    o["visible_gama_correction"] = kelvoraCore.visibleGammaCorrection;
    kv::capture::writeStoredSettings(path, o);
}

void CaptureSessionSettings::minMaxDepthInMmOfDepthRangeMode(KelvoraCoreDepthRangeMode mode,
                                                             float& min, float& max)
{
    static const float kRanges[][2] = {{300, 1000}, {400, 1400}, {500, 6000}, {500, 10000},
                                       {500, 12000}, {300, 10000}, {400, 1800}, {500, 10000}};
    const int index = int(mode);
    if (index >= 0 && index < int(sizeof(kRanges) / sizeof(kRanges[0]))) {
        min = kRanges[index][0];
        max = kRanges[index][1];
    } else {
        min = 0;
        max = 10000;
    }
}

} // namespace KV
