// The main window with its device frames, in this process on a virtual X
// server, against the simulator with two rectifiers over TCP: both devices
// poll, and a set point typed into the settings inspector of the selected
// one reaches the simulator, whose output then follows it in the readings.
#include "common/Dispatcher.h"
#include "common/KeyStore.h"
#include "shell/ui/Form_Main.h"
#include "widgets/QtDispatcher.h"
#include "support/TestSupport.h"
#include "workspace/ui/Frame_Device.h"
#include "workspace/ui/InspectorModel.h"
#include "workspace/ui/InspectorView.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QSplitter>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kalvo::ui {
namespace {

using namespace std::chrono_literals;

// Polls the condition, pumping Qt events for up to 20 ms and flushing deferred deletions each
// round, with a 5 ms pause between rounds. Returns false once the limit has passed without the
// condition becoming true.
bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Linear search of column 0 by display text. Returns -1 when no row has that name.
int RowOf(TInspectorModel* model, const QString& name) {
    for (int r = 0; r < model->rowCount(); ++r)
        if (model->index(r, 0).data().toString() == name) return r;
    return -1;
}

TEST(WindowSimulatorTest, ASetPointTypedInTheInspectorReachesTheSimulator) {
    if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    test::TempDir dir;
    test::XvfbDisplay xvfb("1280x900x24");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    const std::string desc = std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini";
    test::Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--desc", desc, "--type", "KR-4810",
                       "--ids", "1,2"});
    const auto port = sim.waitFor("tcp: 127.0.0.1:");
    ASSERT_TRUE(port);
    // These must be set before QApplication is built: the xcb platform then connects to the Xvfb
    // display, and configuration goes to the temporary directory.
    setenv("DISPLAY", (":" + xvfb.display()).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);

    int argc = 1;
    char name[] = "test_workspace_e2e";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    TQtDispatcher dispatcher;
    SetMainDispatcher(&dispatcher);
    {
        TStartupEnvironment env;
        env.Arguments = {"-no_splash", "-no_web", "-dev_file", desc,
                         "-add_dev",   "1,2",     "-open_TCP", "127.0.0.1;" + *port};
        env.ProgramDirectory = dir.path() + "/";
        env.Store = TKeyStore::CurrentUser();
        env.Dispatcher = &dispatcher;
        TForm_Main window(std::move(env));
        window.SetDeviceFrameFactory(CreateDeviceListFrame);
        window.resize(1200, 800);
        window.show();

        // Both devices poll.
        auto frames = [&] { return window.findChildren<TFrame_Device*>(); };
        ASSERT_TRUE(Until([&] {
            const auto all = frames();
            if (all.size() != 2) return false;
            for (TFrame_Device* f : all)
                if (!f->Device() || f->Device()->CurrentState() != tdsMonitoring) return false;
            return true;
        })) << "frames: "
            << frames().size();

        // The second device, selected in the list, shows its frame.
        window.DeviceList()->setCurrentRow(1);
        TFrame_Device* frame = nullptr;
        ASSERT_TRUE(Until([&] {
            for (TFrame_Device* f : frames())
                if (f->isVisible() && f->id() == 2 && f->ClientPanel()->isVisible()) frame = f;
            return frame != nullptr;
        }));
        TInspectorModel* settings = frame->SettingsModel();
        // The settings row may appear before its value. The test waits for both, and 53.50 is the
        // value the simulator reports before any edit.
        ASSERT_TRUE(Until([&] { return RowOf(settings, "Output voltage (V)") >= 0; }));
        const int row = RowOf(settings, "Output voltage (V)");
        ASSERT_TRUE(Until(
            [&] { return settings->index(row, 1).data(Qt::EditRole).toString() == "53.50"; }));

        // Typed into the row's edit box and confirmed with Enter, as a user does.
        TInspectorView* view = frame->SettingsInspector();
        view->activateWindow();
        view->setFocus();
        const QModelIndex cell = settings->index(row, 1);
        view->setCurrentIndex(cell);
        view->edit(cell);
        QLineEdit* editor = nullptr;
        ASSERT_TRUE(Until([&] { return (editor = view->findChild<QLineEdit*>()) != nullptr; }, 5s));
        editor->selectAll();
        QTest::keyClicks(editor, "50.00");
        // The editor's text is captured before Return, because confirming the edit may close the
        // editor.
        const QString typed = editor->text();
        QTest::keyClick(editor, Qt::Key_Return);
        EXPECT_EQ(typed.toStdString(), "50.00");

        // The simulator's output follows the new set point (it lags a little);
        // the readings show it, and the other device kept its own.
        TInspectorModel* readings = frame->ReadingsModel();
        auto output = [&](TInspectorModel* m) {
            const int r = RowOf(m, "Output voltage (V)");
            return r < 0 ? -1.0 : m->index(r, 1).data(Qt::EditRole).toString().toDouble();
        };
        // The output lags the set point, so the readings are polled for up to 20 seconds with a
        // tolerance of 0.05.
        EXPECT_TRUE(Until([&] { return std::abs(output(readings) - 50.0) < 0.05; }, 20s))
            << output(readings);
        EXPECT_EQ(settings->index(row, 1).data(Qt::EditRole).toString(), "50.00");
        for (TFrame_Device* f : frames()) {
            if (f->id() != 1) continue;
            // Device 1 must still read 53.5 after device 2's change.
            EXPECT_TRUE(Until([&] { return std::abs(output(f->ReadingsModel()) - 53.5) < 0.05; }))
                << output(f->ReadingsModel());
        }
        window.close();
    }
    // The wait result is ignored. The dispatcher is unset only after the released devices are gone
    // or 10 seconds pass.
    Until([] { return TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }, 10s);
    SetMainDispatcher(nullptr);
}

} // namespace
} // namespace kalvo::ui
