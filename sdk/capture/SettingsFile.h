#pragma once

// The settings file shared by the capture session and its settings record: where it is, reading
// its object leniently and writing it back in the one-line form (keys in byte order, ", " between
// members, ": " after keys, NaN as null).

#include <json/Json.h>

#include <string>

namespace kv::capture {

constexpr const char* kSettingsFileName = "CaptureSessionSettings.json";

// "[AppDocuments]/CaptureSessionSettings.json" expanded; empty when no documents folder exists.
std::string settingsFilePath();

// The stored object's members; an empty set (after a warning) when the file is missing or
// malformed.
kvjson::Json::object readStoredSettings(const std::string& path);

std::string oneLineJson(const kvjson::Json& value);

// Writes the object; failures are silent.
void writeStoredSettings(const std::string& path, const kvjson::Json::object& members);

} // namespace kv::capture
