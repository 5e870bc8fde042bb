// The peer of the launch benchmark: a program that is nothing but a QQuickView. It shows the
// document named on its command line, prints "first frame" when the first frame is swapped and
// quits. Linked only to Qt Quick, so its launch is what any Qt Quick program pays at least.

#include <QGuiApplication>
#include <QQuickView>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: maravel_bare_view DOCUMENT.qml\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QQuickView view;
    QObject::connect(&view, &QQuickWindow::frameSwapped, &app, [&] {
        std::printf("first frame\n");
        std::fflush(stdout);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    view.setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    view.show();
    return app.exec();
}
