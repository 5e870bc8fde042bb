#include "PadTestSupport.h"

#include <pad/file_selector_item.h>
#include <pad/view.h>

#include <testsupport/TempDir.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

TEST(PadFileSelector, ReturnSelectsTheFileAndTheDialogStays)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    testsupport::TempDir dir("pad-selector");
    QFile file(dir.file("Orbit.ply"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    pad::View view;
    view.resize(640, 480);
    pad::FileSelectorItem selector;
    selector.setParentItem(view.contentItem());
    selector.setPosition(QPointF(20, 30));
    selector.setSize(QSizeF(500, 400));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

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
