#pragma once

// The settings file shared by the capture session, its settings record and the XR session: where it is, reading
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

// The stored object's members, without a message: true with none for a file that cannot be read;
// false, with the parser's message in `error`, for a text that is not a JSON object.
bool parseStoredSettings(const std::string& path, kvjson::Json::object& members, std::string& error);

// Writes the object into a temporary file beside `path` and renames it over `path`, so that the
// file holds either its old text or the new one; false (the old file untouched) on failure.
bool replaceStoredSettings(const std::string& path, const kvjson::Json::object& members);

} // namespace kv::capture
