// Saves the whole X screen as a PNG: kalvo_screen_grab FILE [WIDTH HEIGHT].
// The screenshot script runs it against an Xvfb display, so the pictures show
// the windows as the real program draws them, dialogs included.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: kalvo_screen_grab FILE [WIDTH HEIGHT]\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    const int w = argc == 4 ? std::atoi(argv[2]) : -1;
    const int h = argc == 4 ? std::atoi(argv[3]) : -1;
    const QPixmap shot = screen->grabWindow(0, 0, 0, w, h);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
