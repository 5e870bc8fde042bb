#include "hub.h"

#include "outlet.h"
#include "value_tables.h"

#include <ntk/utils/debug.h>

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace ntk {
namespace hub {

namespace {

// The Qt event that tells the hub's thread that updates are waiting.
QEvent::Type deliveryEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Posted to the hub for each batch of waiting updates. An application that ends deletes the
// events still posted to it: a delivery event deleted unseen clears the note that one is on its
// way (else the hub would never post again, and nothing would be delivered under a later
// application) and drops the updates that waited for it, which were meant for that application.
// Only the event the note is about does so: one posted earlier to a thread that no longer runs
// an event loop is passed by, and deleting it later leaves the newer one alone.
class DeliveryEvent : public QEvent
{
public:
    DeliveryEvent(std::mutex& queueMutex, const std::uint64_t& postedSerial, bool& posted,
                  std::vector<Ptr<EventData>>& pending, QHash<QString, std::size_t>& pendingByName,
                  std::uint64_t serial)
        : QEvent(deliveryEventType()),
          m_queueMutex(queueMutex),
          m_postedSerial(postedSerial),
          m_posted(posted),
          m_pending(pending),
          m_pendingByName(pendingByName),
          m_serial(serial)
    {
    }
    ~DeliveryEvent() override
    {
        if (m_delivered)
            return;
        std::vector<Ptr<EventData>> dropped;
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_postedSerial != m_serial || !m_posted)
            return;
        dropped.swap(m_pending);
        m_pendingByName.clear();
        m_posted = false;
    }
    void markDelivered() { m_delivered = true; }

private:
    std::mutex& m_queueMutex;
    const std::uint64_t& m_postedSerial;
    bool& m_posted;
    std::vector<Ptr<EventData>>& m_pending;
    QHash<QString, std::size_t>& m_pendingByName;
    const std::uint64_t m_serial;
    bool m_delivered = false;
};

// Receives the delivery events on the application's thread for a hub that was made, before any
// application existed, on another thread (a worker that may have ended since): Qt only lets an
// object be moved by its own thread, so the hub cannot follow the application itself.
class DeliveryReceiver : public QObject
{
public:
    explicit DeliveryReceiver(std::function<void(QEvent*)> deliver) : m_deliver(std::move(deliver)) {}

protected:
    void customEvent(QEvent* event) override { m_deliver(event); }

private:
    std::function<void(QEvent*)> m_deliver;
};

struct OutletRecord
{
    bool active = false;
    QSet<QString> names;
    // The names counted at activation, uncounted at deactivation even if `names` changed since.
    QSet<QString> countedNames;
};

} // namespace

struct Hub::Impl
{
    ValueTables values;

    // Outlets, in front of the subscription counts (always taken in this order).
    mutable std::mutex outletsMutex;
    QHash<const Outlet*, OutletRecord> outlets;
    std::vector<Outlet*> activeOrder; // active outlets in activation order

    mutable std::mutex subscriptionsMutex;
    QHash<QString, int> subscriptionCounts; // active outlets per name

    // Updates and commands waiting for the hub's thread, oldest first. pendingByName gives the
    // position of the replaceable update of a name that a newer one of that name may replace.
    std::mutex queueMutex;
    std::vector<Ptr<EventData>> pending;
    QHash<QString, std::size_t> pendingByName;
    bool posted = false; // a delivery event is on its way
    QObject* postedTo = nullptr; // where it went
    std::uint64_t postedSerial = 0; // its number

    // The application-thread receiver, for a hub that lives on another thread (see
    // DeliveryReceiver); made when first needed, kept to the end like the hub.
    std::mutex receiverMutex;
    QObject* receiver = nullptr;

    // Whether `outlet` is still active (it may have been deactivated by an earlier delivery).
    bool stillActive(const Outlet* outlet) const
    {
        std::lock_guard<std::mutex> lock(outletsMutex);
        const auto found = outlets.constFind(outlet);
        return found != outlets.constEnd() && found->active;
    }
};

Hub* Hub::instance()
{
    static Hub* const hub = new Hub();
    return hub;
}

Hub::Hub() : m_impl(std::make_unique<Impl>())
{
    if (QCoreApplication* application = QCoreApplication::instance())
        moveToThread(application->thread());
}

Hub::~Hub() = default;

bool Hub::isObserved(const QString& name) const
{
    std::lock_guard<std::mutex> lock(m_impl->subscriptionsMutex);
    return m_impl->subscriptionCounts.value(name, 0) > 0;
}

int Hub::subscriptionCount(const QString& name) const
{
    std::lock_guard<std::mutex> lock(m_impl->subscriptionsMutex);
    return m_impl->subscriptionCounts.value(name, 0);
}

void Hub::setReal(const QString& name, double value)
{
    if (isObserved(name))
        queueUpdate(Ptr<Update>(new SetRealUpdate(name, value)));
}

void Hub::resetReal(const QString& name)
{
    setReal(name, 0);
}

void Hub::setString(const QString& name, const QString& value)
{
    if (isObserved(name))
        queueUpdate(Ptr<Update>(new SetStringUpdate(name, value)));
}

void Hub::resetString(const QString& name)
{
    setString(name, QString());
}

void Hub::setStrings(const QString& name, const QStringList& value)
{
    if (isObserved(name))
        queueUpdate(Ptr<Update>(new SetStringsUpdate(name, value)));
}

void Hub::appendString(const QString& name, const QString& line)
{
    if (isObserved(name))
        queueUpdate(Ptr<Update>(new AppendStringsUpdate(name, line)));
}

void Hub::resetStrings(const QString& name)
{
    setStrings(name, QStringList());
}

void Hub::setImage(const QString& name, const cv::Mat& matrix)
{
    if (isObserved(name))
        queueUpdate(Ptr<Update>(new SetMatrixImageUpdate(name, matrix)));
}

void Hub::setMesh(const QString& name, const Mesh& mesh)
{
    if (isObserved(name))
        queueUpdate(Ptr<Update>(new SetMeshUpdate(name, mesh)));
}

void Hub::sendCommand(const QString& text)
{
    queueCommand(Ptr<Command>(new Command(text)));
}

QImage Hub::image(const QString& name) const
{
    return m_impl->values.image(name);
}

QString Hub::string(const QString& name) const
{
    return m_impl->values.string(name);
}

QStringList Hub::strings(const QString& name) const
{
    return m_impl->values.strings(name);
}

MeshConstPtr Hub::mesh(const QString& name) const
{
    return m_impl->values.mesh(name);
}

void Hub::queueUpdate(const Ptr<Update>& update)
{
    Ptr<EventData> replaced; // released after the lock
    QObject* const target = deliveryTarget();
    QEvent* post = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_impl->queueMutex);
        std::vector<Ptr<EventData>>& pending = m_impl->pending;
        if (update->isReplaceable()) {
            const auto found = m_impl->pendingByName.constFind(update->name());
            if (found != m_impl->pendingByName.constEnd()) {
                replaced = pending[*found];
                pending[*found] = update;
            } else {
                m_impl->pendingByName.insert(update->name(), pending.size());
                pending.push_back(update);
            }
        } else {
            // A later value of this name must come after this update, not take an earlier place.
            m_impl->pendingByName.remove(update->name());
            pending.push_back(update);
        }
        post = noteDelivery(target);
    }
    if (post)
        QCoreApplication::postEvent(target, post, Qt::LowEventPriority);
}

void Hub::queueCommand(const Ptr<Command>& command)
{
    QObject* const target = deliveryTarget();
    QEvent* post = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_impl->queueMutex);
        m_impl->pending.push_back(command);
        post = noteDelivery(target);
    }
    if (post)
        QCoreApplication::postEvent(target, post, Qt::LowEventPriority);
}

QObject* Hub::deliveryTarget()
{
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application || thread() == application->thread())
        return this;
    std::lock_guard<std::mutex> lock(m_impl->receiverMutex);
    if (!m_impl->receiver || m_impl->receiver->thread() != application->thread()) {
        // Made on this thread, then handed to the application's (the one move Qt allows).
        QObject* receiver = new DeliveryReceiver([this](QEvent* event) { customEvent(event); });
        receiver->moveToThread(application->thread());
        m_impl->receiver = receiver;
    }
    return m_impl->receiver;
}

QEvent* Hub::noteDelivery(QObject* target)
{
    // One event on its way is enough, unless it went where no event loop will see it now.
    if (m_impl->posted && m_impl->postedTo == target)
        return nullptr;
    m_impl->posted = true;
    m_impl->postedTo = target;
    return new DeliveryEvent(m_impl->queueMutex, m_impl->postedSerial, m_impl->posted, m_impl->pending,
                             m_impl->pendingByName, ++m_impl->postedSerial);
}

void Hub::customEvent(QEvent* event)
{
    if (event->type() != deliveryEventType()) {
        QObject::customEvent(event);
        return;
    }
    event->accept();
    static_cast<DeliveryEvent*>(event)->markDelivered();
    std::vector<Ptr<EventData>> batch;
    {
        std::lock_guard<std::mutex> lock(m_impl->queueMutex);
        batch.swap(m_impl->pending);
        m_impl->pendingByName.clear();
        // What arrives from now on posts a new event.
        m_impl->posted = false;
    }
    for (const Ptr<EventData>& payload : batch) {
        if (Update* update = dynamic_cast<Update*>(payload.get()))
            handleUpdate(*update);
        else if (const Command* command = dynamic_cast<const Command*>(payload.get()))
            handleCommand(*command);
    }
}

void Hub::handleUpdate(Update& update)
{
    update.updateHub(m_impl->values);
    std::vector<Outlet*> receivers;
    {
        std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
        for (Outlet* outlet : m_impl->activeOrder) {
            if (m_impl->outlets.value(outlet).names.contains(update.name()))
                receivers.push_back(outlet);
        }
    }
    // Outlets are called without a lock held, so that they may activate or deactivate outlets.
    for (Outlet* outlet : receivers) {
        if (m_impl->stillActive(outlet))
            update.updateOutlet(*outlet);
    }
}

void Hub::handleCommand(const Command& command)
{
    std::vector<Outlet*> receivers;
    {
        std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
        receivers = m_impl->activeOrder;
    }
    for (Outlet* outlet : receivers) {
        if (m_impl->stillActive(outlet) && outlet->runCommand(command.text()))
            break;
    }
    ntk_log_info("Uplink command handled: %s", command.text().toUtf8().constData());
}

void Hub::registerOutlet(Outlet* outlet)
{
    std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
    m_impl->outlets.insert(outlet, OutletRecord());
}

void Hub::unregisterOutlet(Outlet* outlet)
{
    deactivate(outlet);
    std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
    m_impl->outlets.remove(outlet);
}

void Hub::subscribe(Outlet* outlet, const QString& name)
{
    std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
    const auto found = m_impl->outlets.find(outlet);
    if (found != m_impl->outlets.end())
        found->names.insert(name);
}

void Hub::unsubscribe(Outlet* outlet, const QString& name)
{
    std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
    const auto found = m_impl->outlets.find(outlet);
    if (found != m_impl->outlets.end())
        found->names.remove(name);
}

void Hub::activate(Outlet* outlet)
{
    std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
    const auto found = m_impl->outlets.find(outlet);
    if (found == m_impl->outlets.end() || found->active)
        return;
    {
        std::lock_guard<std::mutex> countsLock(m_impl->subscriptionsMutex);
        for (const QString& name : found->names)
            ++m_impl->subscriptionCounts[name];
    }
    found->countedNames = found->names;
    found->active = true;
    m_impl->activeOrder.push_back(outlet);
}

void Hub::deactivate(Outlet* outlet)
{
    std::lock_guard<std::mutex> lock(m_impl->outletsMutex);
    const auto found = m_impl->outlets.find(outlet);
    if (found == m_impl->outlets.end() || !found->active)
        return;
    {
        std::lock_guard<std::mutex> countsLock(m_impl->subscriptionsMutex);
        for (const QString& name : found->countedNames)
            --m_impl->subscriptionCounts[name];
    }
    found->countedNames.clear();
    found->active = false;
    std::vector<Outlet*>& order = m_impl->activeOrder;
    order.erase(std::remove(order.begin(), order.end(), outlet), order.end());
}

bool Hub::isActive(const Outlet* outlet) const
{
    return m_impl->stillActive(outlet);
}

} // namespace hub
} // namespace ntk
