#include "qml_stats.h"

#include <marv/reconstruct/stats.h>

#include <QMetaObject>

#include <mutex>

namespace marv {

// The observer posts through the link; the destructor cuts it first, so no call is posted to a
// destroyed object (calls already posted are discarded with it).
struct QmlStats::Link
{
    std::mutex mutex;
    QmlStats* target = nullptr;
};

QmlStats::QmlStats(QObject* parent) : QObject(parent), m_kinfuRate(Stats::instance()->kinfuRate())
{
    m_link = std::make_shared<Link>();
    m_link->target = this;
    std::shared_ptr<Link> link = m_link;
    m_observer = Stats::instance()->addKinfuRateObserver([link](float rate) {
        std::lock_guard<std::mutex> lock(link->mutex);
        if (link->target)
            QMetaObject::invokeMethod(link->target, "updateKinfuRate", Qt::QueuedConnection, Q_ARG(float, rate));
    });
}

QmlStats::~QmlStats()
{
    Stats::instance()->removeKinfuRateObserver(m_observer);
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->target = nullptr;
}

void QmlStats::updateKinfuRate(float kinfuRate)
{
    if (kinfuRate == m_kinfuRate)
        return;
    m_kinfuRate = kinfuRate;
    emit kinfuRateChanged(kinfuRate);
}

} // namespace marv
