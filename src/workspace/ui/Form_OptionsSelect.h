#pragma once
// The service commands' own dialogs: the bit selection dialog (one check box
// per named bit), the communication parameter dialog and the encapsulation
// port dialog, and TQtServiceDialogs, which runs them for the frame's
// service controller. GUI thread only; every dialog runs through RunDialog.
#include "workspace/ServiceCommands.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;

namespace kalvo::ui {

class TForm_OptionsSelect : public QDialog {
    Q_OBJECT
public:
    TForm_OptionsSelect(QWidget* parent, const std::string& caption,
                        const std::vector<TOption>& options);
    // The options with the states the user chose.
    std::vector<TOption> Options() const;
    QListWidget* List() const { return FList; }

private:
    std::vector<TOption> FOptions;
    QListWidget* FList;
};

class TForm_RectComSetup : public QDialog {
    Q_OBJECT
public:
    TForm_RectComSetup(QWidget* parent, const TComValues& values, unsigned shown, bool serial);
    TComValues Values() const;
    bool AlsoProgram() const;

private:
    void Changed();

    TComValues FOriginal;
    unsigned FShown;
    QComboBox* FBitrate = nullptr;
    QComboBox* FFormat = nullptr;
    QSpinBox* FId = nullptr;
    QSpinBox* FGroupId = nullptr;
    QCheckBox* FAlso = nullptr;
};

class TForm_Encapsulation : public QDialog {
    Q_OBJECT
public:
    TForm_Encapsulation(QWidget* parent, const std::string& host, uint16_t port);
    std::string Host() const;
    uint16_t Port() const;

private:
    QLineEdit* FHost;
    QSpinBox* FPort;
};

class TQtServiceDialogs : public IServiceDialogs {
public:
    explicit TQtServiceDialogs(QWidget* parent) : FParent(parent) {}
    bool SelectOptions(const std::string& caption, std::vector<TOption>& options) override;
    bool EditComParams(TComValues& values, unsigned shown, bool serial, bool& alsoProgram) override;
    bool AskEncapsulationPort(std::string& host, uint16_t& port) override;

private:
    QWidget* FParent;
};

} // namespace kalvo::ui
