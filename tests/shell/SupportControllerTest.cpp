// The window's support connection against a support host played by the
// test on loopback, relaying to a simulated local bus: connect and
// disconnect as the user does them, failures told, the host going away, and
// the relay closed with the local connection.
#include "shell/SupportController.h"
#include "link/LoopbackSocket.h"
#include "shell/ScriptedUserInterface.h"
#include "support/SimBusLine.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::Bytes;
using test::LoopbackSocket;
using test::Mbap;

// The window as the controller sees it: the host dialog's answer, the panels.
class TSupportView : public IConnectionView {
public:
    std::optional<TSelectIPValues> Answer; // none: Cancel
    std::vector<TSelectIPValues> Shown;    // what each dialog showed
    std::map<int, std::string> Panels;
    std::vector<std::string> LogLines;

    void SetStatusPanel(int index, const std::string& text) override { Panels[index] = text; }
    void SetDevicePanelCaption(const std::string&) override {}
    void BindConnectButton(TMainAction) override {}
    bool SelectIP(const std::string&, TSelectIPValues& values, bool) override {
        Shown.push_back(values);
        if (!Answer) return false;
        values = *Answer;
        return true;
    }
    void Log(const std::string& text) override { LogLines.push_back(text); }
    void ReloadDeviceData() override {}
    std::vector<std::string> ComPorts() override { return {}; }
    void CloseActiveQuestion() override {}
    bool PowerLineSetup(const std::string&) override { return false; }
};

class SupportControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        local.add(1);
        hostPort = host.listen();
        managers.SetConnected(true);
    }
    // Connect to Nerix with the host's address typed, taken on the host's side.
    void Connect() {
        view.Answer = TSelectIPValues{"127.0.0.1", uint16_t(hostPort), false};
        support.ConnectExecute(&local);
        EXPECT_TRUE(support.Connecting());
        EXPECT_EQ(view.Panels[kSupportStatusPanel],
                  "Support: connecting to 127.0.0.1:" + std::to_string(hostPort));
        peer = host.accept();
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(loop.runUntil([&] { return support.Connected(); }, std::chrono::seconds(10)));
    }
    bool ConnectEnabled() { return managers.ConnectNerix.Enabled(); }
    bool DisconnectEnabled() { return managers.DisconnectNerix.Enabled(); }

    TEventLoopDispatcher loop;
    test::SimBusLine local; // the local bus, with slave 1
    LoopbackSocket host, peer;
    int hostPort = 0;
    test::TScriptedUserInterface ui;
    TSupportView view;
    TMainEnableManagers managers;
    TSupportController support{loop, ui, view, managers};
};

const Bytes kReadTwo{0x01, 0x03, 0x00, 0x0A, 0x00, 0x02};
// The header of its answer: length 7, function 3, four data bytes.
const Bytes kReadTwoHeader{0x00, 0x07, 0, 0, 0, 7, 0x01, 0x03, 0x04};

TEST_F(SupportControllerTest, ConnectRelayAndDisconnectAsTheUserDoes) {
    // Only while the local connection is open.
    managers.SetConnected(false);
    EXPECT_FALSE(ConnectEnabled());
    managers.SetConnected(true);
    EXPECT_TRUE(ConnectEnabled());
    EXPECT_FALSE(DisconnectEnabled());

    Connect();
    // The dialog proposed the text to replace and the default port.
    ASSERT_EQ(view.Shown.size(), 1u);
    EXPECT_EQ(view.Shown[0].Host, "Call Nerix for hostname");
    EXPECT_EQ(view.Shown[0].Port, 502);
    EXPECT_FALSE(ConnectEnabled());
    EXPECT_TRUE(DisconnectEnabled());
    const std::string where = "127.0.0.1:" + std::to_string(hostPort);
    EXPECT_EQ(view.Panels[kSupportStatusPanel], "Support: " + where + ", 0 requests");

    ASSERT_TRUE(peer.send(Mbap(7, kReadTwo)));
    const Bytes answer = peer.receive(kReadTwoHeader.size() + 4);
    ASSERT_EQ(answer.size(), kReadTwoHeader.size() + 4);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 9), kReadTwoHeader);
    ASSERT_TRUE(loop.runUntil([&] { return support.Relayed() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(view.Panels[kSupportStatusPanel], "Support: " + where + ", 1 requests");

    support.DisconnectExecute();
    EXPECT_TRUE(peer.closedByPeer());
    EXPECT_TRUE(ConnectEnabled());
    EXPECT_FALSE(DisconnectEnabled());
    EXPECT_EQ(view.Panels[kSupportStatusPanel], "");
    EXPECT_TRUE(ui.Messages.empty());

    // The next dialog shows what was typed.
    view.Answer.reset();
    support.ConnectExecute(&local);
    ASSERT_EQ(view.Shown.size(), 2u);
    EXPECT_EQ(view.Shown[1].Host, "127.0.0.1");
    EXPECT_FALSE(support.Connecting());
}

TEST_F(SupportControllerTest, AHostThatCannotBeReachedIsTold) {
    LoopbackSocket closed;
    const int refusing = closed.listen();
    closed.close();
    struct {
        const char* What;
        std::string Host;
        int Port;
    } const cases[] = {
        {"refused", "127.0.0.1", refusing},
        {"unknown name", "no-such-host.invalid", 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        ui.Messages.clear();
        view.Answer = TSelectIPValues{c.Host, uint16_t(c.Port), false};
        support.ConnectExecute(&local);
        ASSERT_TRUE(loop.runUntil([&] { return !ui.Messages.empty(); }, std::chrono::seconds(15)));
        EXPECT_EQ(ui.Messages[0].Text,
                  "Failed to connect to Host: '" + c.Host + ":" + std::to_string(c.Port) + "'");
        EXPECT_FALSE(support.Connecting());
        EXPECT_TRUE(ConnectEnabled());
        EXPECT_FALSE(DisconnectEnabled());
        EXPECT_EQ(view.Panels[kSupportStatusPanel], "");
    }
}

TEST_F(SupportControllerTest, TheHostGoingAwayClosesTheSupportConnection) {
    Connect();
    peer.close();
    ASSERT_TRUE(loop.runUntil([&] { return !support.Connected(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(ConnectEnabled());
    EXPECT_EQ(view.Panels[kSupportStatusPanel], "");
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(SupportControllerTest, TheRelayGoesBeforeTheLocalConnectionCloses) {
    Connect();
    // A request on its way while the window disconnects.
    ASSERT_TRUE(peer.send(Mbap(7, kReadTwo)));
    TDispatchTask closing = support.ConnectionClosing();
    EXPECT_FALSE(support.Connected());
    ASSERT_TRUE(closing);
    // The connection's worker waits for it before the port closes.
    std::thread worker(closing);
    worker.join();
    // The request may have been answered before the relay went; then the
    // connection ends.
    const Bytes answer = peer.receive(kReadTwoHeader.size() + 4, 1000);
    EXPECT_TRUE(answer.empty() || answer.size() == kReadTwoHeader.size() + 4);
    EXPECT_TRUE(peer.closedByPeer(1000));
    managers.SetConnected(false);
    EXPECT_FALSE(ConnectEnabled());
    EXPECT_FALSE(DisconnectEnabled());
}

} // namespace
} // namespace kalvo
