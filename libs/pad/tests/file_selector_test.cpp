#include "PadTestSupport.h"

#include <pad/file_selector_item.h>
#include <pad/view.h>

#include <testsupport/TempDir.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// A scratch folder holding an empty file, and a selector at `rect` in a shown 640 x 480 view.
class PadFileSelector : public ::testing::Test
{
protected:
    void show(const QString& file, const QRectF& rect)
    {
        QFile empty(dir.file(file));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.close();
        view.resize(640, 480);
        selector.setParentItem(view.contentItem());
        selector.setPosition(rect.topLeft());
        selector.setSize(rect.size());
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    padtest::Arguments args{{"prog"}};
    QApplication app{args.argc(), args.argv()};
    testsupport::TempDir dir{"pad-selector"};
    pad::View view;
    pad::FileSelectorItem selector;
};

} // namespace

TEST_F(PadFileSelector, ReturnSelectsTheFileAndTheDialogStays)
{
    show("Orbit.ply", QRectF(20, 30, 500, 400));

    QFileDialog* dialog = selector.dialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, 5000));
    EXPECT_TRUE(dialog->windowFlags() & Qt::Tool);
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->size(), QSize(500, 400)); // follows the item's rectangle
    EXPECT_EQ(dialog->styleSheet(), "QWidget { background: rgba(100%, 100%, 100%, 20% ) }");
    dialog->setDirectory(dir.path());

    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setFocus();
    // O types like any other key.
    QTest::keyClicks(name, "Orbit.ply");
    EXPECT_EQ(name->text(), "Orbit.ply");

    QSignalSpy selected(&selector, &pad::FileSelectorItem::fileSelected);
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toString(), dir.file("Orbit.ply"));
    QTest::keyClick(name, Qt::Key_Escape);
    QTest::qWait(50);
    EXPECT_TRUE(dialog->isVisible()); // neither accepting nor Escape closes it

    selector.setVisible(false);
    EXPECT_FALSE(dialog->isVisible());
}

// Set up from QML: where it starts, package folders chosen as a whole, and the saving mode that
// takes any name (an existing file too: whether to replace it is the page's question).
TEST_F(PadFileSelector, ChoosesPackageFoldersAndNamesFilesToWrite)
{
    ASSERT_TRUE(QDir().mkpath(dir.file("desk.mrvs/images")));
    show("model.ply", QRectF(0, 0, 600, 440));
    QSignalSpy selected(&selector, &pad::FileSelectorItem::fileSelected);

    // A folder that does not exist yet starts the dialog at its nearest existing parent.
    selector.setFolder(dir.file("not/yet/there"));
    EXPECT_EQ(selector.folder(), QDir(dir.path()).absolutePath());

    // Opening: a package folder is chosen, not entered, whether named or double-clicked.
    selector.setPackageSuffixes({"mrvs"});
    selector.choose(dir.file("desk.mrvs"));
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toString(), dir.file("desk.mrvs"));
    emit selector.dialog()->directoryEntered(dir.file("desk.mrvs"));
    ASSERT_EQ(selected.count(), 2);
    EXPECT_EQ(selected[1][0].toString(), dir.file("desk.mrvs"));
    EXPECT_EQ(selector.folder(), QDir(dir.path()).absolutePath()) << "the dialog stays beside it";
    // Without the suffix listed, a folder is entered as usual.
    selector.setPackageSuffixes({});
    selector.choose(dir.file("desk.mrvs"));
    EXPECT_EQ(selected.count(), 2);
    EXPECT_EQ(selector.folder(), QDir(dir.file("desk.mrvs")).absolutePath());

    // Saving: an existing file is taken without the dialog's own question, a new name gets the
    // default suffix.
    selector.setSaving(true);
    selector.setDefaultSuffix("ply");
    EXPECT_TRUE(selector.saving());
    selector.choose(dir.file("model.ply"));
    ASSERT_EQ(selected.count(), 3);
    EXPECT_EQ(selected[2][0].toString(), dir.file("model.ply"));
    selector.choose(dir.file("fresh"));
    ASSERT_EQ(selected.count(), 4);
    EXPECT_EQ(selected[3][0].toString(), dir.file("fresh.ply"));
}

namespace pad_file_selector_test {

int fileDialogWindows()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<QFileDialog*>(widget) != nullptr;
    return count;
}

} // namespace pad_file_selector_test

// Loading a document with selectors makes no dialog; what QML sets before one is shown is kept,
// read back, and handed to the dialog when it is made.
TEST_F(PadFileSelector, SettingsGivenBeforeTheDialogIsMadeReachIt)
{
    using pad_file_selector_test::fileDialogWindows;
    QSignalSpy changed(&selector, &pad::FileSelectorItem::settingsChanged);
    EXPECT_EQ(selector.nameFilters(), QStringList("All Files (*)")); // the dialog's own default
    EXPECT_FALSE(selector.saving());
    EXPECT_TRUE(selector.defaultSuffix().isEmpty());
    const auto setUp = [&] {
        selector.setSaving(true);
        selector.setFolder(dir.file("not/yet/there"));
        selector.setNameFilters({"Models (*.ply)", "All files (*)"});
        selector.setDefaultSuffix("ply");
        selector.setPackageSuffixes({"mrvs"});
    };
    setUp();
    EXPECT_EQ(changed.count(), 5);
    setUp(); // the same values again change nothing
    EXPECT_EQ(changed.count(), 5);
    EXPECT_EQ(selector.folder(), QDir(dir.path()).absolutePath());
    EXPECT_TRUE(selector.saving());
    EXPECT_EQ(selector.nameFilters(), QStringList({"Models (*.ply)", "All files (*)"}));
    EXPECT_EQ(selector.defaultSuffix(), "ply");
    EXPECT_EQ(selector.packageSuffixes(), QStringList("mrvs"));

    // Hidden in a shown window: still no dialog.
    selector.setVisible(false);
    show("model.ply", QRectF(0, 0, 600, 440));
    EXPECT_EQ(fileDialogWindows(), 0);

    selector.setVisible(true);
    QFileDialog* dialog = selector.dialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, 5000));
    EXPECT_EQ(fileDialogWindows(), 1);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(dir.path()).absolutePath());
    EXPECT_EQ(dialog->nameFilters(), QStringList({"Models (*.ply)", "All files (*)"}));
    EXPECT_EQ(dialog->defaultSuffix(), "ply");
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->styleSheet(), "QWidget { background: rgba(100%, 100%, 100%, 20% ) }");

    // It chooses as before: a new name gets the suffix, a package folder is taken whole.
    ASSERT_TRUE(QDir().mkpath(dir.file("desk.mrvs")));
    QSignalSpy selected(&selector, &pad::FileSelectorItem::fileSelected);
    selector.choose(dir.file("fresh"));
    selector.choose(dir.file("desk.mrvs"));
    ASSERT_EQ(selected.count(), 2);
    EXPECT_EQ(selected[0][0].toString(), dir.file("fresh.ply"));
    EXPECT_EQ(selected[1][0].toString(), dir.file("desk.mrvs"));
}
