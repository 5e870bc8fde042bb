#include "PadTestSupport.h"

#include <pad/resources.h>

#include <QCoreApplication>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// Captures what is written to standard output while it exists.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_saved = ::dup(1);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 1);
    }
    ~StdoutCapture() { restore(); }
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(m_file);
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        m_saved = -1;
    }
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

// The application library's aggregate pattern: its own bundle's folder comes before the
// framework's.
class LibraryResources : public pad::Resources
{
public:
    LibraryResources() : m_bundle("LIB: GFX: Changed: ", "/opt/lib-source", {"gfx/lib/a.png"}), m_forwarder(m_bundle, *this) {}
    QStringList& gfxResourceFiles(QStringList& list) override
    {
        list << m_bundle.roots();
        return pad::Resources::gfxResourceFiles(list);
    }

private:
    pad::ResourceBundle m_bundle;
    Forwarder m_forwarder;
};

} // namespace

TEST(PadResources, ReportsEachFileOnceWithinThreeSeconds)
{
    padtest::Arguments args({"prog"});
    QCoreApplication app(args.argc(), args.argv());

    pad::ResourceBundle& qml = pad::ResourceBundle::padQml();
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1000000, Qt::UTC);
    qml.setClock([&] { return now; });
    const QString root = qml.roots().value(0);
    ASSERT_FALSE(root.isEmpty());

    pad::Resources resources;
    QSignalSpy changed(&resources, &pad::Resources::resourceChanged);
    StdoutCapture capture;
    const QString button = root + "/qml/pad/Button.qml";
    const QString other = root + "/qml/pad/Slider.qml";
    qml.resourceChanged(button);
    now = now.addMSecs(1000);
    qml.resourceChanged(button); // within the quiet period: no report
    qml.resourceChanged(other);  // another file is reported on its own
    now = now.addMSecs(2500);
    qml.resourceChanged(button); // 3.5 s after the first report
    const std::string printed = capture.text();

    const std::string line = "PAD: QML: Changed: " + root.toStdString() + "/qml/pad/Button.qml\n";
    const std::string otherLine = "PAD: QML: Changed: " + root.toStdString() + "/qml/pad/Slider.qml\n";
    EXPECT_EQ(printed, line + otherLine + line);
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed[0][0].toString(), root);
    EXPECT_EQ(changed[0][1].toString(), "qml/pad/Button.qml");
    EXPECT_EQ(changed[1][1].toString(), "qml/pad/Slider.qml");

    // Nothing is watched unless the development switch asks for it.
    if (!pad::ResourceBundle::liveReloadEnabled()) {
        EXPECT_TRUE(qml.watchedPaths().isEmpty());
    }
    qml.setClock(&QDateTime::currentDateTimeUtc);
}

TEST(PadResources, AggregatesListTheirOwnFoldersBeforeTheFrameworks)
{
    padtest::Arguments args({"prog"});
    QCoreApplication app(args.argc(), args.argv());
    LibraryResources resources;
    QStringList gfx;
    resources.gfxResourceFiles(gfx);
    ASSERT_EQ(gfx.size(), 2);
    EXPECT_EQ(gfx[0], "/opt/lib-source");
    EXPECT_EQ(gfx[1], pad::ResourceBundle::padGfx().roots().value(0));
    QStringList js;
    EXPECT_EQ(resources.jsResourceFiles(js), pad::ResourceBundle::padJs().roots());
}

TEST(PadResources, WatchesOnlyFilesOfFoldersOwnedByTheUser)
{
    padtest::Arguments args({"prog"});
    QCoreApplication app(args.argc(), args.argv());
    // The framework's source folder belongs to whoever checked it out and built it.
    pad::ResourceBundle own("T: ", PAD_TEST_SOURCE_DIR, {"CMakeLists.txt", "missing.txt"});
    EXPECT_EQ(own.watchSources(), 1);
    EXPECT_EQ(own.watchedPaths(), QStringList{QString(PAD_TEST_SOURCE_DIR) + "/CMakeLists.txt"});
    // A folder of another user (root's, when the tests do not run as root) is never watched.
    if (::getuid() != 0) {
        pad::ResourceBundle system("T: ", "/etc", {"hostname"});
        EXPECT_EQ(system.watchSources(), 0);
    }
}
