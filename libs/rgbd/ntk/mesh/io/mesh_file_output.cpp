#include "mesh_file_output.h"

#include <QFile>
#include <QString>

#include <locale>

namespace ntk {
namespace meshio {

std::string localPath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

bool openForWriting(std::ofstream& out, const QString& path)
{
    out.open(localPath(path), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return false;
    out.imbue(std::locale::classic());
    return true;
}

} // namespace meshio
} // namespace ntk
