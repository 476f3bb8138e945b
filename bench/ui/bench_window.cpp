// The workspace under load: 32 devices polled over Modbus TCP from an
// in-process simulator, each in its own device frame, the one in view showing
// 500 registers (250 settings, 250 readings). Meanwhile another client changes
// a setting of the device in view on the simulator every 100 ms, and the user
// edits settings every 200 ms. Reports:
// - the main thread's busy share (its CPU time over wall time);
// - the time from a remote change (the other client's write answered) to the
//   first repaint of the inspector that shows the new value: median and 99th
//   percentile;
// - the longest main-thread stall (the gap between 2 ms timer ticks, minus the
//   interval) while the user edits.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
// usage: bench_window [seconds=20] [devices=32]
#include "engine/ThreadedModbusMasterDevice.h"
#include "link/IpModbusMasterProtocol.h"
#include "widgets/QtDispatcher.h"
#include "sim/SimServer.h"
#include "workspace/ui/Frame_Device.h"
#include "workspace/ui/InspectorModel.h"
#include "workspace/ui/InspectorView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

using namespace kalvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSettings = 250, kReadings = 250;
constexpr uint16_t kWatched = 7; // the setting the other client changes

std::string Description() {
    std::string d =
        "[BENCH]\ninit_stages=GetId;GetSupReg\nrun_stages=GetInputRegs;GetHoldingRegs\n";
    char line[128];
    for (int i = 0; i < kSettings; ++i) {
        std::snprintf(line, sizeof line, "hr_%04x=E;3;\"Setting %d?g=Group_%d\";s%d\n", i, i,
                      i / 25, i);
        d += line;
    }
    for (int i = 0; i < kReadings; ++i) {
        std::snprintf(line, sizeof line, "ir_%04x=;3;\"Reading %d?g=Block_%d\";r%d\n", i, i, i / 25,
                      i);
        d += line;
    }
    return d;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int RowNamed(QAbstractItemModel* m, const QString& name) {
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->index(r, 0).data().toString() == name) return r;
    return -1;
}

// Notes the first paint of the inspector after each new value of the watched
// row, against when the remote write of that value was answered.
class RepaintProbe : public QObject {
public:
    ui::TInspectorModel* model = nullptr;
    int row = -1;
    std::mutex lock;
    std::map<uint16_t, Clock::time_point> writtenAt; // value -> answered
    std::vector<double> latenciesMs;
    std::vector<double> modelMs; // to the model's change of the row
    uint16_t lastSeen = 0xFFFF, lastChanged = 0xFFFF;

    // The model said the row changed: how long after the remote write.
    void RowChanged() {
        bool ok = false;
        const auto shown = static_cast<uint16_t>(
            model->index(row, ui::TInspectorModel::ValueColumn).data().toString().toUInt(&ok));
        if (!ok || shown == lastChanged) return;
        lastChanged = shown;
        std::lock_guard g(lock);
        if (auto it = writtenAt.find(shown); it != writtenAt.end())
            modelMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && row >= 0) {
            bool ok = false;
            const auto shown = static_cast<uint16_t>(
                model->index(row, ui::TInspectorModel::ValueColumn).data().toString().toUInt(&ok));
            if (ok && shown != lastSeen) {
                lastSeen = shown;
                std::lock_guard g(lock);
                if (auto it = writtenAt.find(shown); it != writtenAt.end()) {
                    latenciesMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - it->second)
                            .count());
                    writtenAt.erase(it);
                }
            }
        }
        return QObject::eventFilter(o, e);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const int deviceCount = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 247) : 32;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ui::TQtDispatcher dispatcher;
    SetMainDispatcher(&dispatcher);

    sim::SimBus bus;
    for (int id = 1; id <= deviceCount; ++id)
        bus.add(static_cast<uint8_t>(id)).identification[0x80] = "BENCH";
    sim::SimIpServer server(bus, false);
    const int port = server.Bind("127.0.0.1", 0);
    std::atomic<bool> stopServer{false};
    std::thread serverThread([&] { server.Run(stopServer); });

    TFixedFormatMemIniFile store;
    store.SetText(Description());
    tTcpIpModbusMasterProtocol protocol;
    protocol.SetAddress("127.0.0.1");
    protocol.SetPort(static_cast<uint16_t>(port));
    if (!protocol.Open()) {
        std::fprintf(stderr, "cannot connect to the simulator\n");
        stopServer = true;
        serverThread.join();
        return 1;
    }

    QWidget window;
    window.resize(1100, 800);
    std::vector<ui::TFrame_Device*> frames;
    for (int id = 1; id <= deviceCount; ++id) {
        auto* f = new ui::TFrame_Device(&window, &protocol, static_cast<uint8_t>(id), &store,
                                        &dispatcher);
        f->resize(window.size());
        f->setVisible(id == 1);
        if (id == 1) f->SetWake(ui::TFrame_Device::Wake_Selected, true);
        frames.push_back(f);
    }
    window.show();
    ui::TFrame_Device* inView = frames.front();
    // Frames let go of their devices first; the port closes once they are gone.
    auto shutDown = [&] {
        for (auto* f : frames) f->CloseFrame();
        while (TAdvThreadedModbusMasterDevice::PendingReleases() > 0) {
            app.processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        protocol.Close();
        stopServer = true;
        serverThread.join();
        SetMainDispatcher(nullptr);
    };

    // Until the device in view shows all its rows.
    QElapsedTimer setup;
    setup.start();
    const QString watchedName = QString("Setting %1").arg(kWatched);
    while (RowNamed(inView->SettingsModel(), watchedName) < 0 ||
           inView->ReadingsModel()->rowCount() < kReadings) {
        app.processEvents(QEventLoop::AllEvents, 20);
        if (setup.elapsed() > 60000) {
            std::fprintf(stderr,
                         "the device in view never showed its registers (state %d, %d + %d rows)\n",
                         static_cast<int>(inView->Device()->CurrentState()),
                         inView->SettingsModel()->rowCount(), inView->ReadingsModel()->rowCount());
            shutDown();
            return 1;
        }
    }
    std::printf("devices: %d, rows in view: %d settings + %d readings (set up in %.1f s)\n",
                deviceCount, inView->SettingsModel()->rowCount(),
                inView->ReadingsModel()->rowCount(), setup.elapsed() / 1000.0);

    RepaintProbe probe;
    probe.model = inView->SettingsModel();
    probe.row = RowNamed(probe.model, watchedName);
    inView->SettingsInspector()->viewport()->installEventFilter(&probe);
    QObject::connect(probe.model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) {
                         if (a.row() <= probe.row && probe.row <= b.row()) probe.RowChanged();
                     });
    // A reset of the rows (a reload) moves the watched row.
    QObject::connect(probe.model, &QAbstractItemModel::modelReset,
                     [&] { probe.row = RowNamed(probe.model, watchedName); });

    // The other client: its own connection, writing the watched setting.
    std::atomic<bool> stopRemote{false};
    std::thread remote([&] {
        tTcpIpModbusMasterProtocol link;
        link.SetAddress("127.0.0.1");
        link.SetPort(static_cast<uint16_t>(port));
        if (!link.Open()) return;
        uint16_t value = 20000;
        while (!stopRemote) {
            ++value;
            TModBuffer data{};
            data[0] = 0;
            data[1] = kWatched;
            data[2] = static_cast<uint8_t>(value >> 8);
            data[3] = static_cast<uint8_t>(value);
            uint16_t length = 4;
            TModException r;
            {
                std::lock_guard t(link.TransactionLock());
                r = link.TxRx(1, 6, data, length, true, 0);
            }
            if (r == meOk) {
                std::lock_guard g(probe.lock);
                probe.writtenAt[value] = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        link.Close();
    });

    // The user: an edit of another setting every 200 ms.
    int edits = 0;
    QTimer editor;
    QObject::connect(&editor, &QTimer::timeout, [&] {
        auto* m = inView->SettingsModel();
        const int r = RowNamed(m, QString("Setting %1").arg(100 + edits % 100));
        if (r >= 0)
            m->setData(m->index(r, ui::TInspectorModel::ValueColumn), QString::number(edits % 1000),
                       Qt::EditRole);
        ++edits;
    });
    editor.start(200);

    // The heartbeat: a 2 ms timer; a longer gap is a stall.
    double longestStallMs = 0;
    Clock::time_point lastTick = Clock::now();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longestStallMs = std::max(
            longestStallMs, std::chrono::duration<double, std::milli>(now - lastTick).count() - 2);
        lastTick = now;
    });
    heartbeat.start(2);

    const double cpu0 = ThreadCpuSeconds();
    const auto wall0 = Clock::now();
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();

    stopRemote = true;
    remote.join();
    heartbeat.stop();
    editor.stop();

    std::printf("run: %.1f s, %d user edits, %zu remote changes seen\n", wall, edits,
                probe.latenciesMs.size());
    std::printf("main thread busy: %.1f %% of a core (goal < 25 %%)\n", 100 * cpu / wall);
    std::printf("remote change to repaint: median %.1f ms (goal 50), p99 %.1f ms (goal 150)\n",
                Percentile(probe.latenciesMs, 0.5), Percentile(probe.latenciesMs, 0.99));
    std::printf("  of which to the model's change: median %.1f ms, p99 %.1f ms\n",
                Percentile(probe.modelMs, 0.5), Percentile(probe.modelMs, 0.99));
    std::printf("longest main-thread stall: %.1f ms (goal < 50)\n", longestStallMs);

    shutDown();
    return 0;
}
