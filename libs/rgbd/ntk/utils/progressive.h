#pragma once

// Progress reporting of long operations (the reconstructors): a report becomes the Qt signal
// progressChanged, emitted on the reporting thread, which the owner connects to whatever shows
// progress (usually ntk::hub::setStatusAndProgress).

#include <QObject>
#include <QString>

namespace ntk {

class ProgressiveImpl : public QObject
{
    Q_OBJECT

public:
    ~ProgressiveImpl() override;

signals:
    // `value` runs from 0 to 1.
    void progressChanged(const QString& step, float value, const QString& message);
};

class Progressive
{
public:
    virtual ~Progressive();

    // `step` and `message` may be null (giving null strings).
    virtual void reportProgress(const char* step, float value, const char* message);

    ProgressiveImpl* progressiveImpl() { return &m_progressive; }

private:
    ProgressiveImpl m_progressive;
};

} // namespace ntk
