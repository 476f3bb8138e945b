// kalvo: the service and monitoring program's window.
#include "common/Dispatcher.h"
#include "common/KeyStore.h"
#include "shell/CmdIni.h"
#include "shell/ui/Form_Main.h"
#include "shell/ui/QtDispatcher.h"

#include <QApplication>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // The program's own options, before Qt takes the ones it knows.
    std::vector<std::string> args(argv + 1, argv + argc);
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
        env.Dispatcher = &dispatcher;
        {
            kalvo::ui::TForm_Main window(std::move(env));
            window.show();
            result = QApplication::exec();
        }
        kalvo::SetMainDispatcher(nullptr);
    }
    return result;
}

// fontconfig keeps its configuration until the process ends; the sanitizer
// builds would report it at every exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
