#include "widgets/Accessibility.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTabBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <vector>

namespace kalvo::ui {
namespace {

// What the first part of an object name says the control is, as the noun
// a person uses for it.
struct TKindWord {
    const char* Prefix;
    const char* Noun;
};
constexpr TKindWord kKindWords[] = {
    {"CommonInspector", "inspector"},
    {"ComponentInspector", "inspector"},
    {"ListView", "list"},
    {"ListBox", "list"},
    {"TreeView", "tree"},
    {"Grid", "grid"},
    {"StringGrid", "grid"},
    {"Trackbar", "slider"},
    {"TrackBar", "slider"},
    {"ToolBar", "toolbar"},
    {"PageControl", "pages"},
    {"TabControl", "tabs"},
    {"Memo", "text"},
    {"RichEdit", "text"},
    {"Edit", "edit box"},
    {"ComboBox", "choice"},
    {"CheckBox", "check box"},
    {"Button", "button"},
    {"ToolButton", "button"},
    {"SpeedButton", "button"},
    {"StatusBar", "status bar"},
    {"SpinEdit", "number"},
};

// Qt's own parts that a user touches, by their object names.
struct TQtPart {
    const char* ObjectName;
    const char* Name;
};
constexpr TQtPart kQtParts[] = {
    {"qt_toolbar_ext_button", "More buttons"},
};

// "PageControl" -> {"Page", "Control"}; "ID2" -> {"ID", "2"}.
QStringList Words(const QString& text) {
    static const QRegularExpression word("[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+");
    QStringList out;
    for (auto it = word.globalMatch(text); it.hasNext();) out << it.next().captured();
    return out;
}

QString Sentence(QStringList words) {
    for (int i = 0; i < words.size(); ++i) {
        QString& w = words[i];
        const bool acronym = w.size() > 1 && w == w.toUpper();
        if (!acronym) w = i == 0 ? w.left(1).toUpper() + w.mid(1).toLower() : w.toLower();
    }
    return words.join(' ');
}

QString StripMnemonic(QString text) {
    text.replace("&&", QString(QChar(0xFFFF)));
    text.remove('&');
    text.replace(QChar(0xFFFF), "&");
    return text.trimmed();
}

// The controls a user works with; containers and labels are read through
// the controls in them.
bool IsControl(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
           qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QTabBar*>(w) || qobject_cast<const QToolBar*>(w) ||
           qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w);
}

// The name Qt gives the control by itself (its text, a buddy label, a
// window title), which follows the text when it changes.
bool HasName(QWidget* w) {
    if (!w->accessibleName().isEmpty()) return true;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface && !iface->text(QAccessible::Name).trimmed().isEmpty();
}

QString ObjectNameOf(const QWidget* w) {
    for (const TQtPart& part : kQtParts)
        if (w->objectName() == QLatin1String(part.ObjectName)) return part.Name;
    return ReadableName(w->objectName());
}

QString NameFor(QWidget* w) {
    if (auto* tool = qobject_cast<QToolButton*>(w); tool && tool->defaultAction()) {
        const QAction* a = tool->defaultAction();
        if (QString t = StripMnemonic(a->text()); !t.isEmpty()) return t;
        if (QString t = a->toolTip().trimmed(); !t.isEmpty()) return t;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        if (QString t = StripMnemonic(button->text()); !t.isEmpty()) return t;
        if (QString t = w->toolTip().trimmed(); !t.isEmpty()) return t;
        return ObjectNameOf(w);
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w); edit && !edit->placeholderText().isEmpty())
        return edit->placeholderText();
    // Views and sliders show changing hints in their tool tips (the register
    // under the pointer), so their object name says better what they are.
    if (QString t = ObjectNameOf(w); !t.isEmpty()) return t;
    return w->toolTip().trimmed();
}

void NameOne(QWidget* w) {
    if (!IsControl(w) || HasName(w)) return;
    if (const QString name = NameFor(w); !name.isEmpty()) w->setAccessibleName(name);
}

// Names the controls added under a named root once the code that adds them
// has set their texts: a child is announced (ChildAdded) while its parent's
// constructor still runs.
class TNamer : public QObject {
public:
    explicit TNamer(QObject* parent) : QObject(parent) {}

    void Adopt(QWidget* root) {
        root->installEventFilter(this);
        NameOne(root);
        const auto children = root->findChildren<QWidget*>();
        for (QWidget* w : children) {
            w->installEventFilter(this);
            NameOne(w);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ChildAdded) return false;
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (!child->isWidgetType() || !watched->isWidgetType()) return false;
        FPending.push_back(static_cast<QWidget*>(child));
        if (!FScheduled) {
            FScheduled = true;
            QTimer::singleShot(0, this, [this] { NamePending(); });
        }
        return false;
    }

private:
    void NamePending() {
        FScheduled = false;
        std::vector<QPointer<QWidget>> pending;
        pending.swap(FPending);
        for (const QPointer<QWidget>& w : pending)
            if (w) Adopt(w);
    }

    std::vector<QPointer<QWidget>> FPending;
    bool FScheduled = false;
};

TNamer* Namer() {
    static QPointer<TNamer> namer;
    if (!namer) namer = new TNamer(QCoreApplication::instance());
    return namer;
}

} // namespace

QString ReadableName(const QString& objectName) {
    if (objectName.isEmpty() || objectName.startsWith("qt_")) return {};
    const qsizetype cut = objectName.indexOf('_');
    if (cut > 0) {
        const QString kind = objectName.left(cut);
        for (const TKindWord& k : kKindWords)
            if (kind == QLatin1String(k.Prefix)) {
                QStringList words = Words(objectName.mid(cut + 1));
                words << QString::fromLatin1(k.Noun);
                return Sentence(words);
            }
    }
    return Sentence(Words(objectName));
}

void NameControls(QWidget* root) {
    if (root) Namer()->Adopt(root);
}

} // namespace kalvo::ui
