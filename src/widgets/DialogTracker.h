#pragma once
// The modal dialogs the program runs, each for the length of its loop. A
// window or frame is deleted only once no dialog loop is on the stack: a
// dialog's loop may be the one that serves the close, and deleting its parent
// (or anything the code below the loop uses) there frees what the loop's
// caller still holds.
//
// GUI thread only.
#include <QPointer>

#include <functional>

class QDialog;
class QObject;

namespace kalvo::ui {

// Runs dialog modally and returns its result; Rejected when it was rejected
// from outside or deleted meanwhile. Takes ownership: the dialog is deleted
// after its loop, unless something deleted it first.
int RunDialog(QDialog* dialog);
// Dialog loops on the stack now.
int RunningDialogs();
// Rejects every running dialog; their loops return soon after.
void RejectRunningDialogs();
// Runs fn, posted, once no dialog loop is on the stack; at once (still
// posted) when none is. Dropped when context is deleted first.
void WhenNoDialogRuns(QObject* context, std::function<void()> fn);

} // namespace kalvo::ui
