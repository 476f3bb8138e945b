/*
 * Defines three small service dialogs (bit selection, communication parameters, encapsulation
 * port) and TQtServiceDialogs, which runs each one through RunDialog. Each dialog is built from
 * the caller's values, and getters read the widgets back. The runner reads those getters inside a
 * handler on accepted, because the dialog may be gone by the time RunDialog returns. The caller's
 * in/out arguments change only on acceptance and are left untouched on cancel. The communication
 * dialog shows only the fields picked by its shown mask, and it marks changed and invalid values
 * as the user edits them.
 */
#include "workspace/ui/Form_OptionsSelect.h"

#include "widgets/DialogTracker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kalvo::ui {

namespace {

// Shared by all three dialogs: OK accepts, Cancel rejects, and both buttons get accessible names
// for screen readers and tests.
QDialogButtonBox* OkCancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName("OK");
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName("Cancel");
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

} // namespace

// ---------------------------------------------------------------- bit selection

TForm_OptionsSelect::TForm_OptionsSelect(QWidget* parent, const std::string& caption,
                                         const std::vector<TOption>& options)
    : QDialog(parent), FOptions(options) {
    setWindowTitle(QString::fromStdString(caption));
    setObjectName("Form_OptionsSelect");
    auto* layout = new QVBoxLayout(this);
    // Said inside too: a window manager may show no title.
    auto* heading = new QLabel("<b>" + QString::fromStdString(caption).toHtmlEscaped() +
                                   "</b><br>A checked bit is on in the device. Bits without a "
                                   "name keep the value read.",
                               this);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    FList = new QListWidget(this);
    FList->setAccessibleName("Options");
    // One list row per option, in the same order, which Options relies on to match rows back to
    // options.
    for (const TOption& o : FOptions) {
        auto* item = new QListWidgetItem(QString::fromStdString(o.Caption), FList);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        item->setCheckState(o.Value ? Qt::Checked : Qt::Unchecked);
        // The tooltip shows the option's Tag as its bit number.
        item->setToolTip("Bit " + QString::number(o.Tag));
    }
    layout->addWidget(FList);
    layout->addWidget(OkCancel(this));
    resize(320, 260);
}

// Starts from the options as given and overwrites only Value, by row index. The bound on both
// counts keeps the index inside both the list and the vector.
std::vector<TOption> TForm_OptionsSelect::Options() const {
    std::vector<TOption> out = FOptions;
    for (int i = 0; i < FList->count() && i < static_cast<int>(out.size()); ++i)
        out[static_cast<std::size_t>(i)].Value = FList->item(i)->checkState() == Qt::Checked;
    return out;
}

// ---------------------------------------------------------------- communication parameters

TForm_RectComSetup::TForm_RectComSetup(QWidget* parent, const TComValues& values, unsigned shown,
                                       bool serial)
    : QDialog(parent), FOriginal(values), FShown(shown) {
    setWindowTitle("Set Device Communication Parameters");
    setObjectName("Form_RectComSetup");
    auto* layout = new QVBoxLayout(this);
    auto* warning = new QLabel("Warning: changing these settings may cause connectivity loss!\n"
                               "If communicating on this bus then change 1 setting at a time.",
                               this);
    warning->setWordWrap(true);
    layout->addWidget(warning);
    auto* form = new QFormLayout;
    // A value the lists do not know stays as the device reported it.
    auto combo = [&](const std::vector<std::string>& texts, uint16_t value, const char* name) {
        auto* c = new QComboBox(this);
        c->setAccessibleName(name);
        for (const auto& t : texts) c->addItem(QString::fromStdString(t));
        if (value >= texts.size())
            c->addItem(QString::fromStdString("unknown (" + std::to_string(value) + ")"), value);
        c->setCurrentIndex(value < texts.size() ? value : static_cast<int>(texts.size()));
        // Connected after the current index is set, so filling the dialog does not run Changed.
        connect(c, &QComboBox::currentIndexChanged, this, [this] { Changed(); });
        return c;
    };
    auto spin = [&](uint16_t value, const char* name) {
        auto* s = new QSpinBox(this);
        s->setAccessibleName(name);
        s->setRange(0, 255);
        s->setValue(value);
        // Connected after setValue, for the same reason as the combo boxes.
        connect(s, &QSpinBox::valueChanged, this, [this] { Changed(); });
        return s;
    };
    // A field left out of shown keeps its widget pointer null, and Values and Changed skip null
    // widgets.
    if (shown & csiBitrate)
        form->addRow("Bitrate", FBitrate = combo(ComBitrateTexts(), values.bitrate, "Bitrate"));
    if (shown & csiFormat)
        form->addRow("Format", FFormat = combo(ComFormatTexts(), values.format, "Format"));
    if (shown & csiId) form->addRow("Id", FId = spin(values.id, "Id"));
    if (shown & csiGroupId) form->addRow("GroupId", FGroupId = spin(values.groupId, "GroupId"));
    layout->addLayout(form);
    FAlso = new QCheckBox("Also change program settings", this);
    // The program-settings check box appears only for a serial connection. AlsoProgram reports
    // false while it is hidden.
    FAlso->setVisible(serial);
    layout->addWidget(FAlso);
    layout->addWidget(OkCancel(this));
}

// Starts from the original values, so fields not shown come back exactly as the device reported
// them.
TComValues TForm_RectComSetup::Values() const {
    TComValues v = FOriginal;
    // Only the "unknown" item carries data. While it is selected the original value is returned;
    // otherwise the index is returned. Example: original bitrate 7 with the unknown item selected
    // gives 7, and choosing item 2 gives 2.
    auto index = [](QComboBox* c, uint16_t was) {
        const QVariant unknown = c->currentData();
        return unknown.isValid() ? was : static_cast<uint16_t>(c->currentIndex());
    };
    if (FBitrate) v.bitrate = index(FBitrate, FOriginal.bitrate);
    if (FFormat) v.format = index(FFormat, FOriginal.format);
    if (FId) v.id = static_cast<uint16_t>(FId->value());
    if (FGroupId) v.groupId = static_cast<uint16_t>(FGroupId->value());
    return v;
}

bool TForm_RectComSetup::AlsoProgram() const {
    return FAlso->isVisible() && FAlso->isChecked();
}

// Bolds each changed field and strikes through an Id or GroupId that fails its validity check. It
// then counts the changed fields against the original values.
void TForm_RectComSetup::Changed() {
    const TComValues v = Values();
    int changes = 0;
    auto mark = [&](QWidget* w, bool changed, bool invalid) {
        if (!w) return;
        QFont f = w->font();
        f.setBold(changed);
        f.setStrikeOut(invalid);
        w->setFont(f);
        changes += changed;
    };
    mark(FBitrate, v.bitrate != FOriginal.bitrate, false);
    mark(FFormat, v.format != FOriginal.format, false);
    mark(FId, v.id != FOriginal.id, !ValidComId(v.id));
    mark(FGroupId, v.groupId != FOriginal.groupId, !ValidComGroupId(v.groupId));
    // Two or more changed fields turn the title into a warning, in line with the "1 setting at a
    // time" advice in the label.
    setWindowTitle(changes >= 2 ? "More than one setting changed!"
                                : "Set Device Communication Parameters");
}

// ---------------------------------------------------------------- encapsulation port

TForm_Encapsulation::TForm_Encapsulation(QWidget* parent, const std::string& host, uint16_t port)
    : QDialog(parent) {
    setWindowTitle("Open Encapsulation Port");
    setObjectName("Form_Encapsulation");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    FHost = new QLineEdit(QString::fromStdString(host), this);
    FHost->setAccessibleName("Address");
    FPort = new QSpinBox(this);
    FPort->setAccessibleName("Port");
    // The range keeps the value inside uint16_t, so the cast in Port cannot wrap, and 0 cannot be
    // entered.
    FPort->setRange(1, 65535);
    FPort->setValue(port);
    form->addRow("Address", FHost);
    form->addRow("Port", FPort);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
}

std::string TForm_Encapsulation::Host() const {
    // Surrounding whitespace is dropped from the typed address.
    return FHost->text().trimmed().toStdString();
}

uint16_t TForm_Encapsulation::Port() const {
    return static_cast<uint16_t>(FPort->value());
}

// ---------------------------------------------------------------- running them

bool TQtServiceDialogs::SelectOptions(const std::string& caption, std::vector<TOption>& options) {
    // QPointer turns null if the dialog is destroyed, so the handler below never reads a deleted
    // dialog through it.
    QPointer<TForm_OptionsSelect> form = new TForm_OptionsSelect(FParent, caption, options);
    form->setAttribute(Qt::WA_DeleteOnClose, false);
    // Read before RunDialog deletes it: the result is taken in accept.
    std::vector<TOption> chosen;
    // The dialog itself is the context object, so the connection ends with it. The selected states
    // are copied out at acceptance.
    QObject::connect(form, &QDialog::accepted, form, [&chosen, form] { chosen = form->Options(); });
    // Rejected or closed: options stays as passed in.
    if (RunDialog(form) != QDialog::Accepted) return false;
    options = std::move(chosen);
    return true;
}

bool TQtServiceDialogs::EditComParams(TComValues& values, unsigned shown, bool serial,
                                      bool& alsoProgram) {
    QPointer<TForm_RectComSetup> form = new TForm_RectComSetup(FParent, values, shown, serial);
    // Defaults to the input values, so chosen is never read uninitialised.
    TComValues chosen = values;
    bool also = false;
    QObject::connect(form, &QDialog::accepted, form, [&, form] {
        chosen = form->Values();
        also = form->AlsoProgram();
    });
    // On cancel neither values nor alsoProgram is written.
    if (RunDialog(form) != QDialog::Accepted) return false;
    values = chosen;
    alsoProgram = also;
    return true;
}

bool TQtServiceDialogs::AskEncapsulationPort(std::string& host, uint16_t& port) {
    QPointer<TForm_Encapsulation> form = new TForm_Encapsulation(FParent, host, port);
    std::string h = host;
    uint16_t p = port;
    QObject::connect(form, &QDialog::accepted, form, [&, form] {
        h = form->Host();
        p = form->Port();
    });
    // host and port change only when the dialog is accepted; the trimmed address is what comes
    // back.
    if (RunDialog(form) != QDialog::Accepted) return false;
    host = h;
    port = p;
    return true;
}

} // namespace kalvo::ui
