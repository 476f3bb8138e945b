// The frame's Logging tab on an in-process bus: four readings chosen in the
// choosers are sampled by the frame's timer and drawn as four traces, and
// Save Log Data writes the CSV in the form the user picks.
#include "workspace/ui/LogView.h"
#include "engine/SimBus.h"
#include "shell/ScriptedUserInterface.h"
#include "shell_ui/UiTestSupport.h"
#include "widgets/QtDispatcher.h"
#include "workspace/ui/Frame_Device.h"
#include "workspace_ui/UiWait.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <gtest/gtest.h>

#include <fstream>

namespace kalvo::ui {
namespace {

using namespace std::chrono_literals;
using test::Until;

const char* kDescription =
    "[RECT]\n"
    "description=Test rectifier\n"
    "init_stages=GetId;GetSupReg\n"
    "run_stages=GetInputRegs;GetInputDiscretes\n"
    "ir_0000=;3;\"Output voltage?g=Readings&u=V\";u_out;\"%.2f\";;;1;100\n"
    "ir_0001=;3;\"Output current?g=Readings&u=A\";i_out;\"%.1f\";;;1;10\n"
    "ir_0002=;3;\"Heat sink temperature?g=Readings&u=C\";t_hs;\"%.1f\";;;1;10\n"
    "ir_0003=;3;\"Output power?g=Readings&u=W\";p_out;\"%.0f\"\n";

TEST(LogView, LogsAndDrawsFourReadingsAndExportsThem) {
    test::App();
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    store.SetText(kDescription);
    bus.add(0x1A, "RECT");
    TQtDispatcher dispatcher;
    test::TScriptedUserInterface ui;
    QPointer<TFrame_Device> frame = new TFrame_Device(nullptr, &bus, 0x1A, &store, &dispatcher);
    frame->SetUserInterface(&ui);
    frame->resize(1280, 800);
    frame->show();
    auto* view = frame->findChild<TLogView*>("TabSheet_Logging");
    ASSERT_NE(view, nullptr);
    frame->findChild<QTabWidget*>("PageControl_Readbacks")->setCurrentWidget(view);
    auto* first = frame->findChild<QComboBox*>("ComboBox_LogItem1");
    ASSERT_TRUE(Until([&] { return first->count() == 5; }, 20s));

    // The user picks one reading per chooser; each label starts as its unit.
    int tick = 0;
    for (int s = 0; s < 4; ++s) {
        auto* chooser = frame->findChild<QComboBox*>(QString("ComboBox_LogItem%1").arg(s + 1));
        chooser->setCurrentIndex(s + 1);
        emit chooser->activated(s + 1);
    }
    EXPECT_EQ(frame->findChild<QLineEdit*>("Edit_LabelLogItem2")->text(), "A");
    EXPECT_TRUE(frame->Wake(TFrame_Device::Wake_Logging));
    // The voltage moves, so the trace is no flat line.
    QTimer ramp;
    QObject::connect(&ramp, &QTimer::timeout, [&] {
        ++tick;
        bus.withSlave(0x1A, [&](sim::SimDevice& d) {
            d.inputRegisters.at(0) = uint16_t(4800 + 40 * (tick % 7));
            d.inputRegisters.at(1) = uint16_t(120 + 5 * (tick % 5));
            d.inputRegisters.at(2) = uint16_t(350 + tick);
            return d.inputRegisters.at(3) = uint16_t(2800 + 30 * (tick % 4));
        });
    });
    ramp.start(300);
    TLogController& log = frame->Controller().Log();
    ASSERT_TRUE(Until([&] { return log.Series(3) && log.Series(3)->LastPos() >= 5; }, 20s));

    auto* chart = frame->findChild<QChartView*>("Image_Log");
    ASSERT_NE(chart, nullptr);
    int traces = 0;
    for (QAbstractSeries* s : chart->chart()->series())
        if (s->isVisible() && static_cast<QLineSeries*>(s)->count() >= 4) ++traces;
    EXPECT_EQ(traces, 4);
    if (const char* dir = getenv("KALVO_SCREENSHOT_DIR")) {
        EXPECT_TRUE(frame->grab().save(QString(dir) + "/logging-tab.png"));
    }

    const std::string file = testing::TempDir() + "/logging_tab.csv";
    ui.SaveAnswers = {file};
    ui.SelectAnswers.push_back({1});
    ASSERT_TRUE(frame->Action(faSaveLogData)->isEnabled());
    frame->Action(faSaveLogData)->trigger();
    std::ifstream csv(file);
    std::string header, row;
    std::getline(csv, header);
    std::getline(csv, row);
    EXPECT_EQ(header, "Time;C;A;W;V\r");
    EXPECT_EQ(row.substr(0, 2), "0;");

    frame->Action(faRestartLog)->trigger();
    EXPECT_EQ(log.Series(0)->LastPos(), 0);
    frame->CloseFrame();
    EXPECT_TRUE(
        Until([&] { return !frame && TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
}

} // namespace
} // namespace kalvo::ui

namespace kalvo::ui {
namespace {

// An outage leaves a gap in the trace: the line stops before it and goes on
// after it, instead of joining the two sides across the missing seconds.
TEST(LogGraph, AGapBreaksTheLine) {
    test::App();
    TLogGraph graph(nullptr, [] {});
    TLogData log;
    for (double v : {1.0, 2.0, std::nan(""), std::nan(""), 3.0, 4.0, std::nan(""), 5.0}) log.Add(v);
    graph.Draw({&log, nullptr, nullptr, nullptr});
    std::vector<std::vector<double>> parts;
    for (QAbstractSeries* s : graph.chart()->series())
        if (auto* line = static_cast<QLineSeries*>(s); line->isVisible()) {
            parts.emplace_back();
            for (const QPointF& p : line->points()) parts.back().push_back(p.y());
        }
    EXPECT_EQ(parts, (std::vector<std::vector<double>>{{1, 2}, {3, 4}, {5}}));
    // Without gaps again, the extra parts go.
    TLogData whole;
    for (double v : {1.0, 2.0, 3.0}) whole.Add(v);
    graph.Draw({&whole, nullptr, nullptr, nullptr});
    int visible = 0;
    for (QAbstractSeries* s : graph.chart()->series()) visible += s->isVisible();
    EXPECT_EQ(visible, 1);
}

} // namespace
} // namespace kalvo::ui
