#pragma once
// One QApplication for the widget tests, on Qt's offscreen platform unless
// another platform was asked for.
#include <QApplication>

namespace kalvo::test {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "test_shell_ui";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

} // namespace kalvo::test
