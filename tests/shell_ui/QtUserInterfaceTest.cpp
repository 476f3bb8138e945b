// The Qt side of the controllers' user interface: the selection dialog with
// its check box, a question closed from outside, progress with Cancel.
#include "widgets/QtUserInterface.h"
#include "UiTestSupport.h"
#include "widgets/Forms.h"
#include "widgets/QtText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace kalvo::ui {
namespace {

// Runs fn on the dialog that is modal next.
template <class T> void OnModal(std::function<void(T*)> fn) {
    // The timer has no parent, so it outlives this call. It polls every 5 ms because the dialog
    // becomes modal only after the next Select, SaveFile or Confirm call enters its own event
    // loop, and that loop is what fires the timer.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        // qobject_cast gives null both when nothing modal is open and when a modal widget of
        // another type is up, so the timer keeps polling until a T appears.
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopping before fn runs keeps a later timeout from calling fn a second time while fn
            // is still working inside the dialog.
            timer->stop();
            // deleteLater, not delete, because the timer is still emitting the timeout that runs
            // this lambda.
            timer->deleteLater();
            fn(w);
        }
    });
    timer->start(5);
}

TEST(QtUserInterfaceTest, SelectionWithCheckBox) {
    test::App();
    TQtUserInterface ui;
    bool checked = false;
    // Select preselects index 1 and gets a caption. The callback moves to index 0 and ticks the
    // box, so Select returns 0 and writes true through the pointer.
    OnModal<TForm_Select>([](TForm_Select* f) {
        EXPECT_EQ(f->windowTitle(), "Pick COMPORT to use");
        EXPECT_EQ(f->ComboBox()->currentIndex(), 1) << "preselected";
        EXPECT_TRUE(f->CheckBox()->isVisible());
        f->ComboBox()->setCurrentIndex(0);
        f->CheckBox()->setChecked(true);
        f->accept();
    });
    const auto r = ui.Select("Pick COMPORT to use", {"/dev/ttyUSB0", "/dev/ttyUSB1"}, 1,
                             "Connect to RS232 / USB of Nerix Device", &checked);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(checked);
    // This call passes no caption, so the box stays hidden. The reject makes Select return
    // nullopt.
    OnModal<TForm_Select>([](TForm_Select* f) {
        EXPECT_FALSE(f->CheckBox()->isVisible()) << "no caption, no box";
        f->reject();
    });
    EXPECT_EQ(ui.Select("Select Device ID", {"1", "2"}, 0), std::nullopt);
}

TEST(QtUserInterfaceTest, ASelectionIsMadeByTypingAndEnter) {
    test::App();
    TQtUserInterface ui;
    std::vector<std::string> ids;
    for (int id = 1; id <= 30; ++id) ids.push_back(std::to_string(id));
    OnModal<TForm_Select>([](TForm_Select* f) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(f));
        EXPECT_EQ(QApplication::focusWidget(), f->ComboBox());
        // The ids run from "1" to "30", so typing "17" picks the item "17" at index 16. Return
        // then accepts that choice.
        QTest::keyClicks(QApplication::focusWidget(), "17");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // A test that failed above leaves no dialog behind.
        if (f->isVisible()) f->reject();
    });
    EXPECT_EQ(ui.Select("Select Device ID", ids, 0), 16);
}

// The port dialog takes a path the list does not have: typed over the
// preselected port, Enter takes it; a listed port is still picked.
TEST(QtUserInterfaceTest, AnEditableSelectionTakesTypedText) {
    test::App();
    TQtUserInterface ui;
    const std::vector<std::string> ports{"/dev/ttyS0", "/dev/ttyUSB0"};
    bool checked = true;
    OnModal<TForm_Select>([](TForm_Select* f) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(f));
        EXPECT_EQ(f->ComboBox()->currentText(), "/dev/ttyUSB0") << "preselected";
        auto* edit = f->ComboBox()->lineEdit();
        ASSERT_NE(edit, nullptr);
        // The keys go where the focus is: the choice, which hands them to its text.
        QWidget* focus = QApplication::focusWidget();
        EXPECT_TRUE(focus == f->ComboBox() || focus == edit);
        // Selecting all the text first makes the typed path replace the preselected "/dev/ttyUSB0"
        // instead of being appended to it.
        edit->selectAll();
        QTest::keyClicks(focus, "/dev/pts/7");
        // The box is unticked before Return, so the test shows its state is written back even when
        // typed text is the answer.
        f->CheckBox()->setChecked(false);
        QTest::keyClick(focus, Qt::Key_Return);
        if (f->isVisible()) f->reject();
    });
    EXPECT_EQ(ui.SelectText("Pick COMPORT to use", ports, "/dev/ttyUSB0",
                            "Connect to RS232 / USB of Nerix Device", &checked),
              "/dev/pts/7");
    EXPECT_FALSE(checked);
    OnModal<TForm_Select>([](TForm_Select* f) {
        f->ComboBox()->setCurrentIndex(0);
        f->accept();
    });
    EXPECT_EQ(ui.SelectText("Pick COMPORT to use", ports, "/dev/ttyUSB0"), "/dev/ttyS0");
    // Rejecting gives nullopt even though a port was preselected.
    OnModal<TForm_Select>([](TForm_Select* f) { f->reject(); });
    EXPECT_EQ(ui.SelectText("Pick COMPORT to use", ports, "/dev/ttyUSB0"), std::nullopt);
}

TEST(QtUserInterfaceTest, SaveDialogsAddTheSuffixAndDialogsOpenWhereTheLastEnded) {
    test::App();
    TQtUserInterface ui;
    QTemporaryDir dir;
    const std::vector<TFileFilter> filters = {{"Settings", {"*.set"}}, {"All Files", {"*.*"}}};
    OnModal<QFileDialog>([](QFileDialog* f) {
        // The test needs the Qt-drawn dialog with a QLineEdit named "fileNameEdit"; the ASSERT
        // stops the callback if none is found.
        auto* name = f->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText("dev3");
        QMetaObject::invokeMethod(f, "accept");
        if (f->isVisible()) f->reject();
    });
    // The name is typed without a suffix, and the expected path ends in ".set", the first filter's
    // pattern.
    const auto saved = ui.SaveFile("Save Settings to File", StdStr(dir.path()) + "/*.set", filters);
    EXPECT_EQ(saved, StdStr(dir.path()) + "/dev3.set");
    QString opened;
    OnModal<QFileDialog>([&opened](QFileDialog* f) {
        opened = f->directory().absolutePath();
        f->reject();
    });
    // OpenFile gets an empty start directory, yet the dialog opens in the temporary directory
    // where the save above ended, as the callback records.
    EXPECT_EQ(ui.OpenFile("Load Settings from File", "", filters), std::nullopt);
    EXPECT_EQ(opened, QDir(dir.path()).absolutePath());
}

TEST(QtUserInterfaceTest, AQuestionClosedFromOutsideAnswersNo) {
    test::App();
    TQtUserInterface ui;
    OnModal<QMessageBox>([&ui](QMessageBox* box) {
        EXPECT_EQ(box->text(), "New comport detected, connect?");
        // The question is closed while Confirm is still waiting in it, and Confirm must then
        // return No.
        ui.CloseActiveQuestion();
    });
    EXPECT_EQ(ui.Confirm("Confirm", "New comport detected, connect?"), TConfirmAnswer::No);
    ui.CloseActiveQuestion(); // none open: nothing happens
}

TEST(QtUserInterfaceTest, ProgressAndBusyCursorNest) {
    test::App();
    TQtUserInterface ui;
    // Busy calls nest: the wait cursor stays until there are as many EndBusy calls as BeginBusy
    // calls.
    ui.BeginBusy();
    ui.BeginBusy();
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    ui.EndBusy();
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    ui.EndBusy();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ui.EndBusy(); // unbalanced: ignored
    // StartProgress shows a modal form titled with the text. Rejecting that form is what makes
    // Cancelled return true.
    auto progress = ui.StartProgress("Reading", 10);
    progress->SetPosition(5);
    EXPECT_FALSE(progress->Cancelled());
    auto* form = qobject_cast<TForm_Progress*>(QApplication::activeModalWidget());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Reading");
    QMetaObject::invokeMethod(form, "reject"); // Escape or Cancel
    EXPECT_TRUE(progress->Cancelled());
    // Destroying the progress object closes its form, so no modal widget is left.
    progress.reset();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
} // namespace kalvo::ui
