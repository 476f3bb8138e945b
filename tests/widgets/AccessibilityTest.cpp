// Accessible names as a screen reader reads them (the accessible interface's
// name): controls without a name of their own get one, names already there
// are kept, and controls built later under a named window are named too.
#include "widgets/Accessibility.h"
#include "shell_ui/UiTestSupport.h"

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace kalvo::ui {
namespace {

QString ReadName(QWidget* w) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name) : QString();
}

TEST(AccessibilityTest, ObjectNamesReadAsPeopleSayThem) {
    const struct {
        const char* ObjectName;
        const char* Readable;
    } cases[] = {
        {"CommonInspector_Settings", "Settings inspector"},
        {"CommonInspector_Readings", "Readings inspector"},
        {"ListView_Devices", "Devices list"},
        {"Trackbar_Settings", "Settings slider"},
        {"ToolBar_Main", "Main toolbar"},
        {"StatusBar", "Status bar"},
        {"Edit_SerialNumber", "Serial number edit box"},
        {"Button_ReadMAC", "Read MAC button"},
        {"qt_toolbar_ext_button", ""}, // Qt's own parts are named by what they do
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadableName(c.ObjectName).toStdString(), c.Readable) << c.ObjectName;
}

// A window as the program builds one: icon-only tool buttons, views and a
// slider named only by their object names, and controls that are named.
struct TWindow {
    QApplication& App = test::App();
    QWidget Root;
    QToolBar* Bar = new QToolBar(&Root);
    QAction* Store = new QAction(&Root);
    QAction* Hinted = new QAction(&Root);
    QToolButton* StoreButton = nullptr;
    QToolButton* HintedButton = nullptr;
    QTreeView* Settings = new QTreeView(&Root);
    QSlider* Slider = new QSlider(Qt::Horizontal, &Root);
    QPushButton* Ok = new QPushButton("&OK", &Root);
    QPushButton* Bare = new QPushButton(&Root);
    QListView* Named = new QListView(&Root);
    QLabel* Caption = new QLabel(&Root);

    TWindow() {
        auto* layout = new QVBoxLayout(&Root);
        for (QWidget* w :
             std::initializer_list<QWidget*>{Bar, Settings, Slider, Ok, Bare, Named, Caption})
            layout->addWidget(w);
        Bar->setObjectName("ToolBar_Settings");
        Store->setText("Store Settings");
        Hinted->setToolTip("Read MAC address list from text file");
        Bar->addAction(Store);
        Bar->addAction(Hinted);
        StoreButton = qobject_cast<QToolButton*>(Bar->widgetForAction(Store));
        HintedButton = qobject_cast<QToolButton*>(Bar->widgetForAction(Hinted));
        Settings->setObjectName("CommonInspector_Settings");
        Slider->setObjectName("Trackbar_Settings");
        Slider->setToolTip("Output voltage: 53.50 V"); // follows the register
        Bare->setObjectName("Button_ReadMAC");
        Named->setObjectName("ListView_Devices");
        Named->setAccessibleName("Devices on the bus");
        Caption->setObjectName("Label_Caption");
    }
};

TEST(AccessibilityTest, EveryControlGetsANameAndNamesThereAreKept) {
    TWindow w;
    ASSERT_NE(w.StoreButton, nullptr);
    ASSERT_NE(w.HintedButton, nullptr);
    ASSERT_EQ(ReadName(w.Settings), "") << "Qt names views itself now; this test is moot";
    NameControls(&w.Root);

    const struct {
        QWidget* Control;
        const char* Name;
    } cases[] = {
        {w.Bar, "Settings toolbar"},
        {w.StoreButton, "Store Settings"},
        {w.HintedButton, "Read MAC address list from text file"},
        {w.Settings, "Settings inspector"},
        {w.Slider, "Settings slider"},
        {w.Ok, "OK"},
        {w.Bare, "Read MAC button"},
        {w.Named, "Devices on the bus"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadName(c.Control).toStdString(), c.Name)
            << c.Control->objectName().toStdString();
    // A button's own text stays its name, so it follows a changed caption.
    EXPECT_TRUE(w.Ok->accessibleName().isEmpty());
    w.Ok->setText("Close");
    EXPECT_EQ(ReadName(w.Ok), "Close");
    // A label is read with the control it belongs to, not named by itself.
    EXPECT_TRUE(w.Caption->accessibleName().isEmpty());
}

TEST(AccessibilityTest, ControlsAddedLaterAreNamedOnceBuilt) {
    TWindow w;
    NameControls(&w.Root);
    // A frame arrives after the window was named, and its code sets the
    // object names only after the widgets exist.
    auto* frame = new QWidget(&w.Root);
    auto* readings = new QTreeView(frame);
    auto* bar = new QToolBar(frame);
    readings->setObjectName("CommonInspector_Readings");
    bar->setObjectName("ToolBar_Readings");
    auto* later = new QAction("Save Readings to File", bar);
    bar->addAction(later);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ReadName(readings).isEmpty(); }, 5000));
    EXPECT_EQ(ReadName(readings), "Readings inspector");
    EXPECT_EQ(ReadName(bar), "Readings toolbar");
    EXPECT_EQ(ReadName(bar->widgetForAction(later)), "Save Readings to File");
    // Naming twice changes nothing.
    NameControls(&w.Root);
    NameControls(frame);
    EXPECT_EQ(ReadName(readings), "Readings inspector");
}

} // namespace
} // namespace kalvo::ui
