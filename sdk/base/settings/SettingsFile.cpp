/*
 * Finds, reads and writes the settings file, and turns JSON values into one line of text. Both
 * writers get their text from oneLineJson, whose recursive append adds to a single string passed
 * down by reference. readStoredSettings logs a parse error and carries on with no members, while
 * parseStoredSettings hands the error to its caller. writeStoredSettings overwrites in place;
 * replaceStoredSettings renames a finished temporary file over the old one.
 */
#include "base/settings/SettingsFile.h"

#include "base/Log.h"
#include "base/Paths.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace kv::capture {

namespace {

constexpr const char* kTag = "CaptureSession";

// Appends the text as a quoted JSON string. The loop variable is unsigned so that bytes from 0x80
// up, as in UTF-8 sequences, pass through unchanged; as negative signed chars they would fall into
// the escape branch.
void appendString(const std::string& text, std::string& out)
{
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

void append(const kvjson::Json& value, std::string& out)
{
    using Type = kvjson::Json::Type;
    switch (value.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += value.boolValue() ? "true" : "false"; break;
    case Type::Number: {
        const double number = value.numberValue();
        // Seventeen significant digits bring a double back exactly, and the longest such text,
        // like -1.7976931348623157e+308, has 24 characters, so 32 are enough. JSON has no notation
        // for NaN or infinity, hence null.
        char text[32];
        if (value.isInteger())
            std::snprintf(text, sizeof(text), "%d", value.intValue());
        else if (std::isfinite(number))
            std::snprintf(text, sizeof(text), "%.17g", number);
        else
            std::snprintf(text, sizeof(text), "null");
        out += text;
        break;
    }
    case Type::String: appendString(value.stringValue(), out); break;
    case Type::Array: {
        out += '[';
        bool first = true;
        for (const kvjson::Json& item : value.arrayItems()) {
            if (!first)
                out += ", ";
            first = false;
            append(item, out);
        }
        out += ']';
        break;
    }
    case Type::Object: {
        out += '{';
        bool first = true;
        for (const auto& member : value.objectItems()) {
            if (!first)
                out += ", ";
            first = false;
            appendString(member.first, out);
            out += ": ";
            append(member.second, out);
        }
        out += '}';
        break;
    }
    }
}

} // namespace

std::string settingsFilePath()
{
    try {
        return bv::resolveSmartPath(std::string("[AppDocuments]/") + kSettingsFileName);
    } catch (const std::exception& e) {
        // A failed expansion becomes an empty path, which both writing functions turn away before
        // they touch a file.
        bv::logMessage(bv::kLogError, kTag, "%s", e.what());
        return std::string();
    }
}

kvjson::Json::object readStoredSettings(const std::string& path)
{
    std::string error;
    const kvjson::Json parsed = kvjson::Json::parse(bv::readWholeFile(path), error);
    if (!error.empty()) {
        bv::logMessage(bv::kLogWarning, kTag, "Error parsing json settings file: %s, msg: %s",
                       path.c_str(), error.c_str());
        return {};
    }
    return parsed.isObject() ? parsed.objectItems() : kvjson::Json::object();
}

std::string oneLineJson(const kvjson::Json& value)
{
    std::string out;
    append(value, out);
    return out;
}

void writeStoredSettings(const std::string& path, const kvjson::Json::object& members)
{
    if (path.empty())
        return;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file << oneLineJson(kvjson::Json(members));
}

bool parseStoredSettings(const std::string& path, kvjson::Json::object& members, std::string& error)
{
    // Cleared first because an empty error is what marks a successful parse below; members
    // therefore stays empty on each failing return.
    members.clear();
    error.clear();
    if (!bv::fileIsReadable(path))
        return true;
    const kvjson::Json parsed = kvjson::Json::parse(bv::readWholeFile(path), error);
    if (!error.empty())
        return false;
    if (!parsed.isObject()) {
        error = "the settings are not a JSON object";
        return false;
    }
    members = parsed.objectItems();
    return true;
}

bool replaceStoredSettings(const std::string& path, const kvjson::Json::object& members)
{
    if (path.empty())
        return false;
    // The temporary file is in the same folder because rename works only within one file system.
    // The process id keeps two processes from writing to the same temporary file.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            return false;
        file << oneLineJson(kvjson::Json(members));
        // Flushing now makes a write error, such as a full disk, show in the stream state before
        // the rename. The end of the block closes the file.
        file.flush();
        if (!file) {
            file.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace kv::capture
