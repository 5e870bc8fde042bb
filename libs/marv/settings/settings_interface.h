#pragma once

// marv::SettingsInterface: the program's persistent settings as the sensor and uplink controllers
// see them. The application's marv::ApplicationSettings implements it over Qt's settings store;
// tests give the controllers a double. GUI thread, except parameterSet(), which any thread may use
// (the set has its own lock).

#include <QObject>
#include <QString>

namespace ntk {
class ParameterSet;
}

namespace marv {

class SettingsInterface : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int uplinkSessionConfig READ uplinkSessionConfig WRITE setUplinkSessionConfig NOTIFY uplinkSessionConfigChanged)
    Q_PROPERTY(int uplinkColorGainMode READ uplinkColorGainMode WRITE setUplinkColorGainMode NOTIFY uplinkColorGainModeChanged)

public:
    using QObject::QObject;
    ~SettingsInterface() override;

    // "--no-sensors" was given: no sensor detection runs.
    virtual bool noSensors() const = 0;
    // "--roadshow" was given (roadshow mode).
    virtual bool roadshow() const = 0;

    // The options copied at start-up ("remote", "synchronous", "high_resolution",
    // "calibration_dir", "directory", "bvr_file", "no_openni2", ...) and what the controllers add
    // for the grabbers. Never null; owned by the settings.
    virtual ntk::ParameterSet* parameterSet() const = 0;

    // "grabber/force_primesense_qvga", default true.
    virtual bool forcePrimesenseQVGA() const = 0;
    // "uplink/session_config" as its index (uplinkSessionConfigFromName), -1 for an unknown name.
    virtual int uplinkSessionConfig() const = 0;
    // "uplink/color_gain_mode" as its index (uplinkColorGainModeFromName), -1 for an unknown name.
    virtual int uplinkColorGainMode() const = 0;
    // "uplink/listen_address": the address the uplink server listens on; empty for every
    // interface.
    virtual QString uplinkListenAddress() const = 0;

public slots:
    // Store the setting's name (an index without a name stores an empty text) and emit the
    // change signal with the index read back.
    virtual void setUplinkSessionConfig(int index) = 0;
    virtual void setUplinkColorGainMode(int index) = 0;

signals:
    void uplinkSessionConfigChanged(int config);
    void uplinkColorGainModeChanged(int mode);
};

} // namespace marv
