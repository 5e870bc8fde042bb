#pragma once

// The framework's QML window: a Qt Quick 2 view drawn by the scene graph in an OpenGL
// compatibility-profile context (the GL items draw fixed-function OpenGL inside it), resized with
// its root object, and announcing its size changes to the GL items.

#include <QQuickImageProvider>
#include <QQuickView>
#include <QUrl>

namespace pad {

class View : public QQuickView
{
    Q_OBJECT

public:
    // Base of the image providers that views serve (they return QImage objects).
    class ImageProvider : public QQuickImageProvider
    {
    public:
        ImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    };

    explicit View(QWindow* parent = nullptr);
    // A view on `engine`, made beforehand (to start loading the document while the window is set
    // up); the view takes it over.
    explicit View(QQmlEngine* engine, QWindow* parent = nullptr);
    ~View() override;

    QUrl url() const { return m_url; }

signals:
    void viewResized(View*, int, int);

public slots:
    void setSize(const QSize& newSize);
    // Stores `url` and loads it; the folders of the "qml" search path become import paths first,
    // so that modules resolve through "qml:" from the resource tree or, after a reload, from the
    // source folders.
    void setSource(const QUrl& url);
    void reloadSource() {}
    void centerOnScreen();

public:
    // Makes the folders of the "qml" search path `engine`'s import paths, the last one searched
    // first ("qml:" folders of the resource tree as "qrc:" paths).
    static void addQmlImportFolders(QQmlEngine& engine);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setUp();

    QUrl m_url;
};

} // namespace pad
