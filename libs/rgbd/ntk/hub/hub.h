#pragma once

// The hub: the process-wide board of named values (numbers, texts, lists of texts, images,
// meshes) and commands. Any thread publishes; the hub's thread (the GUI thread) stores the latest
// value of each name and hands it to the outlets that subscribed to the name.
//
// A value of a name that no active outlet observes is dropped at the publisher at the cost of one
// lookup. Pending updates are queued per name: a newer value of a name takes the place of the one
// still waiting, so a burst between two turns of the GUI event loop arrives as its last value.
// Appended lines and commands are never replaced.

#include <ntk/hub/hub_updates.h>

#include <QObject>

#include <memory>

namespace ntk {
namespace hub {

class Outlet;
class ValueTables;

class Hub : public QObject
{
    Q_OBJECT

public:
    using Update = hub::Update;
    using SetRealUpdate = hub::SetRealUpdate;
    using SetStringUpdate = hub::SetStringUpdate;
    using StringsUpdate = hub::StringsUpdate;
    using SetStringsUpdate = hub::SetStringsUpdate;
    using AppendStringsUpdate = hub::AppendStringsUpdate;
    using ImageUpdate = hub::ImageUpdate;
    using SetMatrixImageUpdate = hub::SetMatrixImageUpdate;
    using MeshUpdate = hub::MeshUpdate;
    using SetMeshUpdate = hub::SetMeshUpdate;
    using Command = hub::Command;

    // The process-wide hub, created by the first call and never destroyed. It belongs to the
    // application's main thread when a QCoreApplication exists at that call, otherwise to the
    // calling thread; either way, once an application exists its outlets are called on the
    // application's thread, even if the calling thread has ended since.
    static Hub* instance();

    // Publishing, from any thread.
    void setReal(const QString& name, double value);
    void resetReal(const QString& name);
    void setString(const QString& name, const QString& value);
    void resetString(const QString& name);
    void setStrings(const QString& name, const QStringList& value);
    void appendString(const QString& name, const QString& line);
    void resetStrings(const QString& name);
    // The matrix is converted on the hub's thread (see SetMatrixImageUpdate).
    void setImage(const QString& name, const cv::Mat& matrix);
    // The mesh is copied at once.
    void setMesh(const QString& name, const Mesh& mesh);
    // Offered to the active outlets in activation order until one takes it.
    void sendCommand(const QString& text);

    // Stored values, readable from any thread (defaults when absent).
    QImage image(const QString& name) const;
    QString string(const QString& name) const;
    QStringList strings(const QString& name) const;
    MeshConstPtr mesh(const QString& name) const;

    // Number of active outlets subscribed to `name` (as counted at their activation).
    int subscriptionCount(const QString& name) const;

    // Outlet management; the outlet's methods of the same meaning call these.
    void registerOutlet(Outlet* outlet);
    void unregisterOutlet(Outlet* outlet);
    void subscribe(Outlet* outlet, const QString& name);
    void unsubscribe(Outlet* outlet, const QString& name);
    void activate(Outlet* outlet);
    void deactivate(Outlet* outlet);
    bool isActive(const Outlet* outlet) const;

protected:
    void customEvent(QEvent* event) override;

private:
    Hub();
    ~Hub() override;

    bool isObserved(const QString& name) const;
    // Queues an update, in place of a waiting replaceable update of the same name when both are
    // replaceable; posts one Qt event to the hub's thread when none is on its way.
    void queueUpdate(const Ptr<Update>& update);
    void queueCommand(const Ptr<Command>& command);
    // Where the event that delivers the waiting updates goes: the hub, or a receiver on the
    // application's thread when the hub belongs to another thread.
    QObject* deliveryTarget();
    // Under the queue lock: the delivery event to post to `target`, or null when one is already
    // on its way there.
    QEvent* noteDelivery(QObject* target);
    void handleUpdate(Update& update);
    void handleCommand(const Command& command);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace hub
} // namespace ntk
