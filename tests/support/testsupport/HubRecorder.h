#pragma once

// Observing the hub in tests: a Qt application for its events, and an outlet that records every
// delivery with the thread it ran on.

#include <ntk/hub/outlet.h>

#include <QCoreApplication>
#include <QThread>

#include <vector>

namespace testsupport {

// The test program's QCoreApplication, created on first use on the calling thread (the main
// thread of the test) and kept until the program ends.
QCoreApplication* qtApplication();

// Runs the Qt event loop of the calling thread until no event is left.
void processHubEvents();

struct HubDelivery
{
    enum Kind { Real, String, Strings, Image, Mesh } kind = Real;
    QString name;
    double real = 0;
    QString string;
    QStringList strings;
    QImage image;
    ntk::hub::MeshConstPtr mesh;
    QThread* thread = nullptr; // the thread the delivery ran on
};

// Records deliveries of the names it subscribes to; takes the commands listed in `acceptedCommands`.
class RecordingOutlet : public ntk::hub::Outlet
{
public:
    std::vector<HubDelivery> deliveries;
    QStringList commandsSeen;
    QStringList acceptedCommands;

    // Subscribes to `names` and activates.
    void observe(const QStringList& names);
    // Deliveries of one name, in order.
    std::vector<HubDelivery> of(const QString& name) const;

    bool runCommand(const QString& command) override;
    void onRealChanged(const QString& name, double value) override;
    void onStringChanged(const QString& name, const QString& value) override;
    void onStringsChanged(const QString& name, const QStringList& value) override;
    void onImageChanged(const QString& name, const QImage& value) override;
    void onMeshChanged(const QString& name, const ntk::hub::MeshConstPtr& value) override;
};

} // namespace testsupport
