/*
 * Runs the frame's service actions on the device from the main thread. Execute checks that no
 * command runs and that the action is enabled, then calls the action's method. Bus work goes
 * through Run, which calls Begin and hands the bus lambda and the done callback to TServiceWorker.
 * Each done callback ends device work with End, either directly or after starting a further Run
 * (read, ask the user, then write). Because Begin returns early while FRunning is set, a chained
 * Run does not begin device work twice. TServiceWorker owns one thread, which Stop joins after
 * dropping FAlive.
 */
#include "workspace/ServiceCommands.h"

#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "common/StringListTypes.h"
#include "common/UserInterface.h"
#include "link/EncapsulationServer.h"
#include "workspace/DeviceFrame.h"

#include <algorithm>
#include <sstream>

namespace kalvo {

namespace {

const std::vector<TFileFilter> kMacFilter = {{"Text Files", {"*.txt"}}, {"All Files", {"*.*"}}};

// The program's one encapsulation server; it belongs to the device bound last.
TEncapsulationServer& ProgramEncapsulationServer() {
    // This function-local static is built on the first call and shared by every TServiceCommands.
    static TEncapsulationServer server;
    return server;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    // Lines are joined with a newline between them and none at the end. A leading empty line
    // leaves out empty, so no newline comes before the next one: {"", "a"} gives "a".
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

const char* Caption(TFrameAction a) {
    // Message captions are the action's hint text.
    return FrameActionInfo(a).hint;
}

} // namespace

// A null dispatcher falls back to the main one.
TServiceWorker::TServiceWorker(TDeviceFrame& frame, IDispatcher* dispatcher)
    : FFrame(frame), FDispatcher(dispatcher ? dispatcher : MainDispatcher()) {}

TServiceWorker::~TServiceWorker() {
    Stop();
}

void TServiceWorker::Stop() {
    // FAlive is dropped before the join. joinable makes a second Stop, such as the destructor's
    // after an explicit Stop, do nothing.
    FAlive.reset();
    if (FWorker.joinable()) FWorker.join();
}

TAdvModbusMasterDevice* TServiceWorker::Device() const {
    return FFrame.Device();
}

// FWorker gets the same dispatcher, defaulted if null, that OnComChanged posts go through.
TServiceCommands::TServiceCommands(TDeviceFrame& frame, IUserInterface& ui,
                                   IServiceDialogs& dialogs, IDispatcher* dispatcher)
    : FFrame(frame), FUi(ui), FDialogs(dialogs),
      FDispatcher(dispatcher ? dispatcher : MainDispatcher()), FWorker(frame, FDispatcher) {}

TServiceCommands::~TServiceCommands() {
    // The worker is stopped first; a command still marked running then has its BeginDeviceWork
    // balanced here.
    FWorker.Stop();
    if (FRunning) FFrame.EndDeviceWork();
}

// These are the actions that Execute has a branch for; any other action returns false.
bool TServiceCommands::Handles(TFrameAction a) {
    switch (a) {
    case faSetSerialNumber:
    case faSetFlagRegister:
    case faSetConfigRegister:
    case faSetScales:
    case faSetExtensionBoard:
    case faSyncClock:
    case faSweepEEPROM:
    case faSetCom:
    case faReadMACList:
    case faEncapsulationOpen:
    case faEncapsulationClose:
        return true;
    default:
        return false;
    }
}

void TServiceCommands::Execute(TFrameAction action) {
    // One command runs at a time, and only with a device, an open frame and the action enabled;
    // anything else is ignored without a message.
    if (FRunning || !FFrame.Device() || FFrame.Closing() || !FFrame.Enable().Enabled(action))
        return;
    switch (action) {
    case faSetSerialNumber:
        SetSerialNumber();
        break;
    case faSetFlagRegister:
        BitRegister(true);
        break;
    case faSetConfigRegister:
        BitRegister(false);
        break;
    case faSetScales:
        SetScales();
        break;
    case faSetExtensionBoard:
        SetExtensionBoard();
        break;
    case faSyncClock:
        SyncClock();
        break;
    case faSweepEEPROM:
        SweepEEPROM();
        break;
    case faSetCom:
        SetCom();
        break;
    case faReadMACList:
        ReadMACList();
        break;
    case faEncapsulationOpen:
        EncapsulationOpen();
        break;
    case faEncapsulationClose:
        EncapsulationClose();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- running

void TServiceCommands::Begin() {
    // The guard makes the Begin of a chained Run do nothing, so read-then-write commands begin
    // device work once.
    if (FRunning) return;
    FRunning = true;
    FFrame.BeginDeviceWork();
    FFrame.Enable().SetServiceRunning(true);
}

void TServiceCommands::End() {
    // The guard lets End be called when nothing began, keeping EndDeviceWork balanced.
    if (!FRunning) return;
    FRunning = false;
    FFrame.Enable().SetServiceRunning(false);
    FFrame.EndDeviceWork();
}

template <class R>
void TServiceCommands::Run(std::function<R(TAdvModbusMasterDevice&)> bus,
                           std::function<void(R)> done) {
    Begin();
    // If the worker refuses the job, the done callback will not run, so End is called here.
    if (!FWorker.Run<R>(std::move(bus), std::move(done))) End();
}

void TServiceCommands::Tell(bool ok, const std::string& caption, const std::string& text) {
    FUi.Message(ok ? TMessageKind::Information : TMessageKind::Error, caption, text);
}

std::string TServiceCommands::DescriptionKey(const char* key) const {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    TRegisterSetHandle set = device ? device->ShownSet() : nullptr;
    TCustomIniFile* ini = device ? device->inifile() : nullptr;
    if (!set || !ini) return {};
    // The ini file is read under TAdvThreadedModbusMasterDevice's description lock, in the section
    // named by the shown set's table id; a missing set or ini gives an empty string.
    std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
    return ini->ReadString(set->TableId(), key, "");
}

std::optional<uint32_t> TServiceCommands::AskU32(const std::string& caption,
                                                 const std::string& prompt, std::string initial) {
    // The loop runs until a valid 32-bit value is entered, the input is cancelled or the retry
    // question is answered with anything but Yes.
    for (;;) {
        auto text = FUi.Input(caption, prompt, initial);
        if (!text) return std::nullopt;
        std::string why;
        if (auto v = ParseUnsigned32(*text, &why)) return v;
        // The text entered comes back for correction.
        if (FUi.Confirm("Error in entered value",
                        "Error in entered value: " + why + " (0 to 4294967295). Enter it again?") !=
            TConfirmAnswer::Yes)
            return std::nullopt;
        // The next round shows the rejected text again.
        initial = *text;
    }
}

// ---------------------------------------------------------------- commands

void TServiceCommands::SetSerialNumber(const std::string& initial) {
    const auto value = AskU32("Enter new serialnumber (decimal)", "serialnumber", initial);
    if (!value) return;
    struct R {
        TBracketResult set;
        TModException read = meOk;
        uint32_t now = 0;
    };
    Run<R>(
        [v = *value](TAdvModbusMasterDevice& d) {
            R r;
            // The unlock bracket covers only the write. The number is read back even when the
            // write failed, so the frame can show what the device holds.
            r.set = RunUnlocked(d, [&] { return d.SetSerialNumber(v, 0); });
            r.read = d.GetSerialNumber(r.now, 0);
            return r;
        },
        [this](R r) {
            End();
            // The frame is updated from the read-back whenever that read succeeds.
            if (r.read == meOk) FFrame.SerialNumberRead(r.now);
            const bool ok = r.set.result == meOk;
            // A write that worked but could not lock the device again counts as not OK and is
            // shown as an error.
            Tell(
                ok && !r.set.lockFailed, Caption(faSetSerialNumber),
                WithLockNote(ok ? "Setting serialnumber OK"
                                : "Setting serialnumber failed: " + ModExceptionToStr(r.set.result),
                             r.set.lockFailed));
        });
}

void TServiceCommands::BitRegister(bool flags) {
    const TFrameAction action = flags ? faSetFlagRegister : faSetConfigRegister;
    const std::string what = flags ? "flag register" : "config register";
    struct Read {
        TModException result = meOk;
        uint16_t value = 0;
    };
    Run<Read>(
        [flags](TAdvModbusMasterDevice& d) {
            Read r;
            r.result = flags ? d.GetFlags(r.value) : d.GetConfigRegister(r.value);
            return r;
        },
        [this, flags, action, what](Read r) {
            if (r.result != meOk) {
                End();
                Tell(false, Caption(action),
                     "Getting " + what + " failed: " + ModExceptionToStr(r.result));
                return;
            }
            // Bit names come from the "flags" or "config" key as a semicolon list. Entry i names
            // bit i, empty entries get no row, and Tag carries the bit index back.
            TSemicolonSeperatedList names(DescriptionKey(flags ? "flags" : "config"));
            std::vector<TOption> options;
            // The word has 16 bits: names past them have none to show.
            for (std::size_t i = 0; i < names.Count() && i < 16; ++i)
                if (!names[i].empty())
                    options.push_back({names[i], (r.value >> i & 1u) != 0, static_cast<int>(i)});
            if (!FDialogs.SelectOptions(flags ? "Select Flags" : "Select Options", options)) {
                End();
                return;
            }
            uint16_t value = r.value; // bits without a row keep what was read
            // Each row sets or clears its bit. For example, read 0x0005 with row 1 checked and row
            // 0 unchecked gives 0x0006.
            for (const TOption& o : options)
                value =
                    static_cast<uint16_t>(o.Value ? value | (1u << o.Tag) : value & ~(1u << o.Tag));
            // When nothing changed, nothing is written and the device is not unlocked.
            if (value == r.value) {
                End();
                Tell(true, Caption(action), "The " + what + " is unchanged: nothing written");
                return;
            }
            // This second Run starts inside the first one's callback. Begin does nothing because
            // FRunning is still true, so device work lasts until this callback's End.
            Run<TBracketResult>(
                [flags, value](TAdvModbusMasterDevice& d) {
                    return RunUnlocked(d, [&] {
                        return flags ? d.SetFlags(value) : d.SetConfigRegister(value, 0);
                    });
                },
                [this, flags, action, what](TBracketResult w) {
                    End();
                    const bool ok = w.result == meOk;
                    Tell(ok && !w.lockFailed, Caption(action),
                         WithLockNote(
                             ok ? (flags ? "Flag register written" : "Config register written")
                                : "Setting " + what + " failed: " + ModExceptionToStr(w.result),
                             w.lockFailed));
                });
        });
}

void TServiceCommands::SetScales() {
    struct Read {
        TModException result = meOk;
        uint32_t u = 0, i = 0;
    };
    Run<Read>(
        [](TAdvModbusMasterDevice& d) {
            Read r;
            r.result = d.GetScales(r.u, r.i);
            return r;
        },
        [this](Read r) {
            if (r.result != meOk) {
                End();
                Tell(false, Caption(faSetScales),
                     "Getting scales failed: " + ModExceptionToStr(r.result));
                return;
            }
            const auto u = AskU32("Enter voltage scale", "Value", std::to_string(r.u));
            // The current scale is asked only when a voltage scale was entered; cancelling either
            // prompt writes nothing.
            const auto i =
                u ? AskU32("Enter current scale", "Value", std::to_string(r.i)) : std::nullopt;
            if (!u || !i) {
                End();
                return;
            }
            if (*u == r.u && *i == r.i) {
                End();
                Tell(true, Caption(faSetScales), "The scales are unchanged: nothing written");
                return;
            }
            Run<TBracketResult>(
                [u = *u, i = *i](TAdvModbusMasterDevice& d) {
                    // Both scales are written in one call inside one bracket.
                    return RunUnlocked(d, [&] { return d.SetScales(u, i); });
                },
                [this](TBracketResult w) {
                    End();
                    const bool ok = w.result == meOk;
                    Tell(ok && !w.lockFailed, Caption(faSetScales),
                         WithLockNote(ok ? "Scales written"
                                         : "Setting scales failed: " + ModExceptionToStr(w.result),
                                      w.lockFailed));
                });
        });
}

void TServiceCommands::SetExtensionBoard() {
    struct Read {
        TModException result = meOk;
        uint16_t board = 0;
    };
    Run<Read>(
        [](TAdvModbusMasterDevice& d) {
            Read r;
            r.result = d.GetExtensionBoard(r.board);
            return r;
        },
        [this](Read r) {
            if (r.result != meOk) {
                End();
                Tell(false, Caption(faSetExtensionBoard),
                     "Getting extensionboard failed: " + ModExceptionToStr(r.result));
                return;
            }
            TSemicolonSeperatedList list(DescriptionKey("extension_board"));
            std::vector<std::string> names(list.Items().begin(), list.Items().end());
            // A board the list does not name is shown as what it is, so a
            // plain OK keeps it.
            if (r.board >= names.size()) names.push_back(std::to_string(r.board) + " (unknown)");
            // For example, with three names and board 5 read, "5 (unknown)" is appended at index 3
            // and current becomes 3; choosing that row writes nothing.
            const int current = std::min<int>(r.board, static_cast<int>(names.size()) - 1);
            const auto chosen = FUi.Select("Pick extension board to use", names, current);
            // Cancel or a negative choice ends without a message; choosing the current row reports
            // that nothing changed.
            if (!chosen || *chosen < 0 || *chosen == current) {
                End();
                if (chosen && *chosen == current)
                    Tell(true, Caption(faSetExtensionBoard),
                         "The extension board is unchanged: nothing written");
                return;
            }
            // The index of the chosen row is the board number written.
            const auto board = static_cast<uint16_t>(*chosen);
            Run<TBracketResult>(
                [board](TAdvModbusMasterDevice& d) {
                    return RunUnlocked(d, [&] { return d.SetExtensionBoard(board, 0); });
                },
                [this](TBracketResult w) {
                    End();
                    const bool ok = w.result == meOk;
                    Tell(ok && !w.lockFailed, Caption(faSetExtensionBoard),
                         WithLockNote(ok ? "Extensionboard written"
                                         : "Setting extensionboard failed: " +
                                               ModExceptionToStr(w.result),
                                      w.lockFailed));
                });
        });
}

void TServiceCommands::SyncClock() {
    // The time is taken on the main thread when the lambda is built, not when the worker runs it;
    // this write uses no unlock bracket.
    Run<TModException>([now = Clock()](TAdvModbusMasterDevice& d) { return d.SetDateTime(0, now); },
                       [this](TModException r) {
                           End();
                           Tell(r == meOk, Caption(faSyncClock),
                                r == meOk
                                    ? "Clock synchronized"
                                    : "Clock synchronization failed: " + ModExceptionToStr(r));
                       });
}

void TServiceCommands::SweepEEPROM() {
    // The user is asked before anything is read or sent.
    if (FUi.Confirm(Caption(faSweepEEPROM),
                    "This will erase all EEPROM data [serialnumber will "
                    "be restored if possible], continue?") != TConfirmAnswer::Yes)
        return;
    std::string why;
    // The addresses to clear come from the "sweep" key; if parsing fails, the parser's reason is
    // shown and nothing is sent.
    const auto addresses = ParseSweepAddresses(DescriptionKey("sweep"), &why);
    if (!addresses) {
        Tell(false, Caption(faSweepEEPROM), why);
        return;
    }
    FFrame.ShowMessage("Clearing the EEPROM...");
    // SweepTiming is copied into the lambda, so the worker uses the timing in force when the sweep
    // started.
    Run<TSweepReport>([a = *addresses,
                       t = SweepTiming](TAdvModbusMasterDevice& d) { return SweepEeprom(d, a, t); },
                      [this](TSweepReport r) {
                          End();
                          FFrame.ShowMessage("");
                          // A serial number that the sweep returns is passed to the frame.
                          if (r.serialNumber) FFrame.SerialNumberRead(*r.serialNumber);
                          Tell(r.ok, Caption(faSweepEEPROM), Join(r.lines));
                      });
}

void TServiceCommands::SetCom() {
    Run<TComRead>(
        [](TAdvModbusMasterDevice& d) { return ReadComParams(d); },
        [this](TComRead read) {
            // Shown is a bit set of the parameters the device has; zero means there are none to
            // edit.
            const unsigned shown = read.Shown();
            if (!shown) {
                End();
                Tell(false, Caption(faSetCom), "The device has no communication parameters to set");
                return;
            }
            TComValues wanted = read.values;
            bool also = false;
            // SerialConnection is an optional callback; if it is unset, the link counts as not
            // serial.
            const bool serial = SerialConnection && SerialConnection();
            // The dialog reopens with the entered values until they pass or the user cancels.
            for (;;) {
                if (!FDialogs.EditComParams(wanted, shown, serial, also)) {
                    End();
                    return;
                }
                // Only writable fields that were changed are checked, so an unchanged id passes
                // even when it is out of range.
                const bool idBad = (read.Writable() & csiId) && wanted.id != read.values.id &&
                                   !ValidComId(wanted.id);
                const bool groupBad = (read.Writable() & csiGroupId) &&
                                      wanted.groupId != read.values.groupId &&
                                      !ValidComGroupId(wanted.groupId);
                // A listed device answers there already: the two would share it.
                const bool idUsed = !idBad && (read.Writable() & csiId) &&
                                    wanted.id != read.values.id && UsedIds &&
                                    UsedIds().count(uint8_t(wanted.id));
                // The used-id test runs only once the id is valid, so the cast to uint8_t keeps
                // its value.
                if (!idBad && !groupBad && !idUsed) break;
                Tell(false, Caption(faSetCom),
                     idBad    ? "A slave ID must be 1 to 247"
                     : idUsed ? "Slave ID " + std::to_string(wanted.id) +
                                    " is already used by a listed device"
                              : "A group ID must be 0 to 247");
            }
            // The old id is taken before the write, so the change notice can name the device as it
            // was.
            const uint8_t oldId = FFrame.Id();
            Run<TComWriteResult>(
                [read, wanted](TAdvModbusMasterDevice& d) {
                    return WriteComParams(d, read, wanted);
                },
                [this, wanted, also, serial, oldId](TComWriteResult w) {
                    End();
                    const bool ok = w.written && !w.failed;
                    // A run that wrote nothing is shown as information with the summary; a write
                    // with any failed field is shown as an error.
                    Tell(ok || !w.written, Caption(faSetCom), w.Summary());
                    TComChange change;
                    change.oldId = oldId;
                    change.values = wanted;
                    // Only what the device confirmed is followed.
                    change.idChanged = (w.written & csiId) && !(w.failed & csiId);
                    const unsigned link = csiBitrate | csiFormat;
                    // A reconnect happens only if the user asked for it, the link is serial and a
                    // bitrate or format write went through.
                    change.reconnect = also && serial && (w.written & link) && !(w.failed & link);
                    if ((change.idChanged || change.reconnect) && OnComChanged) {
                        // Queued: the program's answer may free this frame.
                        auto call = OnComChanged;
                        // OnComChanged is copied into the task, so the posted call does not reach
                        // it through this object.
                        FDispatcher->post([call, change] { call(change); });
                    }
                });
        });
}

void TServiceCommands::ReadMACList() {
    const auto file = FUi.OpenFile("Read MAC List", "", kMacFilter);
    if (!file) return; // nothing is sent
    std::string text, error;
    bool missing = false;
    if (!ReadFileBytes(*file, text, &error, &missing)) {
        Tell(false, Caption(faReadMACList),
             "Reading MAC Address List failed: " + (missing ? std::string("no such file") : error));
        return;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Empty lines are kept; a text ending in a newline adds no extra empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A file of more than 16 lines is rejected whole, before planning.
    if (lines.size() > 16) {
        Tell(false, Caption(faReadMACList),
             "Reading MAC Address List failed: more than 16 lines; nothing was sent");
        return;
    }
    // Ids used by listed devices go to the planner; without UsedIds the set is empty.
    const TMacListPlan plan = PlanMacList(lines, UsedIds ? UsedIds() : std::set<uint8_t>{});
    // Any planning error, or a file with no MAC, sends nothing.
    if (!plan.errors.empty() || plan.macs.empty()) {
        Tell(false, Caption(faReadMACList),
             "Reading MAC Address List failed" +
                 (plan.errors.empty() ? std::string(": the file lists no MAC address")
                                      : ":\n" + Join(plan.errors)) +
                 "\nNothing was sent.");
        return;
    }
    Run<TMacListResult>(
        [macs = plan.macs](TAdvModbusMasterDevice& d) { return AssignMacList(d, macs); },
        [this](TMacListResult r) {
            End();
            // The result is OK only if the send and every assignment's id and group writes
            // succeeded.
            bool ok = r.sendResult == meOk;
            for (const auto& a : r.assignments)
                ok = ok && a.idResult == meOk && a.groupResult == meOk;
            Tell(ok, Caption(faReadMACList), Join(r.Lines()));
        });
}

void TServiceCommands::EncapsulationOpen() {
    // Execute reaches this only with a device present.
    TModbusInspectorMasterDevice* device = FFrame.Device();
    // These defaults are shown in the dialog, which may change both; cancelling returns before the
    // server is bound.
    std::string host = "127.0.0.1";
    uint16_t port = 1502;
    if (!FDialogs.AskEncapsulationPort(host, port)) return;
    // Binding the shared server to this device makes it the owner that ReleaseEncapsulation and
    // EncapsulationClose check.
    device->SetEncapsulationTCPServer(&ProgramEncapsulationServer());
    std::string error;
    const bool ok = device->EncapsulationServerStart(port, host, &error);
    // What the actions offer follows whether the server runs.
    FFrame.Enable().SetEncapsulationOpen(ok);
    // On success, the message shows the port the server reports as bound, not the one asked for.
    if (!ok)
        Tell(false, Caption(faEncapsulationOpen),
             "Starting the server on " + host + ":" + std::to_string(port) + " failed: " + error);
    else
        FFrame.ShowMessage("Encapsulation port open on " + host + ":" +
                           std::to_string(ProgramEncapsulationServer().BoundPort()));
}

void TServiceCommands::ReleaseEncapsulation() {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    // Only the owning device stops the server, so a frame whose device is not bound leaves another
    // device's server running.
    if (!device ||
        !ProgramEncapsulationServer().IsOwner(static_cast<TAdvModbusMasterDevice*>(device)))
        return;
    try {
        device->EncapsulationServerStop();
    } catch (const std::exception&) {
        // The device goes anyway; its release unbinds the server.
    }
    // Whenever the owner stops the server, the action state becomes closed.
    FFrame.Enable().SetEncapsulationOpen(false);
}

void TServiceCommands::EncapsulationClose() {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    try {
        device->EncapsulationServerStop();
        FUi.Message(TMessageKind::Information, Caption(faEncapsulationClose), "TCP Server stopped");
    } catch (const std::exception& e) {
        FUi.Message(TMessageKind::Error, Caption(faEncapsulationClose),
                    std::string("Error in stopping the server: ") + e.what());
    }
    // After the stop, the action state follows the server: open only while it still runs and this
    // device owns it.
    FFrame.Enable().SetEncapsulationOpen(
        ProgramEncapsulationServer().Active() &&
        ProgramEncapsulationServer().IsOwner(static_cast<TAdvModbusMasterDevice*>(device)));
    // The open-port message is cleared whether or not the stop succeeded.
    FFrame.ShowMessage("");
}

} // namespace kalvo
