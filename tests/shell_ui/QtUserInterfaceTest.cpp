// The Qt side of the controllers' user interface: the selection dialog with
// its check box, a question closed from outside, progress with Cancel.
#include "widgets/QtUserInterface.h"
#include "UiTestSupport.h"
#include "widgets/Forms.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

namespace kalvo::ui {
namespace {

// Runs fn on the dialog that is modal next.
template <class T> void OnModal(std::function<void(T*)> fn) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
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
    OnModal<TForm_Select>([](TForm_Select* f) {
        EXPECT_FALSE(f->CheckBox()->isVisible()) << "no caption, no box";
        f->reject();
    });
    EXPECT_EQ(ui.Select("Select Device ID", {"1", "2"}, 0), std::nullopt);
}

TEST(QtUserInterfaceTest, AQuestionClosedFromOutsideAnswersNo) {
    test::App();
    TQtUserInterface ui;
    OnModal<QMessageBox>([&ui](QMessageBox* box) {
        EXPECT_EQ(box->text(), "New comport detected, connect?");
        ui.CloseActiveQuestion();
    });
    EXPECT_EQ(ui.Confirm("Confirm", "New comport detected, connect?"), TConfirmAnswer::No);
    ui.CloseActiveQuestion(); // none open: nothing happens
}

TEST(QtUserInterfaceTest, ProgressAndBusyCursorNest) {
    test::App();
    TQtUserInterface ui;
    ui.BeginBusy();
    ui.BeginBusy();
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    ui.EndBusy();
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    ui.EndBusy();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ui.EndBusy(); // unbalanced: ignored
    auto progress = ui.StartProgress("Reading", 10);
    progress->SetPosition(5);
    EXPECT_FALSE(progress->Cancelled());
    auto* form = qobject_cast<TForm_Progress*>(QApplication::activeModalWidget());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Reading");
    QMetaObject::invokeMethod(form, "reject"); // Escape or Cancel
    EXPECT_TRUE(progress->Cancelled());
    progress.reset();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
} // namespace kalvo::ui
