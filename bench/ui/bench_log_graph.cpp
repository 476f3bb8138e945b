// The Logging tab's graph with four readings logged for a simulated day at
// one sample a second (345,600 samples; 101 points a trace): the time of one
// repaint at 1280 x 800, each after a new sample in every trace, as the
// frame's one-second tick does. Prints the median and the slowest.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
// usage: bench_log_graph [repaints=60]
#include "workspace/LogData.h"
#include "workspace/ui/LogView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace kalvo;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int repaints = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

    std::vector<std::unique_ptr<TLogData>> logs;
    ui::TLogGraph::TSeries series{};
    for (int s = 0; s < TLogController::kSlots; ++s) {
        auto log = std::make_unique<TLogData>();
        log->SetTitle("Reading " + std::to_string(s + 1));
        for (int64_t k = 0; k < 24 * 60 * 60; ++k)
            log->Add(50 + 10 * std::sin(double(k) / 900 + s));
        series[std::size_t(s)] = log.get();
        logs.push_back(std::move(log));
    }
    ui::TLogGraph graph(nullptr, [] {});
    graph.resize(1280, 800);
    graph.show();
    graph.Draw(series);
    QPixmap canvas(graph.size());
    static_cast<QWidget&>(graph).render(&canvas);

    std::vector<double> ms;
    QElapsedTimer timer;
    for (int r = 0; r < repaints; ++r) {
        for (auto& log : logs) log->Add(55);
        timer.start();
        graph.Draw(series);
        static_cast<QWidget&>(graph).render(&canvas); // the paint itself, as the window would do it
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        app.processEvents();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("graph repaint at 1280x800, 4 traces of %d points: median %.2f ms, slowest %.2f ms "
                "(%d repaints)\n",
                logs[0]->LastPos(), ms[ms.size() / 2], ms.back(), repaints);
    return 0;
}
