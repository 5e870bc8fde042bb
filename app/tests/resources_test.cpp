/*
 * Checks that the QML and graphics bundles name their files and source folder, and that reporting
 * a changed file prints one line and emits a signal. Each test creates its QCoreApplication before
 * the Resources object and drops both at its end. The bundles come from static functions and the
 * signal from the Resources instance, so the second test also covers the link between them.
 */
#include "resources.h"

#include <QCoreApplication>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

namespace {

const QString kAppSource = QStringLiteral(MARAVEL_SOURCE_DIR "/app");

} // namespace

TEST(MaravelResources, BundlesListTheirFilesAndSourceFolders)
{
    int argc = 1;
    char* argv[] = {const_cast<char*>("resources"), nullptr};
    QCoreApplication app(argc, argv);
    maravel::Resources resources;

    EXPECT_EQ(maravel::Resources::maravelQml().files(),
              (QStringList{"qml/CommandColumn.qml", "qml/FileChooser.qml", "qml/Notices.qml", "qml/ScanView.qml",
                           "qml/StatusLine.qml", "qml/maravel.qml"}));
    EXPECT_TRUE(maravel::Resources::maravelGfx().files().contains("gfx/maravel/maravel.svg"));
    for (const QString& file : maravel::Resources::maravelGfx().files())
        EXPECT_TRUE(file.startsWith("gfx/maravel/")) << file.toStdString();
    EXPECT_EQ(maravel::Resources::maravelQml().roots(), QStringList{kAppSource});

    // The program's folder first, then the application layer's, then the framework's.
    QStringList qml;
    resources.qmlResourceFiles(qml);
    ASSERT_EQ(qml.size(), 3);
    EXPECT_EQ(qml[0], kAppSource);
    EXPECT_EQ(qml[1], kAppSource);
    EXPECT_TRUE(qml[2].endsWith("libs/pad")) << qml[2].toStdString();
}

TEST(MaravelResources, AChangedFileIsPrintedAndSignalled)
{
    int argc = 1;
    char* argv[] = {const_cast<char*>("resources"), nullptr};
    QCoreApplication app(argc, argv);
    maravel::Resources resources;
    QSignalSpy changes(&resources, &pad::Resources::resourceChanged);

    struct Case
    {
        // A reference, so resourceChanged runs on the bundle the static function returns and not
        // on a copy of it.
        pad::ResourceBundle& bundle;
        QString file;
        QString line;
    };
    const Case cases[] = {
        {maravel::Resources::maravelQml(), "qml/maravel.qml", "MARAVEL: QML: Changed: " + kAppSource + "/qml/maravel.qml\n"},
        {maravel::Resources::maravelGfx(), "gfx/maravel/maravel.svg",
         "MARAVEL: GFX: Changed: " + kAppSource + "/gfx/maravel/maravel.svg\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        c.bundle.resourceChanged(kAppSource + "/" + c.file);
        EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()), c.line);
        ASSERT_FALSE(changes.isEmpty());
        // takeLast removes the signal it compares. If a change emits one signal, the second round
        // starts with an empty spy and cannot pass on a leftover of the first.
        EXPECT_EQ(changes.takeLast(), (QList<QVariant>{kAppSource, c.file}));
    }
}
