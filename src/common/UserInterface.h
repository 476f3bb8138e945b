#pragma once
// How the shell's controllers talk to the user. The window implements it with
// Qt dialogs; tests implement it with a script of answers. Main thread only:
// every call may open a modal dialog (a nested event loop), so a caller must
// not hold a device or protocol lock across it.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

enum class TMessageKind { Information, Warning, Error };
enum class TConfirmAnswer { Yes, No, Cancel };

// A file dialog's filter: caption and patterns, such as {"Settings", {"*.set"}}.
struct TFileFilter {
    std::string caption;
    std::vector<std::string> patterns;
};

// A running progress dialog; closed when the object goes away.
class IProgress {
public:
    virtual ~IProgress() = default;
    virtual void SetRange(int min, int max) = 0;
    virtual void SetPosition(int position) = 0;
    virtual void SetText(const std::string& text) = 0;
    // The user pressed Cancel or Escape.
    virtual bool Cancelled() const = 0;
};

class IUserInterface {
public:
    virtual ~IUserInterface() = default;

    virtual void Message(TMessageKind kind, const std::string& caption,
                         const std::string& text) = 0;
    // withCancel adds a Cancel answer; without it the answer is Yes or No.
    virtual TConfirmAnswer Confirm(const std::string& caption, const std::string& text,
                                   bool withCancel = false) = 0;
    // A line of text; none when the user cancelled. password hides the input.
    virtual std::optional<std::string> Input(const std::string& caption, const std::string& prompt,
                                             const std::string& initial, bool password = false) = 0;
    // The selection dialog: an index into items, none when cancelled. With a
    // check box caption the box is shown, initialised from and written back
    // to *checked.
    virtual std::optional<int> Select(const std::string& caption,
                                      const std::vector<std::string>& items, int selected,
                                      const std::string& checkCaption = {},
                                      bool* checked = nullptr) = 0;
    // The selection dialog whose choice may also be typed: one of items or
    // the user's own text (a path the list does not know); none when
    // cancelled. selected is shown first. Without an editable dialog, a pick
    // from the list.
    virtual std::optional<std::string> SelectText(const std::string& caption,
                                                  const std::vector<std::string>& items,
                                                  const std::string& selected,
                                                  const std::string& checkCaption = {},
                                                  bool* checked = nullptr) {
        const auto at = std::find(items.begin(), items.end(), selected);
        const auto index = Select(caption, items, at == items.end() ? 0 : int(at - items.begin()),
                                  checkCaption, checked);
        if (!index || *index < 0 || *index >= int(items.size())) return std::nullopt;
        return items[std::size_t(*index)];
    }
    virtual std::optional<std::string> OpenFile(const std::string& caption,
                                                const std::string& directory,
                                                const std::vector<TFileFilter>& filters) = 0;
    virtual std::optional<std::string> SaveFile(const std::string& caption,
                                                const std::string& suggested,
                                                const std::vector<TFileFilter>& filters) = 0;
    // The busy cursor; calls nest.
    virtual void BeginBusy() = 0;
    virtual void EndBusy() = 0;
    // Opens a progress dialog (caption, range 0..max).
    virtual std::unique_ptr<IProgress> StartProgress(const std::string& caption, int max) = 0;
};

// Shows the busy cursor for a scope.
class TBusyScope {
public:
    explicit TBusyScope(IUserInterface& ui) : FUi(ui) { FUi.BeginBusy(); }
    ~TBusyScope() { FUi.EndBusy(); }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

private:
    IUserInterface& FUi;
};

} // namespace kalvo
