/*
 * Turns hub callbacks into a list that tests can inspect. Each callback wraps its arguments in one
 * HubDelivery and appends it to `deliveries`, which `of` later filters by name. Nothing here locks
 * that list, so callbacks and readers must not overlap on different threads.
 */
#include "HubRecorder.h"

#include <QEventLoop>

namespace testsupport {

QCoreApplication* qtApplication()
{
    // QCoreApplication keeps references to argc and argv, so they are static and outlive this
    // call.
    static int argc = 1;
    static char name[] = "maravel_tests";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process, so an existing one is reused.
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    return QCoreApplication::instance();
}

void processHubEvents()
{
    qtApplication();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void RecordingOutlet::observe(const QStringList& names)
{
    for (const QString& name : names)
        subscribe(name);
    activate();
}

std::vector<HubDelivery> RecordingOutlet::of(const QString& name) const
{
    std::vector<HubDelivery> selected;
    for (const HubDelivery& delivery : deliveries) {
        if (delivery.name == name)
            selected.push_back(delivery);
    }
    return selected;
}

namespace {

HubDelivery delivery(HubDelivery::Kind kind, const QString& name)
{
    HubDelivery d;
    d.kind = kind;
    d.name = name;
    // The callback calls this helper directly, so the current thread here is the one making the
    // delivery.
    d.thread = QThread::currentThread();
    return d;
}

} // namespace

bool RecordingOutlet::runCommand(const QString& command)
{
    // Recorded before the check, so refused commands show up in `commandsSeen` too.
    commandsSeen.append(command);
    return acceptedCommands.contains(command);
}

void RecordingOutlet::onRealChanged(const QString& name, double value)
{
    HubDelivery d = delivery(HubDelivery::Real, name);
    d.real = value;
    deliveries.push_back(d);
}

void RecordingOutlet::onStringChanged(const QString& name, const QString& value)
{
    HubDelivery d = delivery(HubDelivery::String, name);
    d.string = value;
    deliveries.push_back(d);
}

void RecordingOutlet::onStringsChanged(const QString& name, const QStringList& value)
{
    HubDelivery d = delivery(HubDelivery::Strings, name);
    d.strings = value;
    deliveries.push_back(d);
}

void RecordingOutlet::onImageChanged(const QString& name, const QImage& value)
{
    HubDelivery d = delivery(HubDelivery::Image, name);
    d.image = value;
    deliveries.push_back(d);
}

void RecordingOutlet::onMeshChanged(const QString& name, const ntk::hub::MeshConstPtr& value)
{
    HubDelivery d = delivery(HubDelivery::Mesh, name);
    d.mesh = value;
    deliveries.push_back(d);
}

} // namespace testsupport
