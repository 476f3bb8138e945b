/*
 * Watches the kernel's tty device events through a udev netlink monitor. A QSocketNotifier on the
 * GUI event loop watches the monitor's descriptor, and Read turns add and remove events into the
 * arrived and removed signals with the device node. A failed set-up step leaves FMonitor null, so
 * Active is false and no notifier exists.
 */
#include "shell/ui/ComPortMonitor.h"

#include <QSocketNotifier>
#include <cstring>
#include <libudev.h>

namespace kalvo::ui {

TComPortMonitor::TComPortMonitor(QObject* parent) : QObject(parent) {
    FUdev = udev_new();
    if (!FUdev) return;
    FMonitor = udev_monitor_new_from_netlink(FUdev, "udev");
    if (!FMonitor ||
        udev_monitor_filter_add_match_subsystem_devtype(FMonitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(FMonitor) < 0) {
        if (FMonitor) udev_monitor_unref(FMonitor);
        FMonitor = nullptr;
        return;
    }
    FNotifier = new QSocketNotifier(udev_monitor_get_fd(FMonitor), QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TComPortMonitor::Read);
}

TComPortMonitor::~TComPortMonitor() {
    // The notifier goes before the monitor whose descriptor it watches.
    delete FNotifier;
    if (FMonitor) udev_monitor_unref(FMonitor);
    if (FUdev) udev_unref(FUdev);
}

void TComPortMonitor::Read() {
    udev_device* dev = udev_monitor_receive_device(FMonitor);
    if (!dev) return;
    const char* action = udev_device_get_action(dev);
    const char* node = udev_device_get_devnode(dev);
    // Events without an action or a device node, and actions other than add and remove, emit
    // nothing.
    if (action && node) {
        const QString device = QString::fromLocal8Bit(node);
        if (std::strcmp(action, "add") == 0)
            emit arrived(device);
        else if (std::strcmp(action, "remove") == 0)
            emit removed(device);
    }
    udev_device_unref(dev);
}

} // namespace kalvo::ui
