#pragma once
// Serial ports that arrive and leave, from the kernel's device events (udev),
// read on the GUI thread's event loop through the monitor's file descriptor.
// Without udev (no device manager in a container) it reports nothing.
#include <QObject>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace kalvo::ui {

class TComPortMonitor : public QObject {
    Q_OBJECT
public:
    explicit TComPortMonitor(QObject* parent = nullptr);
    ~TComPortMonitor() override;
    bool Active() const { return FMonitor != nullptr; }

signals:
    // Full device name, such as /dev/ttyUSB0.
    void arrived(const QString& device);
    void removed(const QString& device);

private:
    void Read();

    udev* FUdev = nullptr;
    udev_monitor* FMonitor = nullptr;
    QSocketNotifier* FNotifier = nullptr;
};

} // namespace kalvo::ui
