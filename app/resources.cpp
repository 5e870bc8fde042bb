/*
 * Lists the files compiled into the Qt resource tree and wraps each folder's list in a bundle
 * shared by the whole process. A bundle is built on the first call of its function, and every
 * Resources object attaches its forwarders to those shared bundles. The list methods append their
 * own roots before calling the base class, so the program's roots are appended ahead of the
 * application's.
 */
#include "resources.h"

#include <QDirIterator>

#include <algorithm>

static void initMaravelResources()
{
    // The macro declares a function at the place of use, so it has to stay outside any namespace;
    // inside marv it would refer to a symbol that does not exist.
    Q_INIT_RESOURCE(maravel);
}

namespace marv {

void initResources()
{
    initMaravelResources();
}

QStringList Resources::resourceTreeFiles(const QString& folder)
{
    // A bundle may be asked for before initResources() has run, and an unregistered tree would
    // list as empty.
    initMaravelResources();
    QStringList files;
    QDirIterator it(":/" + folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next().mid(2); // without ":/"
    // The iterator promises no order, so sorting keeps the list the same from run to run.
    files.sort();
    return files;
}

pad::ResourceBundle& Resources::marvGfx()
{
    static pad::ResourceBundle bundle("MARV: GFX: Changed: ", MARAVEL_APP_SOURCE_DIR, resourceTreeFiles("gfx/marv"));
    return bundle;
}

pad::ResourceBundle& Resources::marvQml()
{
    static pad::ResourceBundle bundle("MARV: QML: Changed: ", MARAVEL_APP_SOURCE_DIR, resourceTreeFiles("qml/marv"));
    return bundle;
}

Resources::Resources(QObject* parent)
    : pad::Resources(parent), m_marvGfx(marvGfx(), *this), m_marvQml(marvQml(), *this)
{
}

Resources::~Resources() = default;

QStringList& Resources::gfxResourceFiles(QStringList& list)
{
    list << marvGfx().roots();
    return pad::Resources::gfxResourceFiles(list);
}

QStringList& Resources::qmlResourceFiles(QStringList& list)
{
    list << marvQml().roots();
    return pad::Resources::qmlResourceFiles(list);
}

} // namespace marv

namespace maravel {

pad::ResourceBundle& Resources::maravelGfx()
{
    static pad::ResourceBundle bundle("MARAVEL: GFX: Changed: ", MARAVEL_APP_SOURCE_DIR,
                                      marv::Resources::resourceTreeFiles("gfx/maravel"));
    return bundle;
}

pad::ResourceBundle& Resources::maravelQml()
{
    // The program's own documents: those outside the folders of the other bundles.
    static pad::ResourceBundle bundle("MARAVEL: QML: Changed: ", MARAVEL_APP_SOURCE_DIR, [] {
        QStringList files = marv::Resources::resourceTreeFiles("qml");
        // "qml/maravel.qml" has one slash and stays; "qml/marv/Page.qml" has two and goes.
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const QString& file) { return file.count('/') != 1; }),
                    files.end());
        return files;
    }());
    return bundle;
}

Resources::Resources(QObject* parent)
    : marv::Resources(parent), m_maravelGfx(maravelGfx(), *this), m_maravelQml(maravelQml(), *this)
{
}

Resources::~Resources() = default;

QStringList& Resources::gfxResourceFiles(QStringList& list)
{
    list << maravelGfx().roots();
    return marv::Resources::gfxResourceFiles(list);
}

QStringList& Resources::qmlResourceFiles(QStringList& list)
{
    list << maravelQml().roots();
    return marv::Resources::qmlResourceFiles(list);
}

} // namespace maravel
