// kalvo: the service and monitoring program's window.
#include "common/Dispatcher.h"
#include "common/KeyStore.h"
#include "common/ProgramVersion.h"
#include "shell/CmdIni.h"
#include "shell/InstanceLock.h"
#include "shell/ui/Form_Main.h"
#include "widgets/QtDispatcher.h"
#include "workspace/ui/Frame_Device.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
// Answered before Qt starts, so that a terminal without a display (and
// help2man, which makes the manual page from it) gets them.
constexpr const char* kUsage =
    "usage: kalvo [OPTION...]\n"
    "The service and monitoring window for Modbus field devices (RTU, ASCII, TCP, UDP).\n"
    "\n"
    "options (one dash):\n"
    "  -dev_file FILE          the device description file to use instead of the\n"
    "                          store kept in the settings\n"
    "  -sup_dev_file FILE      a supplemental description file\n"
    "  -add_dev IDS            add devices by ID at start (1,2,5-7)\n"
    "  -open_comport \"PORT;8E1;RS485_Auto;19200\"  connect through a serial port\n"
    "  -open_TCP \"HOST;PORT\"   connect through Modbus TCP\n"
    "  -open_UDP \"HOST;PORT\"   connect through Modbus UDP\n"
    "  -log_file FILE          write the communication log to FILE\n"
    "  -special_dev NAME       a special device type\n"
    "  -scan                   scan the bus after connecting\n"
    "  -devel, -debug_info     developer menus and debug information\n"
    "  -no_splash, -no_web     no splash screen; no web look-ups\n"
    "  -h, --help              this text\n"
    "  --version               the version and licence\n"
    "\n"
    "Settings are kept in ~/.config/kalvo. Without -dev_file the example\n"
    "descriptions of share/kalvo/examples are used until a newer file is imported.\n"
    "A serial port needs membership in the dialout group.\n";

// Ctrl+C, a terminate request or a logout closes the window as its close
// button does (dialogs cancelled, disconnect, settings written), without
// asking, from the event loop rather than the handler.
int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] const auto n = write(gSignalPipe[1], &c, 1);
}

void CloseOnSignals(kalvo::ui::TForm_Main& window) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char c;
        [[maybe_unused]] const auto n = read(gSignalPipe[0], &c, 1);
        window.Terminate();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
} // namespace

int main(int argc, char** argv) {
    // The program's own options, before Qt takes the ones it knows.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            const kalvo::TVersionInfo v;
            std::cout << "kalvo " << v.asString() << "\n" << v.LegalCopyright << "\n";
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Kalvo");
    int result = 0;
    {
        kalvo::ui::TQtDispatcher dispatcher;
        kalvo::SetMainDispatcher(&dispatcher);
        kalvo::TStartupEnvironment env;
        env.Arguments = std::move(args);
        env.ProgramDirectory = kalvo::ProgramDirectory();
        env.Store = kalvo::TKeyStore::CurrentUser();
        // Held until the program ends.
        static kalvo::TInstanceLock instance(kalvo::TKeyStore::DefaultDirectory());
        env.SettingsInUse = !instance.Held();
        env.Dispatcher = &dispatcher;
        std::unique_ptr<kalvo::ui::TForm_Main> window;
        try {
            window = std::make_unique<kalvo::ui::TForm_Main>(std::move(env));
            window->SetDeviceFrameFactory(kalvo::ui::CreateDeviceListFrame);
        } catch (const std::exception& e) {
            QMessageBox::critical(
                nullptr, "Kalvo",
                QString("Kalvo could not start: %1").arg(QString::fromLocal8Bit(e.what())));
            kalvo::SetMainDispatcher(nullptr);
            return 1;
        }
        CloseOnSignals(*window);
        QObject::connect(&app, &QGuiApplication::commitDataRequest, window.get(),
                         [w = window.get()](QSessionManager&) { w->Terminate(); });
        window->show();
        result = QApplication::exec();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        window.reset();
        kalvo::SetMainDispatcher(nullptr);
    }
    return result;
}

// fontconfig and D-Bus keep their state until the process ends; the sanitizer
// builds would report it at every exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
