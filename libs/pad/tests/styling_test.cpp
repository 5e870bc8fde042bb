#include "PadTestSupport.h"

#include <pad/confirmation_dialog.h>
#include <pad/widget_stylist.h>

#include <ntk/utils/debug.h>

#include <testsupport/TempDir.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Presses `button` on the next message box that opens on the GUI thread; returns the text shown.
void answerNextBox(QMessageBox::StandardButton button, QString* shownText)
{
    auto* poll = new QTimer(qApp); // the application deletes it if its deferred deletion never runs
    QObject::connect(poll, &QTimer::timeout, [poll, button, shownText] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        *shownText = box->windowTitle() + ": " + box->text();
        poll->stop();
        poll->deleteLater();
        box->button(button)->click();
    });
    poll->start(20);
}

// Runs `ask` on a worker thread and keeps the GUI thread's event loop turning until it returns.
bool askFromWorker(const QString& question)
{
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = vortk::ConfirmationDialog::confirm(question) ? 1 : 0; });
    const bool done = QTest::qWaitFor([&] { return answer.load() >= 0; }, 20000);
    worker.join();
    EXPECT_TRUE(done);
    return answer.load() == 1;
}

} // namespace

TEST(PadConfirmation, WorkerThreadsWaitForTheUsersAnswer)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    // The instance and relay are process-wide: an earlier case (or an earlier repeat of this
    // one) may have installed them.
    vortk::ConfirmationDialog::uninstall();
    vortk::ConfirmationDialog::installRelay(nullptr);

    // Before install: refused with one error line.
    testsupport::TempDir dir("pad-confirm");
    const QString logPath = dir.file("log.txt");
    ntk::setLogFile(logPath.toStdString());
    EXPECT_FALSE(askFromWorker("Go on?"));
    ntk::setLogFile("");
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().toStdString(), "ERROR: No confirmation dialog instance was created.\n");

    vortk::ConfirmationDialog::install();
    struct Case
    {
        QMessageBox::StandardButton button;
        bool expected;
    };
    for (const Case c : {Case{QMessageBox::Yes, true}, Case{QMessageBox::Cancel, false}}) {
        QString shown;
        answerNextBox(c.button, &shown);
        EXPECT_EQ(askFromWorker("Keep the slow recording?"), c.expected);
        EXPECT_EQ(shown, "Confirmation required: Keep the slow recording?");
    }

    // On the GUI thread itself the question is asked directly instead of waiting forever.
    QString shown;
    answerNextBox(QMessageBox::Yes, &shown);
    EXPECT_TRUE(vortk::ConfirmationDialog::confirm("Asked on the GUI thread?"));
    EXPECT_EQ(shown, "Confirmation required: Asked on the GUI thread?");
}

namespace {

class NoticeRelay : public vortk::ConfirmationDialog::Relay
{
public:
    bool ask(const QString&) override { return false; }
    void tell(const QString& title, const QString& text) override { told << title + ": " + text; }
    QStringList told;
};

QMessageBox* openNoticeBox(const QString& text)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible() && box->text() == text)
            return box;
    }
    return nullptr;
}

} // namespace

// Notices need no answer: the caller (a worker or the GUI thread) goes on at once and the box
// stays until the user closes it; an installed relay takes them instead of the box.
TEST(PadConfirmation, NoticesShowWithoutMakingTheCallerWait)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    vortk::ConfirmationDialog::install();

    auto relay = std::make_shared<NoticeRelay>();
    vortk::ConfirmationDialog::installRelay(relay);
    vortk::ConfirmationDialog::inform("Maravel", "Scan saved.");
    EXPECT_EQ(relay->told, QStringList{"Maravel: Scan saved."});
    vortk::ConfirmationDialog::installRelay(nullptr);

    std::thread worker([] { vortk::ConfirmationDialog::inform("Maravel: error", "The sensor was unplugged.", true); });
    worker.join(); // returned without an answer
    vortk::ConfirmationDialog::inform("Maravel", "Asked on the GUI thread.");
    QMessageBox* fromWorker = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (fromWorker = openNoticeBox("The sensor was unplugged.")) != nullptr; }, 5000));
    EXPECT_EQ(fromWorker->icon(), QMessageBox::Warning);
    EXPECT_EQ(fromWorker->windowTitle(), "Maravel: error");
    QMessageBox* fromGui = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (fromGui = openNoticeBox("Asked on the GUI thread.")) != nullptr; }, 5000));
    EXPECT_EQ(fromGui->icon(), QMessageBox::Information);
    fromWorker->button(QMessageBox::Ok)->click();
    fromGui->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !openNoticeBox("The sensor was unplugged.") && !openNoticeBox("Asked on the GUI thread."); }, 5000));
}

TEST(PadStyling, FusionStyleIsSharedAndDeletedWithTheStylist)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    auto dialog = std::make_unique<QDialog>();
    auto* label = new QLabel("a", dialog.get());
    auto stylist = std::make_unique<pad::WidgetStylist>(dialog.get(), pad::WidgetStylist::FusionStyle, QString());
    QPointer<QStyle> style = stylist->style();
    ASSERT_TRUE(style);
    EXPECT_EQ(style->objectName().toLower(), "fusion");
    EXPECT_EQ(dialog->style(), style.data());
    EXPECT_EQ(label->style(), style.data());
    auto* later = new QPushButton("b", dialog.get());
    EXPECT_EQ(later->style(), style.data());
    dialog.reset();
    stylist.reset();
    EXPECT_TRUE(style.isNull());
}

TEST(PadStyling, StyleSheetReachesWidgetsAddedLater)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    const QString sheet = "QWidget { background: red }";
    QDialog dialog;
    auto* label = new QLabel("a", &dialog);
    pad::WidgetStylist stylist(&dialog, pad::WidgetStylist::StyleSheet, sheet);
    EXPECT_EQ(dialog.styleSheet(), sheet);
    EXPECT_EQ(label->styleSheet(), sheet);
    auto* later = new QPushButton("b", &dialog);
    EXPECT_EQ(later->styleSheet(), sheet);
    auto* grandchild = new QLabel("c", label); // added to a widget filtered since construction
    EXPECT_EQ(grandchild->styleSheet(), sheet);
}

TEST(PadStyling, NonRecursiveFilterSeesOnlyItsTarget)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    struct CountingFilter : pad::EventFilter
    {
        using pad::EventFilter::EventFilter;
        QSet<QObject*> seen;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            seen.insert(watched);
            return pad::EventFilter::eventFilter(watched, event);
        }
    };
    QWidget root;
    auto* child = new QLabel("x", &root);
    CountingFilter flat(&root, false);
    CountingFilter deep(&root, true);
    root.show();
    child->setText("y");
    // Showing and painting reach both widgets once the window system has exposed them.
    EXPECT_TRUE(QTest::qWaitFor([&] { return flat.seen.contains(&root) && deep.seen.contains(child); }, 60000));
    EXPECT_FALSE(flat.seen.contains(child));
}
