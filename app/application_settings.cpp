/*
 * Keeps the user's options in one QSettings store and hands them out typed, each read passing its
 * own default so that a missing key needs no entry in the file. The two uplink choices are stored
 * by name and exchanged with callers by index, converted here in both directions. The no-sensors
 * and roadshow flags and the parameter set live beside the store, in memory, and no method here
 * writes them to it.
 */
#include "application_settings.h"

#include <marv/settings/uplink_setting_names.h>
#include <ntk/utils/parameter_set.h>

#include <QSettings>

namespace marv {

namespace {

const char* const kForcePrimesenseQvgaKey = "grabber/force_primesense_qvga";
const char* const kSessionConfigKey = "uplink/session_config";
const char* const kColorGainModeKey = "uplink/color_gain_mode";
const char* const kListenAddressKey = "uplink/listen_address";
const char* const kVerbosityKey = "global/verbosity";
const char* const kDownloadsSiteKey = "grabber/kelvora_downloads_site";
const char* const kDefaultSessionConfig = "sporadic-color";
const char* const kDefaultColorGainMode = "locked-on-record";

} // namespace

ApplicationSettings::ApplicationSettings(QObject* parent)
    : SettingsInterface(parent),
      m_store(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganization,
                                          kApplication)),
      m_parameters(std::make_unique<ntk::ParameterSet>())
{
}

ApplicationSettings::ApplicationSettings(const QString& path, QObject* parent)
    : SettingsInterface(parent),
      m_store(std::make_unique<QSettings>(path, QSettings::IniFormat)),
      m_parameters(std::make_unique<ntk::ParameterSet>())
{
}

// Defined here because the header only forward-declares QSettings: destroying the unique_ptr
// members needs the complete types.
ApplicationSettings::~ApplicationSettings() = default;

bool ApplicationSettings::forcePrimesenseQVGA() const
{
    return m_store->value(kForcePrimesenseQvgaKey, true).toBool();
}

int ApplicationSettings::uplinkSessionConfig() const
{
    return uplinkSessionConfigFromName(m_store->value(kSessionConfigKey, kDefaultSessionConfig).toString());
}

int ApplicationSettings::uplinkColorGainMode() const
{
    return uplinkColorGainModeFromName(m_store->value(kColorGainModeKey, kDefaultColorGainMode).toString());
}

QString ApplicationSettings::kelvoraDownloadsSite() const
{
    return m_store->value(kDownloadsSiteKey, QStringLiteral("https://www.kelvora.com")).toString();
}

QString ApplicationSettings::uplinkListenAddress() const
{
    return m_store->value(kListenAddressKey, QString()).toString();
}

int ApplicationSettings::verbosity() const
{
    // Text that is no number, such as "high", leaves ok false and gives the default 2. A number
    // passes through without a range check, so 7 comes back as 7.
    bool ok = false;
    const int level = m_store->value(kVerbosityKey, kDefaultVerbosity).toInt(&ok);
    return ok ? level : kDefaultVerbosity;
}

QVariant ApplicationSettings::value(const QString& key, const QVariant& defaultValue) const
{
    return m_store->value(key, defaultValue);
}

QString ApplicationSettings::fileName() const
{
    return m_store->fileName();
}

void ApplicationSettings::setUplinkSessionConfig(int index)
{
    m_store->setValue(kSessionConfigKey, uplinkSessionConfigName(index));
    // The signal carries the value read back through the getter, so listeners get the index that
    // the stored name stands for. It is emitted even when the index is the one already stored.
    emit uplinkSessionConfigChanged(uplinkSessionConfig());
}

void ApplicationSettings::setUplinkColorGainMode(int index)
{
    m_store->setValue(kColorGainModeKey, uplinkColorGainModeName(index));
    emit uplinkColorGainModeChanged(uplinkColorGainMode());
}

} // namespace marv
