/*
 * A read-only text box without line wrap that registers itself with TDeviceInfo when built and
 * unregisters when destroyed; ShowLines replaces the whole text with the lines joined by newlines.
 */
#include "workspace/ui/DeviceInfoView.h"

namespace kalvo::ui {

TDeviceInfoView::TDeviceInfoView(QWidget* parent, TDeviceInfo& info)
    : QPlainTextEdit(parent), FInfo(info) {
    setObjectName("Memo_DeviceInfo");
    setAccessibleName("Device information");
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    FInfo.SetView(this);
}

TDeviceInfoView::~TDeviceInfoView() {
    FInfo.SetView(nullptr);
}

void TDeviceInfoView::ShowLines(const std::vector<std::string>& lines) {
    QString text;
    for (const std::string& line : lines) {
        if (!text.isEmpty()) text += '\n';
        text += QString::fromUtf8(line.data(), qsizetype(line.size()));
    }
    setPlainText(text);
}

} // namespace kalvo::ui
