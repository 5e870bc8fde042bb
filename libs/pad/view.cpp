#include "view.h"

#include <pad/pad_object.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QResizeEvent>
#include <QScreen>
#include <QSurfaceFormat>

namespace pad {

namespace {

// "qml:" folders as import paths the QML engine understands (":/qml" becomes "qrc:/qml").
QStringList qmlImportFolders()
{
    QStringList folders;
    for (const QString& folder : QDir::searchPaths("qml"))
        folders << (folder.startsWith(':') ? "qrc" + folder : folder);
    return folders;
}

} // namespace

View::View(QWindow* parent) : QQuickView(parent)
{
    setUp();
}

View::View(QQmlEngine* engine, QWindow* parent) : QQuickView(engine, parent)
{
    engine->setParent(this); // as the engine the view would have made itself
    setUp();
}

void View::setUp()
{
    // The GL items use the fixed-function pipeline: ask for a compatibility profile.
    QSurfaceFormat surfaceFormat = format();
    surfaceFormat.setRenderableType(QSurfaceFormat::OpenGL);
    surfaceFormat.setProfile(QSurfaceFormat::CompatibilityProfile);
    surfaceFormat.setDepthBufferSize(24);
    surfaceFormat.setStencilBufferSize(8);
    setFormat(surfaceFormat);
    setResizeMode(QQuickView::SizeRootObjectToView);
    rootContext()->setContextProperty("pad", Pad::instance());
}

View::~View()
{
    // The base destructor deletes the QML items before it stops the render loop: hiding first
    // waits for a frame in flight on the render thread, so that no GL item is drawn while it is
    // being destroyed.
    hide();
}

void View::setSize(const QSize& newSize)
{
    if (newSize != size())
        resize(newSize);
}

void View::addQmlImportFolders(QQmlEngine& engine)
{
    const QStringList folders = qmlImportFolders();
    for (auto it = folders.crbegin(); it != folders.crend(); ++it)
        engine.addImportPath(*it); // the last added is searched first
}

void View::setSource(const QUrl& url)
{
    m_url = url;
    addQmlImportFolders(*engine());
    QQuickView::setSource(url);
}

void View::centerOnScreen()
{
    QScreen* display = screen();
    if (!display)
        return;
    const QRect desktop = display->virtualGeometry();
    const QRect frame = frameGeometry();
    setPosition(desktop.width() / 2 - frame.width() / 2, desktop.height() / 2 - frame.height() / 2);
}

void View::resizeEvent(QResizeEvent* event)
{
    QQuickView::resizeEvent(event);
    emit viewResized(this, event->size().width(), event->size().height());
}

} // namespace pad
