#pragma once
// IUserInterface for controller tests: answers come from a script set up by
// the test, and every question asked is recorded. No display needed.
#include "common/UserInterface.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kalvo::test {

class TScriptedUserInterface : public IUserInterface {
public:
    struct TMessage {
        TMessageKind Kind;
        std::string Caption, Text;
    };
    struct TSelectCall {
        std::string Caption;
        std::vector<std::string> Items;
        int Selected;
        std::string CheckCaption;
        bool Checked; // as handed in
    };
    // One answer of the selection dialog: index (none: cancel) and check box.
    struct TSelectAnswer {
        std::optional<int> Index;
        bool Checked = false;
    };
    // One answer of a confirmation; During runs while the box is "open".
    struct TConfirmScript {
        TConfirmScript(TConfirmAnswer answer = TConfirmAnswer::Yes,
                       std::function<void()> during = {})
            : Answer(answer), During(std::move(during)) {}
        TConfirmAnswer Answer;
        std::function<void()> During;
    };

    std::vector<TMessage> Messages;
    std::vector<TSelectCall> SelectCalls;
    std::deque<TSelectAnswer> SelectAnswers;
    // A typed or picked answer of the editable selection; while none is
    // queued, SelectAnswers picks from the list.
    struct TSelectTextAnswer {
        std::optional<std::string> Text; // none: cancel
        bool Checked = false;
    };
    std::deque<TSelectTextAnswer> SelectTextAnswers;
    std::vector<std::string> Confirms;
    std::deque<TConfirmScript> ConfirmAnswers;
    std::deque<std::optional<std::string>> InputAnswers;
    // The files the user picks, one a dialog; none left is Cancel.
    std::deque<std::optional<std::string>> OpenAnswers;
    std::deque<std::optional<std::string>> SaveAnswers;
    // A confirmation without a scripted answer fails the test: for tests that
    // must see every question the code asks.
    bool ConfirmsScriptedOnly = false;
    int Busy = 0;
    int MaxBusy = 0;

    void Message(TMessageKind kind, const std::string& caption, const std::string& text) override {
        Messages.push_back({kind, caption, text});
    }
    TConfirmAnswer Confirm(const std::string&, const std::string& text, bool withCancel) override {
        Confirms.push_back(text);
        if (ConfirmAnswers.empty()) {
            if (ConfirmsScriptedOnly) ADD_FAILURE() << "unexpected question: " << text;
            return withCancel ? TConfirmAnswer::Cancel : TConfirmAnswer::No;
        }
        auto script = std::move(ConfirmAnswers.front());
        ConfirmAnswers.pop_front();
        if (script.During) script.During();
        return script.Answer;
    }
    std::optional<std::string> Input(const std::string&, const std::string&, const std::string&,
                                     bool) override {
        return Next(InputAnswers);
    }
    std::optional<int> Select(const std::string& caption, const std::vector<std::string>& items,
                              int selected, const std::string& checkCaption,
                              bool* checked) override {
        SelectCalls.push_back({caption, items, selected, checkCaption, checked && *checked});
        if (SelectAnswers.empty()) return std::nullopt;
        auto a = SelectAnswers.front();
        SelectAnswers.pop_front();
        if (!checkCaption.empty() && checked) *checked = a.Checked;
        return a.Index;
    }
    std::optional<std::string> SelectText(const std::string& caption,
                                          const std::vector<std::string>& items,
                                          const std::string& selected,
                                          const std::string& checkCaption, bool* checked) override {
        if (SelectTextAnswers.empty())
            return IUserInterface::SelectText(caption, items, selected, checkCaption, checked);
        const auto at = std::find(items.begin(), items.end(), selected);
        SelectCalls.push_back({caption, items, at == items.end() ? -1 : int(at - items.begin()),
                               checkCaption, checked && *checked});
        auto a = SelectTextAnswers.front();
        SelectTextAnswers.pop_front();
        if (!checkCaption.empty() && checked) *checked = a.Checked;
        return a.Text;
    }
    std::optional<std::string> OpenFile(const std::string&, const std::string&,
                                        const std::vector<TFileFilter>&) override {
        return Next(OpenAnswers);
    }
    std::optional<std::string> SaveFile(const std::string&, const std::string&,
                                        const std::vector<TFileFilter>&) override {
        return Next(SaveAnswers);
    }
    void BeginBusy() override {
        ++Busy;
        if (Busy > MaxBusy) MaxBusy = Busy;
    }
    void EndBusy() override { --Busy; }
    std::unique_ptr<IProgress> StartProgress(const std::string&, int) override { return nullptr; }

private:
    static std::optional<std::string> Next(std::deque<std::optional<std::string>>& answers) {
        if (answers.empty()) return std::nullopt;
        auto a = std::move(answers.front());
        answers.pop_front();
        return a;
    }
};

} // namespace kalvo::test
