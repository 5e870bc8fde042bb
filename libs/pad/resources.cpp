/*
 * Reports edits to the framework's source files while the program runs. Each shared bundle pairs a
 * list of resource files with root folders on disk and keeps a list of listeners. The first
 * listener starts the file watching, if live reload is enabled, and the last one to leave stops
 * it. A change passes through the quiet-period filter to the listeners, and Resources::report()
 * prints a line and emits a signal.
 */
#include "resources.h"

#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace pad {

namespace {

// Within this many milliseconds of its last report a file's changes are one change.
constexpr qint64 kQuietPeriodMs = 2999;

// The files of one folder of the resource tree, relative to the tree's root, in name order
// (the order the collection declares them), without the QML module file.
QStringList resourceFiles(const QString& folder)
{
    QStringList files;
    QDirIterator it(":/" + folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Cuts the leading ":/": ":/js/a.js" becomes "js/a.js", which can be appended to a root
        // folder on disk.
        const QString path = it.next().mid(2);
        if (QFileInfo(path).fileName() != QLatin1String("qmldir"))
            files << path;
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

ResourceBundle::Listener::Listener(ResourceBundle& bundle) : m_bundle(bundle)
{
    m_bundle.addListener(this);
}

ResourceBundle::Listener::~Listener()
{
    m_bundle.removeListener(this);
}

ResourceBundle::ResourceBundle(const QString& prefix, const QString& root, const QStringList& files)
    : m_prefix(prefix), m_roots{root}, m_files(files), m_clock(&QDateTime::currentDateTimeUtc)
{
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &ResourceBundle::resourceChanged);
}

ResourceBundle::~ResourceBundle() = default;

// The file list is read once, on the first call, so the resources must be registered by then;
// later ones are not picked up. The same holds for the other two bundles.
ResourceBundle& ResourceBundle::padGfx()
{
    static ResourceBundle bundle("PAD: GFX: Changed: ", PAD_SOURCE_DIR, resourceFiles("gfx/pad"));
    return bundle;
}

ResourceBundle& ResourceBundle::padQml()
{
    static ResourceBundle bundle("PAD: QML: Changed: ", PAD_SOURCE_DIR, resourceFiles("qml/pad"));
    return bundle;
}

ResourceBundle& ResourceBundle::padJs()
{
    static ResourceBundle bundle("PAD: JS: Changed: ", PAD_SOURCE_DIR, resourceFiles("js"));
    return bundle;
}

// Builds with NDEBUG never watch; others do so only when the variable is exactly "1".
bool ResourceBundle::liveReloadEnabled()
{
#ifdef NDEBUG
    return false;
#else
    return qgetenv("PAD_LIVE_RELOAD") == "1";
#endif
}

// Returns how many files were newly added. Paths already watched are skipped, so a repeated call
// with nothing new returns 0. The owner is tested for each file as well as for the root.
int ResourceBundle::watchSources()
{
    int watched = 0;
    for (const QString& root : m_roots) {
        // A folder that someone else can write to would let them change what the program runs.
        const QFileInfo folder(root);
        if (!folder.isDir() || folder.ownerId() != uint(::getuid()))
            continue;
        for (const QString& file : m_files) {
            const QString path = root + "/" + file;
            if (!m_watchedPaths.contains(path) && QFileInfo(path).ownerId() == uint(::getuid()) &&
                m_watcher.addPath(path)) {
                m_watchedPaths << path;
                ++watched;
            }
        }
    }
    return watched;
}

void ResourceBundle::addListener(Listener* listener)
{
    m_listeners.push_back(listener);
    // Only the step from no listener to one starts the watching; later listeners share it.
    if (m_listeners.size() == 1 && liveReloadEnabled())
        watchSources();
}

void ResourceBundle::removeListener(Listener* listener)
{
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it == m_listeners.end())
        return;
    m_listeners.erase(it);
    if (m_listeners.empty())
        unwatchAllFiles();
}

void ResourceBundle::unwatchAllFiles()
{
    if (m_watchedPaths.isEmpty())
        return;
    m_watcher.removePaths(m_watchedPaths);
    m_watchedPaths.clear();
}

void ResourceBundle::resourceChanged(const QString& path)
{
    const QDateTime now = m_clock();
    const auto last = m_lastChange.constFind(path);
    // The time is stored only when a change is reported, so the period runs from the last report,
    // not the last change. After a report at 0 ms, changes at 2000 and 2999 ms are dropped and one
    // at 3000 ms is reported.
    if (last == m_lastChange.constEnd() || last->msecsTo(now) > kQuietPeriodMs) {
        m_lastChange.insert(path, now);
        QString root;
        for (const QString& candidate : m_roots) {
            if (path.startsWith(candidate)) {
                root = candidate;
                break;
            }
        }
        // The extra 1 skips the slash: with root "/src/pad", "/src/pad/js/a.js" becomes "js/a.js".
        // A path under no root is passed on whole, with an empty root.
        const QString relative = root.isEmpty() ? path : path.mid(root.size() + 1);
        // Iterates over a copy, because a listener may add or remove listeners during the call,
        // which would invalidate iterators into m_listeners.
        const std::vector<Listener*> listeners = m_listeners;
        for (Listener* listener : listeners)
            listener->onResourceChanged(*this, root, relative);
    }
    // Runs for dropped changes too. Many editors save by replacing the file, after which the
    // watcher no longer follows the path; adding it again keeps later edits visible.
    if (m_watchedPaths.contains(path)) {
        m_watcher.removePath(path);
        m_watcher.addPath(path);
    }
}

Resources::Resources(QObject* parent)
    : QObject(parent),
      m_gfx(ResourceBundle::padGfx(), *this),
      m_qml(ResourceBundle::padQml(), *this),
      m_js(ResourceBundle::padJs(), *this)
{
}

Resources::~Resources() = default;

// Appends the bundle's root folders, not its single files, and returns the same list so that calls
// can be chained.
QStringList& Resources::gfxResourceFiles(QStringList& list)
{
    list << ResourceBundle::padGfx().roots();
    return list;
}

QStringList& Resources::jsResourceFiles(QStringList& list)
{
    list << ResourceBundle::padJs().roots();
    return list;
}

QStringList& Resources::qmlResourceFiles(QStringList& list)
{
    list << ResourceBundle::padQml().roots();
    return list;
}

void Resources::report(const ResourceBundle& bundle, const QString& root, const QString& path)
{
    const QByteArray line = (bundle.prefix() + root + "/" + path + "\n").toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Output to a pipe is buffered; without the flush a reader would see the line late.
    std::fflush(stdout);
    emit resourceChanged(root, path);
}

} // namespace pad
