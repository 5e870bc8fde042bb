#pragma once

// A stand-in for the application's QML module "marv" 0.1 that some framework components import:
// HubImage is a pad ImageItem with a `target`. Also a controller that records the calls the
// scan controls make, and a scene item that counts camera resets.

#include <pad/image_item.h>

#include <QQuickItem>
#include <QStringList>

class TestHubImage : public pad::ImageItem
{
    Q_OBJECT
    Q_PROPERTY(QString target READ target WRITE setTarget NOTIFY targetChanged)

public:
    using pad::ImageItem::ImageItem;
    QString target() const { return m_target; }
    void setTarget(const QString& target)
    {
        if (target == m_target)
            return;
        m_target = target;
        emit targetChanged(target);
    }

signals:
    void targetChanged(QString target);

private:
    QString m_target;
};

class RecordingController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList calls READ calls)

public:
    QStringList calls() const { return m_calls; }

public slots:
    void moveReconstructionBoundingBox(double dx, double dy, double dz)
    {
        m_calls << QString("move %1 %2 %3").arg(dx).arg(dy).arg(dz);
    }
    void scaleReconstructionBoundingBox(float scale) { m_calls << QString("scale %1").arg(double(scale)); }
    void clear() { m_calls.clear(); }

private:
    QStringList m_calls;
};

class TestSceneItem : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(int resets READ resets)

public:
    int resets() const { return m_resets; }
    Q_INVOKABLE void resetCamera() { ++m_resets; }

private:
    int m_resets = 0;
};

// Registers "marv" 0.1 (HubImage, TestScene) once.
void registerTestMarvModule();
