#pragma once

// marv::QmlStats: the process-wide statistics (marv::Stats) as a QML object. The reconstruction
// reports its frame rate on its own thread; the value reaches the property kinfuRate on the thread
// of this object (the GUI thread) through a queued call.

#include <QObject>

#include <memory>

namespace marv {

class QmlStats : public QObject
{
    Q_OBJECT
    Q_PROPERTY(float kinfuRate READ kinfuRate NOTIFY kinfuRateChanged)

public:
    explicit QmlStats(QObject* parent = nullptr);
    ~QmlStats() override;

    float kinfuRate() const { return m_kinfuRate; }

signals:
    void kinfuRateChanged(float kinfuRate);

private slots:
    void updateKinfuRate(float kinfuRate);

private:
    struct Link;

    float m_kinfuRate = 0.0f;
    int m_observer = -1;
    std::shared_ptr<Link> m_link; // shared with the observer, cut in the destructor
};

} // namespace marv
