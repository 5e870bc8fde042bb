#pragma once

// marv::ApplicationSettings: the program's persistent settings (Qt's settings store under the
// organisation "Dalvix" and the application "Maravel", a .conf file in the XDG config folder),
// the flags copied from the command line and the parameter set that the options go into.

#include <marv/settings/settings_interface.h>

#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

namespace marv {

class ApplicationSettings : public SettingsInterface
{
    Q_OBJECT
    Q_PROPERTY(bool roadshow READ roadshow CONSTANT)
    Q_PROPERTY(bool noSensors READ noSensors CONSTANT)
    Q_PROPERTY(bool forcePrimesenseQVGA READ forcePrimesenseQVGA CONSTANT)

public:
    static constexpr const char* kOrganization = "Dalvix";
    static constexpr const char* kApplication = "Maravel";
    static constexpr int kDefaultVerbosity = 2; // information

    // The user's store.
    explicit ApplicationSettings(QObject* parent = nullptr);
    // The store in the settings file at `path` (tests, other profiles).
    explicit ApplicationSettings(const QString& path, QObject* parent = nullptr);
    ~ApplicationSettings() override;

    bool noSensors() const override { return m_noSensors; }
    void setNoSensors(bool noSensors) { m_noSensors = noSensors; }
    bool roadshow() const override { return m_roadshow; }
    void setRoadshow(bool roadshow) { m_roadshow = roadshow; }

    ntk::ParameterSet* parameterSet() const override { return m_parameters.get(); }

    bool forcePrimesenseQVGA() const override;
    int uplinkSessionConfig() const override;
    int uplinkColorGainMode() const override;
    QString uplinkListenAddress() const override;
    // "global/verbosity": the log level when the command line gives none, default 2.
    int verbosity() const;
    // "grabber/kelvora_downloads_site": the maker's site whose downloads page the sensor messages
    // point to, default "https://www.kelvora.com".
    QString kelvoraDownloadsSite() const;

    // Any value of the store ("group/key").
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    // The store's file.
    QString fileName() const;

public slots:
    void setUplinkSessionConfig(int index) override;
    void setUplinkColorGainMode(int index) override;

private:
    std::unique_ptr<QSettings> m_store;
    std::unique_ptr<ntk::ParameterSet> m_parameters;
    bool m_noSensors = false;
    bool m_roadshow = false;
};

} // namespace marv
