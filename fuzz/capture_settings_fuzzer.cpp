// The capture session's settings file over arbitrary bytes: the stored object read leniently,
// then written back in its one-line form.

#include "fuzz_common.h"

#include "base/settings/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString folder = fuzz::freshFolder();
    const std::string path = fuzz::writeInput(folder, "settings.json", data, size).toStdString();
    const kvjson::Json::object members = kv::capture::readStoredSettings(path);
    kv::capture::writeStoredSettings((folder + "/written.json").toStdString(), members);
    return 0;
}
