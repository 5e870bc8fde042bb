#pragma once

// An observer of the hub's named values. An outlet subscribes to names, is activated, and from
// then on receives on the hub's thread (the GUI thread) every new value of its names.

#include <ntk/hub/hub_updates.h>

#include <QImage>
#include <QString>
#include <QStringList>

namespace ntk {
namespace hub {

class Outlet
{
public:
    // Registers the outlet with the hub, inactive and without names.
    Outlet();
    // Deactivates and unregisters the outlet.
    virtual ~Outlet();

    Outlet(const Outlet&) = delete;
    Outlet& operator=(const Outlet&) = delete;

    // Changes the set of names. The hub counts observers of a name at activation, so change the
    // names while inactive (deactivate, change, activate) for the change to reach publishers.
    void subscribe(const QString& name);
    void unsubscribe(const QString& name);
    // Activate and deactivate on the hub's thread, which is the one delivering values.
    void activate();
    void deactivate();
    bool isActive() const;

    // Offered every command in turn; returns whether this outlet handled it.
    virtual bool runCommand(const QString& command);

    // Deliveries, on the hub's thread.
    virtual void onRealChanged(const QString& name, double value) = 0;
    virtual void onStringChanged(const QString& name, const QString& value) = 0;
    virtual void onStringsChanged(const QString& name, const QStringList& value) = 0;
    virtual void onImageChanged(const QString& name, const QImage& value) = 0;
    virtual void onMeshChanged(const QString& name, const MeshConstPtr& value) = 0;
};

// An outlet that only shows images (image items, the uplink controller).
class ImageOutlet : public Outlet
{
public:
    void onRealChanged(const QString&, double) override {}
    void onStringChanged(const QString&, const QString&) override {}
    void onStringsChanged(const QString&, const QStringList&) override {}
    void onMeshChanged(const QString&, const MeshConstPtr&) override {}
};

} // namespace hub
} // namespace ntk
