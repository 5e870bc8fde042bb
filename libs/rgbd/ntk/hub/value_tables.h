#pragma once

// The hub's latest value of every name, one table per kind, each behind its own mutex so that
// images can be read from any thread while the hub's thread stores new ones.

#include <ntk/hub/hub_updates.h>

#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>

#include <mutex>

namespace ntk {
namespace hub {

class ValueTables
{
public:
    // Missing names give 0, an empty text or list, a null image or a null mesh.
    double real(const QString& name) const;
    QString string(const QString& name) const;
    QStringList strings(const QString& name) const;
    QImage image(const QString& name) const;
    MeshConstPtr mesh(const QString& name) const;

    void setReal(const QString& name, double value);
    void setString(const QString& name, const QString& value);
    void setStrings(const QString& name, const QStringList& value);
    void setImage(const QString& name, const QImage& value);
    void setMesh(const QString& name, const MeshConstPtr& value);

private:
    mutable std::mutex m_realsMutex;
    QHash<QString, double> m_reals;
    mutable std::mutex m_stringsMutex;
    QHash<QString, QString> m_strings;
    mutable std::mutex m_stringListsMutex;
    QHash<QString, QStringList> m_stringLists;
    mutable std::mutex m_imagesMutex;
    QHash<QString, QImage> m_images;
    mutable std::mutex m_meshesMutex;
    QHash<QString, MeshConstPtr> m_meshes;
};

} // namespace hub
} // namespace ntk
