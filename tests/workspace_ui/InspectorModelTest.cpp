// The inspector model and its view against the binding on an in-process
// bus: rows and headers as the model tells them, edits through setData and
// through the view's editors reaching the slave, repaints of exactly the
// changed rows, collapse/expand, the slider, and the lamp colours.
#include "engine/SimBus.h"
#include "model/NumberText.h"
#include "shell_ui/UiTestSupport.h"
#include "widgets/QtDispatcher.h"
#include "workspace/ui/InspectorView.h"
#include "workspace/ui/TrackBarView.h"
#include "workspace_ui/UiWait.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kalvo::ui {
namespace {

using namespace std::chrono_literals;

// Read into the store in SetUp; the section name matches the table id given to bus.add. The tests
// expect each caption's "g=" part to become an upper-case group header and its "u=" part a unit in
// parentheses, so "Set voltage?g=Power&u=V" shows as "Set voltage (V)" under POWER. The colour
// names of "Fan" are unknown on purpose, and the long caption of ir_0001 exists for the name
// column test.
const char* kDescription =
    "[INSP]\n"
    "init_stages=GetId;GetSupReg\n"
    "run_stages=GetInputRegs;GetInputDiscretes;GetHoldingRegs;GetCoils\n"
    "co_0001=E;6;\"Output enabled?g=Power\";output_on\n"
    "hr_0010=E;3;\"Set voltage?g=Power&u=V\";u_set;\"%.1f\";400;600;1;10\n"
    "hr_0011=;3;\"Current limit?g=Power&u=A\";i_limit;\"%.0f\";0;1000\n"
    "hr_0012=E;5;\"Mode?g=Power\";mode;Off;On;Auto\n"
    "hs_0030=E;8;\"Pin?g=Access&c=*\";pin;\"%s\";0;6\n"
    "id_0000=;6;\"Mains ok?g=Alarm&color=clRed,clGreen\";mains\n"
    "id_0001=;6;\"Fan?g=Alarm&color=clNoSuchColour,clNoSuchColour\";fan\n"
    "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n"
    "ir_0001=;3;\"Output current through the shunt of the main busbar?g=Power&u=A\";i_out\n";

using test::Until;

// The caption of ir_0001 as the model shows it, unit appended;
// TheNameColumnFitsItsLongestNameWithinTheView asserts that it is wider than the view's usual name
// column.
const QString kLongName = "Output current through the shunt of the main busbar (A)";

// Builds one device on the simulated bus with a settings model and a readings model bound to it,
// and starts each test only once Ready holds, so the first poll results are already in the rows.
struct ModelRig : testing::Test {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    // Raw pointer: TearDown deletes it only after the device is gone, so the device never outlives
    // the dispatcher it posts to.
    TQtDispatcher* dispatcher = nullptr;
    std::unique_ptr<TModbusInspectorMasterDevice> dev;
    std::unique_ptr<TInspectorModel> settings, readings;
    // Fatal mode: any breach of the item model contract, during loading or during the test, ends
    // the test at once.
    std::unique_ptr<QAbstractItemModelTester> settingsTester, readingsTester;

    // Virtual and called from SetUp, not from the constructor, so an override in a derived fixture
    // is the text the device loads.
    virtual const char* Description() const { return kDescription; }
    // True once the device monitors, the voltage shows the slave's 480 as "48.0", the readings
    // list has its lamp row and the coil has been read; before rows exist, find gives -1 and the
    // test fails early.
    virtual bool Ready() const {
        const int row = find(*settings, "Set voltage (V)");
        const int coil = find(*settings, "Output enabled");
        return dev->CurrentState() == tdsMonitoring && row >= 0 &&
               value(*settings, row) == "48.0" && find(*readings, "Mains ok") >= 0 && coil >= 0 &&
               !settings->index(coil, 1).data(TInspectorModel::IsUnreadRole).toBool();
    }
    // The order matters: the store holds the text before the device is given it, and the models
    // are bound before start so they follow the device from its first state on.
    void SetUp() override {
        test::App();
        dispatcher = new TQtDispatcher;
        store.SetText(Description());
        bus.add(1, "INSP");
        // 480 at 0x10 is what Ready waits for as "48.0"; input 0 on lights the mains lamp; 100 at
        // 0x11 is the slider's starting value.
        bus.withSlave(1, [](sim::SimDevice& s) {
            s.holding.at(0x10) = 480;
            s.discreteInputs.at(0) = 1;
            return s.holding.at(0x11) = 100;
        });
        dev = std::make_unique<TModbusInspectorMasterDevice>(&bus, 1, "insp");
        dev->SetIniFile(&store);
        // A short pause between polls keeps each Until wait brief.
        dev->SetMonitorSleep(25);
        dev->SetDispatcher(dispatcher);
        settings = std::make_unique<TInspectorModel>(TInspectorSide::Settings);
        readings = std::make_unique<TInspectorModel>(TInspectorSide::Readings);
        // The testers are attached before the models get a device, so the rows appearing are
        // checked as well.
        settingsTester = std::make_unique<QAbstractItemModelTester>(
            settings.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        readingsTester = std::make_unique<QAbstractItemModelTester>(
            readings.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Both sides share one device; the side given at construction decides which registers each
        // model lists.
        settings->SetDevice(dev.get());
        readings->SetDevice(dev.get());
        dev->start();
        // A fatal failure here skips the test body, so no test runs on a half-loaded device.
        ASSERT_TRUE(Until([&] { return Ready(); }));
    }
    // Stops the device, unbinds both models, then destroys the device and only then the
    // dispatcher.
    void TearDown() override {
        dev->Stop(true);
        settings->SetDevice(nullptr);
        readings->SetDevice(nullptr);
        dev.reset();
        delete dispatcher;
    }
    // Searches column 0 by its display text; -1 when no row carries that name, e.g. while the
    // description is still loading.
    static int find(const TInspectorModel& m, const QString& name) {
        for (int r = 0; r < m.rowCount(); ++r)
            if (m.index(r, 0).data().toString() == name) return r;
        return -1;
    }
    // EditRole gives the plain value, not the masked text of a password row or the not-read text.
    static QString value(const TInspectorModel& m, int row) {
        return m.index(row, 1).data(Qt::EditRole).toString();
    }
    // For an unknown name, find gives -1 and the index is invalid.
    QModelIndex valueIndex(const TInspectorModel& m, const QString& name) {
        return m.index(find(m, name), 1);
    }
    // Reads the simulated slave's register through withSlave, which returns what the lambda
    // returns.
    uint16_t holding(uint16_t a) {
        return bus.withSlave(1, [a](sim::SimDevice& s) { return s.holding.at(a); });
    }
    uint8_t coil(uint16_t a) {
        return bus.withSlave(1, [a](sim::SimDevice& s) { return s.coils.at(a); });
    }
};

// Checks the row order, header styling and, per row type, which editor and roles a value cell
// offers.
TEST_F(ModelRig, RowsHeadersAndWhatEachCellTells) {
    QStringList names;
    for (int r = 0; r < settings->rowCount(); ++r) names << settings->index(r, 0).data().toString();
    // Each group header comes before its rows; within POWER the coil comes before the holding
    // registers.
    EXPECT_EQ(names, (QStringList{"ACCESS", "Pin", "POWER", "Output enabled", "Set voltage (V)",
                                  "Current limit (A)", "Mode"}));
    EXPECT_EQ(settings->columnCount(), 2);

    // Row 0 is the ACCESS header.
    const QModelIndex header = settings->index(0, 0);
    EXPECT_TRUE(header.data(TInspectorModel::IsHeaderRole).toBool());
    EXPECT_TRUE(header.data(Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(settings->index(0, 1).flags() & Qt::ItemIsEditable);
    // The role names what a click would do: an expanded group offers esCollapse, and after
    // collapsing, the test below sees esExpand.
    EXPECT_EQ(header.data(TInspectorModel::ExpandStateRole).toInt(), esCollapse);

    // Editors by row: an edit box, a check box, a drop-down; names never edit.
    const QModelIndex volt = valueIndex(*settings, "Set voltage (V)");
    EXPECT_TRUE(volt.flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(settings->index(volt.row(), 0).flags() & Qt::ItemIsEditable);
    EXPECT_EQ(volt.data(Qt::DisplayRole).toString(), "48.0");
    EXPECT_FALSE(volt.data(Qt::FontRole).value<QFont>().underline());
    const QModelIndex limit = valueIndex(*settings, "Current limit (A)");
    // Unlike the other settings, hr_0011 lacks the E flag in the description.
    EXPECT_TRUE(limit.data(Qt::FontRole).value<QFont>().underline()); // not stored in EEPROM
    const QModelIndex onOff = valueIndex(*settings, "Output enabled");
    EXPECT_TRUE(onOff.flags() & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(onOff.flags() & Qt::ItemIsEditable);
    // The slave's coil 1 was never set, so it reads as unchecked.
    EXPECT_EQ(onOff.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    const QModelIndex mode = valueIndex(*settings, "Mode");
    EXPECT_TRUE(mode.data(TInspectorModel::DropDownRole).toBool());
    EXPECT_EQ(mode.data(TInspectorModel::ValuesListRole).toStringList(),
              (QStringList{"Off", "On", "Auto"}));
    const QModelIndex pin = valueIndex(*settings, "Pin");
    // The "c=*" in the caption supplies the mask character.
    EXPECT_EQ(pin.data(TInspectorModel::PasswordCharRole).toChar(), QChar('*'));
    // Headers and names in the button face colour of the palette.
    EXPECT_EQ(volt.data(Qt::BackgroundRole).value<QColor>(),
              settings->Palette().color(QPalette::Button));

    // Readings never edit; a lamp instead of a text for discrete inputs,
    // and the view's colour for a colour name nobody knows.
    for (int r = 0; r < readings->rowCount(); ++r)
        EXPECT_FALSE(readings->index(r, 1).flags() &
                     (Qt::ItemIsEditable | Qt::ItemIsUserCheckable));
    const QModelIndex mains = valueIndex(*readings, "Mains ok");
    // Input 0 is on, so the second of "clRed,clGreen" is used, and clGreen is (0, 128, 0).
    EXPECT_EQ(mains.data(TInspectorModel::LampColorRole).value<QColor>(), QColor(0, 0x80, 0));
    EXPECT_TRUE(mains.data(Qt::DisplayRole).toString().isEmpty());
    // Both colour names are unknown, so the lamp falls back to the palette's base colour.
    EXPECT_EQ(valueIndex(*readings, "Fan").data(TInspectorModel::LampColorRole).value<QColor>(),
              readings->Palette().color(QPalette::Base));
    // A register row gets no lamp colour at all.
    EXPECT_FALSE(
        valueIndex(*readings, "Output voltage (V)").data(TInspectorModel::LampColorRole).isValid());
}

// A table polls only its input registers: the settings and the discrete
// input were never read and must not look like values of the device.
struct UnpolledRig : ModelRig {
    // Built once: the full run_stages list is replaced by input registers only, so holding
    // registers, coils and discrete inputs are never polled.
    const char* Description() const override {
        static std::string text = [] {
            std::string d = kDescription;
            const std::string stages =
                "run_stages=GetInputRegs;GetInputDiscretes;GetHoldingRegs;GetCoils";
            d.replace(d.find(stages), stages.size(), "run_stages=GetInputRegs");
            return d;
        }();
        return text.c_str();
    }
    // Settings are never read here, so readiness waits on an input register instead.
    bool Ready() const override {
        const int row = find(*readings, "Output voltage (V)");
        return dev->CurrentState() == tdsMonitoring && row >= 0 &&
               !readings->index(row, 1).data(TInspectorModel::IsUnreadRole).toBool();
    }
};

TEST_F(UnpolledRig, ValuesNeverReadShowAsNotRead) {
    // An unread value is drawn in the palette's disabled text colour.
    const QColor greyed = settings->Palette().color(QPalette::Disabled, QPalette::Text);
    for (const char* name : {"Set voltage (V)", "Output enabled", "Mode"}) {
        const QModelIndex v = valueIndex(*settings, name);
        EXPECT_EQ(v.data(Qt::DisplayRole).toString(), TInspectorModel::kNotRead) << name;
        EXPECT_TRUE(v.data(TInspectorModel::IsUnreadRole).toBool()) << name;
        // No check state, so an unread coil does not look like one that is off.
        EXPECT_FALSE(v.data(Qt::CheckStateRole).isValid()) << name;
        EXPECT_EQ(v.data(Qt::ForegroundRole).value<QColor>(), greyed) << name;
    }
    const QModelIndex mains = valueIndex(*readings, "Mains ok");
    // No lamp for an input never read, only the not-read text.
    EXPECT_FALSE(mains.data(TInspectorModel::LampColorRole).isValid());
    EXPECT_EQ(mains.data(Qt::DisplayRole).toString(), TInspectorModel::kNotRead);
    // What was read is a value.
    const QModelIndex out = valueIndex(*readings, "Output voltage (V)");
    EXPECT_EQ(out.data(Qt::DisplayRole).toString(), value(*readings, out.row()));
    EXPECT_NE(out.data(Qt::DisplayRole).toString(), TInspectorModel::kNotRead);
    EXPECT_FALSE(out.data(TInspectorModel::IsUnreadRole).toBool());
    // An edit is the user's value from then on.
    settings->setData(valueIndex(*settings, "Set voltage (V)"), "50.0", Qt::EditRole);
    EXPECT_EQ(valueIndex(*settings, "Set voltage (V)").data().toString(), "50.0");
}

TEST_F(ModelRig, SetDataReachesTheDeviceAndRefusesWhatCannotEdit) {
    // The tests expect "52.5" to reach 0x10 as 525, Checked to set coil 1, and "Auto", third of
    // Off;On;Auto, to write 2 to 0x12.
    EXPECT_TRUE(settings->setData(valueIndex(*settings, "Set voltage (V)"), "52.5", Qt::EditRole));
    EXPECT_TRUE(settings->setData(valueIndex(*settings, "Output enabled"), Qt::Checked,
                                  Qt::CheckStateRole));
    EXPECT_TRUE(settings->setData(valueIndex(*settings, "Mode"), "Auto", Qt::EditRole));
    ASSERT_TRUE(Until([&] { return holding(0x10) == 525 && coil(1) == 1 && holding(0x12) == 2; }));

    // Headers, names, readings and the wrong role change nothing.
    const auto before = bus.writes(1).size();
    EXPECT_FALSE(settings->setData(settings->index(0, 1), "1", Qt::EditRole));
    EXPECT_FALSE(
        settings->setData(settings->index(find(*settings, "Mode"), 0), "Off", Qt::EditRole));
    EXPECT_FALSE(readings->setData(valueIndex(*readings, "Output voltage (V)"), "1", Qt::EditRole));
    // A check box row takes CheckStateRole only, so text under EditRole is refused.
    EXPECT_FALSE(settings->setData(valueIndex(*settings, "Output enabled"), "False", Qt::EditRole));
    // Gives any wrongly queued write time to reach the bus before counting.
    Until([] { return false; }, 200ms);
    EXPECT_EQ(bus.writes(1).size(), before);
}

TEST_F(ModelRig, OnlyTheChangedReadingIsRepainted) {
    const int current = find(*readings, kLongName);
    ASSERT_GE(current, 0);
    // Lets the first polls' dataChanged signals pass before the spies start recording.
    Until([] { return false; }, 600ms); // the first reads have been shown
    QSignalSpy changed(readings.get(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(readings.get(), &QAbstractItemModel::modelReset);
    // Input register 1 backs the long-name row, the only reading this change touches.
    bus.withSlave(1, [](sim::SimDevice& s) { return s.inputRegisters.at(1) = 77; });
    ASSERT_TRUE(Until([&] { return value(*readings, current) == "77" && !changed.isEmpty(); }, 5s));
    // Every signal must span exactly that row; no neighbour and no reset.
    for (const QList<QVariant>& args : changed) {
        EXPECT_EQ(args[0].toModelIndex().row(), current);
        EXPECT_EQ(args[1].toModelIndex().row(), current);
    }
    EXPECT_TRUE(reset.isEmpty());

    // Rows the binding names are told one run at a time, nothing between.
    changed.clear();
    // The rows get sorted, 99 and -1 dropped, and neighbours merged: 1 and 2 form one run, 4
    // another, so two signals.
    readings->RepaintRows({4, 1, 2, 99, -1});
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 2);
    EXPECT_EQ(changed[1][0].toModelIndex().row(), 4);
    EXPECT_EQ(changed[1][1].toModelIndex().row(), 4);
}

TEST_F(ModelRig, CollapsingAGroupResetsTheRowsWithoutIt) {
    const int all = settings->rowCount();
    const int power = find(*settings, "POWER");
    QSignalSpy reset(settings.get(), &QAbstractItemModel::modelReset);
    // POWER is the last group, so collapsing it leaves exactly the rows up to and including its
    // header.
    settings->ToggleGroup(power);
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(settings->rowCount(), power + 1);
    EXPECT_EQ(settings->index(power, 0).data(TInspectorModel::ExpandStateRole).toInt(), esExpand);
    settings->ToggleGroup(power);
    EXPECT_EQ(settings->rowCount(), all);
    // Toggling a row that is not a header changes nothing and resets nothing.
    settings->ToggleGroup(find(*settings, "Mode")); // not a header: nothing
    EXPECT_EQ(settings->rowCount(), all);
}

TEST_F(ModelRig, SelectingARowDrivesTheSlider) {
    QWidget panel;
    // The panel is what the bar shows or hides as the selected row allows a slider or not.
    TTrackBarView bar(&panel, &panel);
    bar.SetDevice(dev.get());
    panel.show();
    settings->SelectionModel()->setCurrentIndex(valueIndex(*settings, "Current limit (A)"),
                                                QItemSelectionModel::ClearAndSelect |
                                                    QItemSelectionModel::Rows);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(bar.minimum(), 0);
    // The range matches the 0 and 1000 given for hr_0011 in the description.
    EXPECT_EQ(bar.maximum(), 1000);
    // The slave's 100 at 0x11, with no scaling in "%.0f".
    EXPECT_EQ(bar.value(), 100);
    EXPECT_EQ(bar.toolTip(), "Current limit (0A ... 1000A)");
    EXPECT_EQ(bar.Ticks(), (std::vector<int>{0, 0, 1000}));
    // Moving the slider writes its position to the register.
    bar.setValue(250);
    ASSERT_TRUE(Until([&] { return holding(0x11) == 250; }));
    // The selection stays where it was through the move.
    EXPECT_EQ(settings->SelectedRow(), find(*settings, "Current limit (A)"));
    settings->SelectionModel()->setCurrentIndex(valueIndex(*settings, "Output enabled"),
                                                QItemSelectionModel::ClearAndSelect |
                                                    QItemSelectionModel::Rows);
    // A coil row has no slider, so the panel hides.
    EXPECT_FALSE(panel.isVisible());
    // The bar lets go of the device before TearDown destroys it.
    bar.SetDevice(nullptr);
}

// The editors of the view: typed keys filtered, the edit box committed when
// its row is left, and only then, and only to its own row.
TEST_F(ModelRig, LeavingARowCommitsOnlyItsOwnEditedBox) {
    TInspectorView view(settings.get());
    view.resize(500, 300);
    view.show();
    const QModelIndex volt = valueIndex(*settings, "Set voltage (V)");
    const QModelIndex onOff = valueIndex(*settings, "Output enabled");
    // Making the value cell current opens its editor at once.
    view.setCurrentIndex(volt);
    auto* edit = qobject_cast<QLineEdit*>(view.indexWidget(volt));
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    // Letters are refused; '.' and ',' both give the decimal separator.
    QTest::keyClicks(edit, "5x1,5");
    const QChar sep = QChar::fromLatin1(SystemFormatSettings().DecimalSeparator);
    EXPECT_EQ(edit->text(), QString("51") + sep + "5");
    // Leaving the row commits the box; moving to the coil row must not toggle the coil.
    view.setCurrentIndex(onOff);
    ASSERT_TRUE(Until([&] { return holding(0x10) == 515; }));
    EXPECT_EQ(coil(1), 0);

    // An editor opened and left unchanged writes nothing, nor does leaving
    // the coil row after the edit box of another row was used.
    Until([] { return false; }, 200ms);
    const auto before = bus.writes(1).size();
    view.setCurrentIndex(volt);
    ASSERT_NE(view.indexWidget(volt), nullptr);
    view.setCurrentIndex(onOff);
    view.setCurrentIndex(valueIndex(*settings, "Mode"));
    Until([] { return false; }, 300ms);
    EXPECT_EQ(bus.writes(1).size(), before);
    EXPECT_EQ(coil(1), 0);
}

TEST_F(ModelRig, EditorsCommitOnEnterAndOnAChoice) {
    TInspectorView view(settings.get());
    view.resize(500, 300);
    view.show();
    const QModelIndex volt = valueIndex(*settings, "Set voltage (V)");
    view.setCurrentIndex(volt);
    auto* edit = qobject_cast<QLineEdit*>(view.indexWidget(volt));
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, "44");
    // Return commits "44", which reaches 0x10 as 440.
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(Until([&] { return holding(0x10) == 440; }));

    const QModelIndex mode = valueIndex(*settings, "Mode");
    view.setCurrentIndex(mode);
    auto* combo = qobject_cast<QComboBox*>(view.indexWidget(mode));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), value(*settings, mode.row()));
    // Whichever index is current, the choice differs from it, so a write must follow.
    const int choice = combo->currentIndex() == 1 ? 0 : 1;
    combo->setCurrentIndex(choice);
    // setCurrentIndex alone does not emit activated, the signal a user's pick emits, so the test
    // emits it.
    emit combo->activated(choice);
    ASSERT_TRUE(Until([&] { return holding(0x12) == choice; }));
    EXPECT_EQ(view.indexWidget(mode), nullptr); // a choice closes the list
}

TEST_F(ModelRig, TheKeyboardEditsTheValueOfARowChosenByItsName) {
    TInspectorView view(settings.get());
    view.resize(500, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QModelIndex volt = valueIndex(*settings, "Set voltage (V)");
    const QModelIndex name = volt.siblingAtColumn(TInspectorModel::NameColumn);
    struct Case {
        const char* how;
        std::function<void()> open; // leaves the value's edit box open
        uint16_t written;
    } cases[] = {
        {"a digit", [&] { QTest::keyClick(&view, Qt::Key_4); }, 420},
        {"F2", [&] { QTest::keyClick(&view, Qt::Key_F2); }, 430},
        {"Enter", [&] { QTest::keyClick(&view, Qt::Key_Return); }, 450},
    };
    // Each case writes a different value, so a case cannot pass on the previous case's write; "42"
    // from 420 / 10 is read back as 420.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        view.setFocus();
        // The name cell is current, so the key must open the value's box of the same row.
        view.setCurrentIndex(name);
        // Selecting the name may open the value at once; the key then finds
        // an open box, which it must leave open.
        if (auto* open = view.indexWidget(volt)) {
            QTest::keyClick(open, Qt::Key_Escape);
            view.setFocus();
        }
        // The key is tested on a closed box only.
        ASSERT_EQ(view.indexWidget(volt), nullptr);
        c.open();
        auto* edit = qobject_cast<QLineEdit*>(view.indexWidget(volt));
        ASSERT_NE(edit, nullptr);
        edit->selectAll();
        QTest::keyClicks(edit, QString::number(c.written / 10));
        QTest::keyClick(edit, Qt::Key_Return);
        ASSERT_TRUE(Until([&] { return holding(0x10) == c.written; }));
    }
}

TEST_F(ModelRig, ClickingAHeadersBoxCollapsesAndExpandsItsGroup) {
    TInspectorView view(settings.get());
    view.resize(500, 300);
    view.show();
    const int all = settings->rowCount();
    const int power = find(*settings, "POWER");
    // Clicks the centre of the toggle box inside the header's name cell.
    auto clickBox = [&] {
        const QRect cell = view.visualRect(settings->index(power, 0));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                          TInspectorDelegate::ToggleRect(cell).center());
    };
    clickBox();
    ASSERT_TRUE(Until([&] { return settings->rowCount() == power + 1; }));
    // A header's name spans both columns.
    EXPECT_TRUE(view.isFirstColumnSpanned(power, {}));
    clickBox();
    ASSERT_TRUE(Until([&] { return settings->rowCount() == all; }));
    // A click on the header's name elsewhere only selects it.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      view.visualRect(settings->index(power, 0)).center());
    Until([] { return false; }, 100ms);
    EXPECT_EQ(settings->rowCount(), all);
}

// A caption longer than the name column's least width widens it, up to a
// share of the view that leaves the values room.
TEST_F(ModelRig, TheNameColumnFitsItsLongestNameWithinTheView) {
    TInspectorView view(readings.get());
    // Measured in the view's own font, as its column is sized.
    const int nameWidth = view.fontMetrics().horizontalAdvance(kLongName);
    ASSERT_GT(nameWidth, TInspectorView::kNameWidth);
    view.resize(nameWidth * 3, 300);
    view.show();
    EXPECT_GE(view.columnWidth(TInspectorModel::NameColumn), nameWidth);
    // Narrower: the names give way, and the values are never pushed out of
    // sight (no sideways scrolling), down to a view too narrow for the
    // column's usual width.
    for (const int width : {nameWidth, TInspectorView::kNameWidth}) {
        view.resize(width, 300);
        // Waits until the resize reaches the viewport before checking the columns.
        ASSERT_TRUE(Until([&] { return view.viewport()->width() < width; }));
        Until([] { return false; }, 200ms); // the header stretches its last column later
        const int vp = view.viewport()->width();
        // The name column never takes more than the share the view allows for this viewport width.
        EXPECT_LE(view.columnWidth(TInspectorModel::NameColumn), TInspectorView::MaxNameWidth(vp))
            << width;
        EXPECT_LE(view.columnWidth(TInspectorModel::NameColumn) +
                      view.columnWidth(TInspectorModel::ValueColumn),
                  vp)
            << width;
        // Names and values together fit the viewport, so no sideways scrolling is needed.
        EXPECT_FALSE(view.horizontalScrollBar()->isVisible()) << width;
    }
    // The name cut short is there whole in a tip; a short one gets none.
    auto tipAt = [&](const QString& name) {
        // Sends the view a tooltip help event at the middle of the row's name cell; empty when no
        // tip appears.
        const QRect cell = view.visualRect(readings->index(find(*readings, name), 0));
        QHelpEvent help(QEvent::ToolTip, cell.center(),
                        view.viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(view.viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tipAt("Mains ok"), QString());
    EXPECT_EQ(tipAt(kLongName), kLongName);
}

TEST_F(ModelRig, PasswordRowsAreMaskedAndTheirEditorsTakeAnyKey) {
    TInspectorView view(settings.get());
    view.show();
    const QModelIndex pin = valueIndex(*settings, "Pin");
    // The pin is a string register; the value is given here, then read back from the device.
    EXPECT_TRUE(settings->setData(pin, "ab1", Qt::EditRole));
    ASSERT_TRUE(Until([&] { return value(*settings, pin.row()) == "ab1"; }));
    // One mask character per character of the value: three for "ab1".
    EXPECT_EQ(pin.data(Qt::DisplayRole).toString(), "***");
    view.setCurrentIndex(pin);
    auto* edit = qobject_cast<QLineEdit*>(view.indexWidget(pin));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    edit->selectAll();
    // Unlike the numeric box, the password box filters nothing.
    QTest::keyClicks(edit, "x.y-z");
    EXPECT_EQ(edit->text(), "x.y-z");
}

TEST_F(ModelRig, ALampIsLargeEnoughToReadAtAGlance) {
    TInspectorView view(readings.get());
    view.resize(500, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QModelIndex mains = valueIndex(*readings, "Mains ok");
    // The value cell of the lamp row.
    const QRect cell = view.visualRect(mains);
    const QImage image = view.viewport()->grab().toImage();
    const QColor lamp = mains.data(TInspectorModel::LampColorRole).value<QColor>();
    // Lamp pixels across the middle of its cell, and down through it.
    int across = 0, down = 0;
    for (int x = cell.left(); x <= cell.right(); ++x)
        across += image.pixelColor(x, cell.center().y()) == lamp;
    // A column through the lamp's middle, two pixels in from the cell's left edge, as the lamp is
    // drawn.
    const int lampX = cell.left() + 2 + cell.height() / 2;
    for (int y = cell.top(); y <= cell.bottom(); ++y) down += image.pixelColor(lampX, y) == lamp;
    // At least 14 lamp-coloured pixels each way.
    EXPECT_GE(across, 14);
    EXPECT_GE(down, 14);
}

// The ways description files name a colour: constant names, hex and decimal numbers, palette
// entries, web names and text that names no colour.
TEST(InspectorColorTest, NamesAndNumbersOfTheDescriptionFiles) {
    test::App();
    const QPalette palette;
    struct Case {
        const char* text;
        QColor expected; // invalid: no colour
    } cases[] = {
        {"clRed", QColor(255, 0, 0)},
        {"CLLIME", QColor(0, 255, 0)},
        {"clGreen", QColor(0, 128, 0)},
        {"$0000FF", QColor(255, 0, 0)},
        {"0xFF0000", QColor(0, 0, 255)},
        {"255", QColor(255, 0, 0)},
        {"clBtnFace", palette.color(QPalette::Button)},
        {"-16777201", palette.color(QPalette::Button)}, // the button face by number
        {"clHotLight", palette.color(QPalette::Link)},
        {"green", QColor(0, 128, 0)}, // the names a web page knows
        {"Red", QColor(255, 0, 0)},
        {"#00c000", QColor(0, 0xC0, 0)},
        {"clNoSuch", QColor()},
        {"", QColor()},
        {"$", QColor()},
        {"12ab", QColor()},
        {"$1FFFFFFF", QColor()},
        {"$FF0000FE", QColor()},   // a desktop colour nobody has
        {"99999999999", QColor()}, // beyond 32 bits
        {"2147483648", QColor()},  // beyond a signed 32-bit number
    };
    // An invalid expected colour matches only a result that is invalid as well.
    for (const Case& c : cases)
        EXPECT_EQ(InspectorColorByName(c.text, palette), c.expected) << c.text;
}

} // namespace
} // namespace kalvo::ui
