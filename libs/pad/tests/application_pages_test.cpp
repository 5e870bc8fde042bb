/*
 * Loads QML pages in a real window and checks them by pixels, by object properties and by the
 * messages QML printed. The fixture registers the modules and owns the application, the message
 * catcher and a folder for generated pages; each test makes its own view and passes it to load or
 * loadText. What is animated or loaded over time is polled with a timeout rather than read after a
 * fixed delay.
 */
#include "PadTestSupport.h"
#include "TestMarvModule.h"

#include <pad/module.h>
#include <pad/view.h>

#include <testsupport/TempDir.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQmlContext>
#include <QQuickItem>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// How long animations may take to end on a loaded machine.
constexpr int kAnimationTimeoutMs = 60000;

const char* const kStepsPage = R"(
import QtQuick 2.15
import pad 0.1
Rectangle {
    width: 1400; height: 700
    color: "#808080"
    property bool debugging: false
    property bool tracing: false
    Workflow {
        objectName: "workflow"
        width: 1400; height: 300
        tabsSize: 48
        Tab { name: "Starting"; icon: "image://gfx/pad/pad.png" }
        Tab { name: "Preparing"; icon: "image://gfx/pad/view.svg" }
        Tab { name: "Reviewing"; icon: "image://gfx/pad/eye-on.svg" }
        Tab { name: "Reconstructing"; icon: "image://gfx/pad/wireframe.svg" }
        Tab { name: "Processing"; icon: "image://gfx/pad/shaded.svg" }
        Tab { name: "Editing"; icon: "image://gfx/pad/box/box-expand.svg" }
        Tab { name: "Sharing"; icon: "image://gfx/pad/colored.svg" }
    }
    Commands {
        objectName: "commands"
        y: 310
        maximumWidth: 900; maximumHeight: 390
        Command { name: "Fill Holes"; group: "Geometry"; description: "Closes the holes of the mesh."
                  parametersWidth: 200; parametersHeight: 60
                  parameters: Rectangle { width: 200; height: 60; color: "orange" } }
        Command { name: "Smooth"; group: "Geometry" }
    }
    HubImageFrame { x: 1000; y: 310; width: 320; height: 240; target: "color"; caption: "Sensor"; message: "No sensor" }
}
)";

// Member order matters: the catcher is made first and destroyed last, so it also hears messages
// from the application's construction and destruction, and args precedes app because QApplication
// keeps references to the argument count and pointers.
class PadApplicationPages : public ::testing::Test
{
protected:
    PadApplicationPages() : args({"prog"}), app(args.argc(), args.argv())
    {
        pad::registerModule();
        registerTestMarvModule();
        // Maps the prefixes to the compiled-in resource tree, so that these tests do not depend on
        // source folders.
        QDir::setSearchPaths("gfx", {":/gfx"});
        QDir::setSearchPaths("qml", {":/qml"});
        QDir::setSearchPaths("js", {":/js"});
    }

    bool load(pad::View& view, const QUrl& url)
    {
        // The framework's objects and the controller must be in the context before setSource,
        // since the page's bindings are evaluated while it loads.
        pad::publishFramework(*view.engine());
        view.rootContext()->setContextProperty("controller", &controller);
        view.setSource(url);
        // A page with errors, or one still loading, counts as a failure here; nothing waits for a
        // later Ready.
        if (view.status() != QQuickView::Ready)
            return false;
        view.show();
        return QTest::qWaitForWindowExposed(&view);
    }

    // Each call overwrites the same page.qml in the fixture's folder. The file is closed before
    // loading, because buffered text would otherwise be missing from what the engine reads.
    bool loadText(pad::View& view, const QByteArray& qml)
    {
        QFile file(dir.file("page.qml"));
        file.open(QIODevice::WriteOnly);
        file.write(qml);
        file.close();
        return load(view, QUrl::fromLocalFile(dir.file("page.qml")));
    }

    // Lets a page's timers and first frames run before its messages are read.
    void settle(pad::View& view, int ms)
    {
        QTest::qWait(ms);
        padtest::grabNextFrame(view);
    }

    QStringList qmlMessages() const { return messages.qmlMessages(); }

    padtest::MessageCatcher messages;
    padtest::Arguments args;
    QApplication app;
    testsupport::TempDir dir{"pad-app-pages"};
    RecordingController controller;
};

// Sum of the three channels, from 0 for black to 765 for white; alpha is ignored.
int brightness(QRgb p)
{
    return qRed(p) + qGreen(p) + qBlue(p);
}

} // namespace

TEST_F(PadApplicationPages, StepChevronsCommandsPanelAndHubImage)
{
    pad::View view;
    view.resize(1400, 700);
    ASSERT_TRUE(loadText(view, kStepsPage)) << messages.messages().join('\n').toStdString();
    QObject* workflow = view.rootObject()->findChild<QObject*>("workflow");
    ASSERT_NE(workflow, nullptr);

    // Each step tab is (1400 + 6 x 24) / 7 = 220 wide and overlaps the next by 24.
    auto stepProbe = [](int i) { return QPoint(i * (220 - 24) + 60, 5); };
    // The first, a middle and the last step, so that a current tab is tried with neighbours on one
    // side and on both. With the probe above, step 3 is read at x = 3 x 196 + 60 = 648.
    for (int current : {0, 3, 6}) {
        QMetaObject::invokeMethod(workflow, "gotoStep", Q_ARG(QVariant, current));
        // The chevrons' colours animate to the new step: frames until the current one is darkest.
        QImage shot;
        // Grabs a new frame on each poll and keeps it in shot, so that the checks after the wait
        // judge the very frame that ended it. The current tab must be darker than each other one
        // by more than 30 of 765, which keeps slight differences in colour from counting.
        auto currentIsDarkest = [&] {
            shot = padtest::grabNextFrame(view);
            for (int i = 0; i < 7; ++i)
                if (i != current && brightness(shot.pixel(stepProbe(current))) >= brightness(shot.pixel(stepProbe(i))) - 30)
                    return false;
            return true;
        };
        EXPECT_TRUE(QTest::qWaitFor(currentIsDarkest, kAnimationTimeoutMs)) << "current " << current;
        // Repeats the comparison pair by pair, so that after a timeout the output names the tabs
        // that were too close.
        for (int i = 0; i < 7; ++i) {
            if (i == current)
                continue;
            EXPECT_LT(brightness(shot.pixel(stepProbe(current))), brightness(shot.pixel(stepProbe(i))) - 30)
                << "current " << current << " against " << i;
        }
    }

    // Choosing a command expands the panel beside the list.
    QObject* commands = view.rootObject()->findChild<QObject*>("commands");
    ASSERT_NE(commands, nullptr);
    // Taken before a command is chosen, as the reference for the pixel comparison below.
    const QImage collapsed = padtest::grabNextFrame(view);
    commands->setProperty("currentIndex", 0);
    // The panel may open in steps: frames until it shows the lent parameters.
    QImage expanded;
    int orange = 0; // the lent parameters
    auto panelShown = [&] {
        expanded = padtest::grabNextFrame(view);
        // The lambda runs many times, so the count starts again with each frame.
        orange = 0;
        // Samples every second pixel in both directions. The 200 x 60 parameter rectangle yields
        // about 100 x 30 = 3000 hits when it is wholly visible, so more than 500 means that a good
        // part of it is on screen.
        for (int x = 260; x < 900; x += 2)
            for (int y = 320; y < 690; y += 2)
                orange += QColor(expanded.pixel(x, y)) == QColor("orange");
        return commands->property("width").toInt() > 300 && orange > 500;
    };
    EXPECT_TRUE(QTest::qWaitFor(panelShown, kAnimationTimeoutMs));
    // A point inside the Commands item, which starts at y = 310, and to the right of where the
    // orange scan begins.
    const QPoint panelPoint(400, 310 + 60);
    EXPECT_NE(collapsed.pixel(panelPoint), expanded.pixel(panelPoint));
    EXPECT_GT(commands->property("width").toInt(), 300);
    EXPECT_GT(orange, 500);
    // Covers everything since the fixture was built, including the loading of the page.
    EXPECT_TRUE(qmlMessages().isEmpty()) << qmlMessages().join('\n').toStdString();
}

// The catcher is not emptied between pages, so a warning from one page also fails the pages after
// it; the first page named is the one to look at.
TEST_F(PadApplicationPages, SamplePagesLoadWithoutWarnings)
{
    const char* pages[] = {"TestBox", "TestButtons", "TestDirections", "TestDocking", "TestEdges",
                           "TestListDelegate", "TestListModel", "TestPainting", "TestSliders"};
    for (const char* page : pages) {
        // A fresh view, and with it a fresh engine, for each page, so that no page inherits state
        // from the one before.
        pad::View view;
        EXPECT_TRUE(load(view, QUrl(QString("qrc:/qml/pad/test/%1.qml").arg(page)))) << page;
        settle(view, 50);
        EXPECT_TRUE(qmlMessages().isEmpty()) << page << ": " << qmlMessages().join('\n').toStdString();
    }
}

TEST_F(PadApplicationPages, WebFrameShowsProgressWhileALoopbackPageLoads)
{
    // A page served slowly from the loopback address, so that loading lasts a while.
    QTcpServer server;
    // No port is given, so the system picks a free one; serverPort() supplies it when the URL is
    // built.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (!socket->readAll().contains("\r\n\r\n"))
                return;
            const QByteArray body = "<html><body><h1>Scan</h1>" + QByteArray(4000, 'x') + "</body></html>";
            // Announces the full length of 4039 bytes but sends only the first 100, which leaves
            // the client in its loading state until the rest arrives.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body.left(100));
            // The socket is the timer's context, so nothing fires once it is destroyed. The body
            // is captured by value because the enclosing handler has returned by then.
            QTimer::singleShot(800, socket, [socket, body] {
                socket->write(body.mid(100));
                socket->disconnectFromHost();
            });
        });
    });

    // The view fetches through the engine's own network access (QtWebKit's web process does not
    // start on these machines); the frame's progress handling is what is checked.
    QFile fake(dir.file("FakeWebView.qml"));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    // Offers the properties and signals of a web view that this test needs. A request reports
    // start once, then progress 50 while data arrives and 100 when done; about:blank sends no
    // request, so the initial page causes no progress.
    fake.write(R"(
import QtQuick 2.15
Item {
    property url url
    property int loadProgress: 0
    signal loadStarted()
    signal loadFinished()
    onUrlChanged: {
        if (url.toString() === "about:blank")
            return
        var request = new XMLHttpRequest()
        var started = false
        request.onreadystatechange = function() {
            if (!started && request.readyState >= XMLHttpRequest.OPENED) { started = true; loadStarted() }
            if (request.readyState === XMLHttpRequest.LOADING) loadProgress = 50
            if (request.readyState === XMLHttpRequest.DONE) { loadProgress = 100; loadFinished() }
        }
        request.open("GET", url)
        request.send()
    }
}
)");
    fake.close();

    pad::View view;
    view.resize(800, 600);
    // The raw string cannot hold the temporary folder's path, so a placeholder is replaced with
    // the file URL of the view written above.
    ASSERT_TRUE(loadText(view, QByteArray(R"(
import QtQuick 2.15
import pad 0.1
Rectangle {
    width: 800; height: 600
    color: "black"
    property bool debugging: false
    property bool tracing: false
    WebFrame { objectName: "web"; anchors.fill: parent; viewSource: "%FAKE%" }
}
)").replace("%FAKE%", QUrl::fromLocalFile(dir.file("FakeWebView.qml")).toString().toUtf8())))
        << messages.messages().join('\n').toStdString();
    QObject* web = view.rootObject()->findChild<QObject*>("web");
    ASSERT_NE(web, nullptr);
    QObject* progress = web->property("progressBar").value<QObject*>();
    QObject* page = web->property("view").value<QObject*>();
    ASSERT_TRUE(progress && page);
    EXPECT_EQ(page->property("url").toUrl(), QUrl("about:blank")); // blank until told otherwise
    // Nothing has been loaded yet, so the bar must start invisible.
    EXPECT_EQ(progress->property("opacity").toDouble(), 0.0);

    web->setProperty("url", QUrl(QString("http://127.0.0.1:%1/").arg(server.serverPort())));
    // The three waits follow the load in order: the bar appears, which the server's 800 ms pause
    // leaves time for, the page reaches 100, and the bar is gone again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return progress->property("opacity").toDouble() > 0.5; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->property("loadProgress").toInt() == 100; }, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return progress->property("opacity").toDouble() == 0.0; }, 10000));
    // The bar keeps its full value after it has disappeared, rather than falling back to zero.
    EXPECT_EQ(progress->property("value").toDouble(), 1.0);
}
