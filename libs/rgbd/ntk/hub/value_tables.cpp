/*
 * Reads and writes the five tables through two templates, one that looks up and one that stores,
 * each holding the mutex of its table for a single operation. Two calls are therefore not atomic
 * together: a value read, changed and stored again can overwrite one stored in between.
 */
#include "value_tables.h"

namespace ntk {
namespace hub {

namespace {

template <typename Table>
typename Table::mapped_type lookUp(std::mutex& mutex, const Table& table, const QString& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The copy is made before the lock is released, so nothing refers into the table afterwards.
    // QHash::value inserts nothing for a missing name.
    return table.value(name);
}

template <typename Table, typename Value>
void store(std::mutex& mutex, Table& table, const QString& name, const Value& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces the value already stored under the name.
    table.insert(name, value);
}

} // namespace

double ValueTables::real(const QString& name) const
{
    return lookUp(m_realsMutex, m_reals, name);
}

QString ValueTables::string(const QString& name) const
{
    return lookUp(m_stringsMutex, m_strings, name);
}

QStringList ValueTables::strings(const QString& name) const
{
    return lookUp(m_stringListsMutex, m_stringLists, name);
}

QImage ValueTables::image(const QString& name) const
{
    return lookUp(m_imagesMutex, m_images, name);
}

MeshConstPtr ValueTables::mesh(const QString& name) const
{
    return lookUp(m_meshesMutex, m_meshes, name);
}

void ValueTables::setReal(const QString& name, double value)
{
    store(m_realsMutex, m_reals, name, value);
}

void ValueTables::setString(const QString& name, const QString& value)
{
    store(m_stringsMutex, m_strings, name, value);
}

void ValueTables::setStrings(const QString& name, const QStringList& value)
{
    store(m_stringListsMutex, m_stringLists, name, value);
}

void ValueTables::setImage(const QString& name, const QImage& value)
{
    store(m_imagesMutex, m_images, name, value);
}

void ValueTables::setMesh(const QString& name, const MeshConstPtr& value)
{
    store(m_meshesMutex, m_meshes, name, value);
}

} // namespace hub
} // namespace ntk
