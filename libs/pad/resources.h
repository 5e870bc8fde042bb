#pragma once

// Resource bundles: each group of QML documents, scripts or pictures compiled into the resource
// tree also lives in a source folder. A bundle knows that folder and its files and tells its
// listeners which file changed there, so that the application can rebuild its window from the
// source folders while the program runs. Aggregates (pad::Resources and the application's
// subclasses) print each change and forward it as one signal. GUI thread only.

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QMap>
#include <QObject>
#include <QStringList>

#include <functional>
#include <vector>

namespace pad {

class ResourceBundle : public QObject
{
    Q_OBJECT

public:
    class Listener
    {
    public:
        explicit Listener(ResourceBundle& bundle);
        virtual ~Listener();
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

        // `root` is the bundle's source folder, `path` the changed file relative to it.
        virtual void onResourceChanged(const ResourceBundle& bundle, const QString& root,
                                       const QString& path) = 0;

    private:
        ResourceBundle& m_bundle;
    };

    // `prefix` starts every printed report ("PAD: QML: Changed: "); `files` are relative to the
    // single root.
    ResourceBundle(const QString& prefix, const QString& root, const QStringList& files);
    ~ResourceBundle() override;

    // The framework's own bundles, created on first use.
    static ResourceBundle& padGfx();
    static ResourceBundle& padQml();
    static ResourceBundle& padJs();

    QString prefix() const { return m_prefix; }
    QStringList roots() const { return m_roots; }
    QStringList files() const { return m_files; }
    QStringList watchedPaths() const { return m_watchedPaths; }

    // Puts the bundle's files under watch (development use), only where the source folder belongs
    // to the user running the program. Returns the number of files watched.
    int watchSources();

    // Replaces the clock the change handler reads (tests). Times of the old clock mean nothing to
    // the new one, so the quiet periods start afresh.
    void setClock(std::function<QDateTime()> clock)
    {
        m_clock = std::move(clock);
        m_lastChange.clear();
    }

    // Whether development builds watch the framework's bundles: set PAD_LIVE_RELOAD=1 in a build
    // without NDEBUG. Release builds never watch.
    static bool liveReloadEnabled();

public slots:
    // The change handler: reports `path` (absolute) to every listener unless it was reported less
    // than three seconds ago, then watches it again (editors replace files).
    void resourceChanged(const QString& path);

private:
    void addListener(Listener* listener);
    void removeListener(Listener* listener);
    void unwatchAllFiles();

    QString m_prefix;
    QStringList m_roots;
    QStringList m_files;
    QStringList m_watchedPaths;
    QMap<QString, QDateTime> m_lastChange;
    std::vector<Listener*> m_listeners;
    QFileSystemWatcher m_watcher;
    std::function<QDateTime()> m_clock;
};

// The framework's aggregate: listens to its three bundles, prints each change as one line on
// standard output and emits resourceChanged (root, file).
class Resources : public QObject
{
    Q_OBJECT

public:
    explicit Resources(QObject* parent = nullptr);
    ~Resources() override;

    // Append the source folders of the picture, script and QML bundles to `list` and return it;
    // subclasses add their own folders before the framework's.
    virtual QStringList& gfxResourceFiles(QStringList& list);
    virtual QStringList& jsResourceFiles(QStringList& list);
    virtual QStringList& qmlResourceFiles(QStringList& list);

signals:
    void resourceChanged(QString root, QString file);

protected:
    // Prints "<prefix><root>/<path>" and emits resourceChanged; subclasses route their own
    // bundles here through a Forwarder.
    void report(const ResourceBundle& bundle, const QString& root, const QString& path);

    class Forwarder : public ResourceBundle::Listener
    {
    public:
        Forwarder(ResourceBundle& bundle, Resources& owner) : Listener(bundle), m_owner(owner) {}
        void onResourceChanged(const ResourceBundle& bundle, const QString& root,
                               const QString& path) override
        {
            m_owner.report(bundle, root, path);
        }

    private:
        Resources& m_owner;
    };

private:
    Forwarder m_gfx;
    Forwarder m_qml;
    Forwarder m_js;
};

} // namespace pad
