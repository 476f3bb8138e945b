#pragma once
// The host/port dialog: host name or dotted address, port, "Reuse
// connection", and a ping of the host that runs on a worker thread so the
// dialog keeps painting. GUI thread only.
#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QAction;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kalvo::ui {

class TForm_SelectIP : public QDialog {
    Q_OBJECT
public:
    // ping: the ping to run (PingHost by default; tests give their own).
    explicit TForm_SelectIP(QWidget* parent = nullptr,
                            std::function<std::string(const std::string&)> ping = {});
    ~TForm_SelectIP() override;

    QString Host() const;
    void SetHost(const QString& host);
    // The port text as a number; 0 when it is not one (OK is disabled then).
    int Port() const;
    void SetPort(int port);
    bool ReuseConnection() const;
    void SetReuseConnection(bool on);
    QCheckBox* CheckBox_Reuse_Connection() const { return FReuse; }
    QLineEdit* Edit_Host() const { return FHost; }
    QLineEdit* Edit_Port() const { return FPort; }
    QAction* Action_Ping() const { return FPing; }
    QPushButton* Button_OK() const { return FOk; }
    bool Pinging() const { return FPinging; }

signals:
    // The ping's answer ("Ping OK, (Nms)" or "Ping Failed"), before the box.
    void pingAnswered(const QString& text);

protected:
    void showEvent(QShowEvent* e) override;

private:
    void StartPing();

    QLineEdit* FHost;
    QLineEdit* FPort;
    QCheckBox* FReuse;
    QAction* FPing;
    QPushButton* FOk;
    std::function<std::string(const std::string&)> FPingFn;
    bool FPinging = false;
    // Shared with a ping's thread, which is left to end on its own: it
    // posts its answer only while the dialog lives (the lock makes the check
    // and the post one step against the dialog's end).
    struct TPingLink {
        std::mutex lock;
        bool alive = true;
    };
    std::shared_ptr<TPingLink> FLink = std::make_shared<TPingLink>();
};

} // namespace kalvo::ui
