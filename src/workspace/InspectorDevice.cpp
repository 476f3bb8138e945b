/*
 * Defines an inspector-backed threaded Modbus master device. When a register set arrives on the
 * main thread, it splits the visible registers into a settings list (kinds 1, 3, 5, 6, 7) and a
 * readings list (kinds 0, 2, 4), grouped under header rows. For each side it keeps a list of shown
 * row indexes that turns a view row number into a row. The views ask their row questions through
 * RowAt, edits and slider moves write registers through Commit and TrackbarChanged, and change
 * lists from reads repaint only the rows affected. A counter of local EEPROM edits, compared with
 * a store's ticket, decides when the unstored-changes flag may clear.
 */
#include "workspace/InspectorDevice.h"

#include "common/StringListTypes.h"
#include "model/NumberText.h"

#include <algorithm>
#include <cstdio>

namespace kalvo {

namespace {

// The order of register classes within a group, as their class names sort
// without case: coils, holding, holding string, mfg coils, mfg holding;
// then discrete inputs, input registers, input strings.
int ClassRank(const TModbusMasterRegister* reg) {
    // Kinds outside 0..7 rank 8 and sort after every known kind within their group.
    switch (reg->TableKind()) {
    case 1:
        return 0;
    case 3:
        return 1;
    case 5:
        return 2;
    case 6:
        return 3;
    case 7:
        return 4;
    case 0:
        return 5;
    case 2:
        return 6;
    case 4:
        return 7;
    }
    return 8;
}

bool Hidden(const TModbusRegister* reg) {
    // Hidden and extension registers never get a row. Fill filters again, and debug rows also
    // depend on FShowDebugInfo.
    return reg->Definition().AttrHidden() || reg->Definition().IsExtension();
}

bool IsHolding(const TModbusMasterRegister* reg) {
    // Only kinds 3 and 7 count as holding, for editing and for the slider.
    return reg->TableKind() == 3 || reg->TableKind() == 7;
}

// Every row of one inspector, grouped: register rows sorted by group (ASCII
// case folded), class and address, with a header before each change of group.
std::vector<TInspectorRow> Grouped(std::vector<TModbusMasterRegister*> regs) {
    // Rows are sorted by folded group, then by ClassRank, then by address, so each group's rows
    // come together before the headers are inserted.
    std::sort(regs.begin(), regs.end(), [](TModbusMasterRegister* a, TModbusMasterRegister* b) {
        const std::string ga = FoldText(a->Definition().Group());
        const std::string gb = FoldText(b->Definition().Group());
        if (ga != gb) return ga < gb;
        if (ClassRank(a) != ClassRank(b)) return ClassRank(a) < ClassRank(b);
        return a->Address() < b->Address();
    });
    std::vector<TInspectorRow> rows;
    std::string current = "aBadCafe";
    for (TModbusMasterRegister* reg : regs) {
        const std::string group = reg->Definition().Group();
        // A header row, with a null register and the group as text ("-" when the group is empty),
        // goes in whenever the group differs from the previous row's.
        if (group != current) {
            current = group;
            rows.push_back({group.empty() ? "-" : group, nullptr});
        }
        // Register rows carry their caption and value as of build time; RowName and RowValue read
        // the register afresh.
        rows.push_back({reg->Caption() + "=" + reg->AsString(), reg});
    }
    return rows;
}

} // namespace

TModbusInspectorMasterDevice::TModbusInspectorMasterDevice(tModbusMasterProtocol* AProtocol,
                                                           uint8_t AAddress, std::string AName)
    : TAdvThreadedModbusMasterDevice(AProtocol, AAddress, std::move(AName)) {
    // With unknown registers off, the initial actions are only tmdGetId.
    SetScanUnknown(false);
    SetCollectChanges(true);
}

TModbusInspectorMasterDevice::~TModbusInspectorMasterDevice() {
    // A set held elsewhere outlives this device: its registers no longer
    // call back into it.
    for (const TInspectorRow& row : FSettings)
        if (row.reg && row.reg->Definition().AttrEEPROM()) row.reg->SetOnLocalChanged({});
    // The rows point into the shown set: they go first.
    FSettings.clear();
    FReadings.clear();
    FSet.reset();
}

void TModbusInspectorMasterDevice::SetScanUnknown(bool v) {
    FScanUnknown = v;
    // Scanning unknown registers adds tmdGetSupReg to the initial actions.
    SetInitActions(ActionBit(tmdGetId) | (v ? ActionBit(tmdGetSupReg) : 0));
}

void TModbusInspectorMasterDevice::SetEepromChanged(bool v) {
    // exchange returns the old value, so the handler hears only real changes of the flag.
    if (FEepromChanged.exchange(v) == v) return;
    // Scripts and the fast stop change registers on their own threads; the
    // handler changes actions, so it hears of it on the main thread.
    IDispatcher* d = EventDispatcher();
    if (!d || d->IsMainThread()) {
        if (FOnEepromValueChanged) FOnEepromValueChanged(this, v);
        return;
    }
    PostToMain([this, v] {
        if (FOnEepromValueChanged) FOnEepromValueChanged(this, v);
    });
}

void TModbusInspectorMasterDevice::SetTrackbar(ITrackBarView* bar) {
    FTrackBar = bar;
    // Clearing the register together with the bar stops RefreshTrackbar and TrackbarChanged, which
    // both need both.
    if (!bar) FTrackbarReg = nullptr;
}

TModException TModbusInspectorMasterDevice::StoreEeprom(int tries) {
    const TModException r = TAdvThreadedModbusMasterDevice::StoreEeprom(tries);
    // The flag stays set only if it was set and the store failed; a successful store clears it.
    SetEepromChanged(EepromChanged() && r != meOk);
    return r;
}

// A setting changed after the store was asked for is not in what it stored.
void TModbusInspectorMasterDevice::StoreFinished(TModException result, uint64_t ticket) {
    // ticket is the edit count at the time the store was asked for. For example, with ticket 7, an
    // edit during the store makes the count 8, so the flag stays set.
    if (result == meOk && FEepromEdits.load() == ticket) SetEepromChanged(false);
}

// ---------------------------------------------------------------- rows

void TModbusInspectorMasterDevice::BuildRows(const TRegisterSet& set,
                                             std::vector<TInspectorRow>& settings,
                                             std::vector<TInspectorRow>& readings) {
    // Missing tables are skipped and hidden registers dropped before grouping.
    auto collect = [&set](std::initializer_list<int> kinds) {
        std::vector<TModbusMasterRegister*> regs;
        for (int kind : kinds)
            if (TModbusMasterRegisters* table = set.Table(kind))
                for (std::size_t i = 0; i < table->Count(); ++i) {
                    auto* reg = table->MasterItem(i);
                    if (!Hidden(reg)) regs.push_back(reg);
                }
        return regs;
    };
    settings = Grouped(collect({1, 3, 5, 6, 7}));
    readings = Grouped(collect({0, 2, 4}));
}

void TModbusInspectorMasterDevice::RegisterSetReadyOnMain(const TRegisterSetHandle& set) {
    std::vector<TInspectorRow> settings, readings;
    BuildRows(*set, settings, readings);
    // Written at once from the inspector; E registers mark the settings as
    // changed but not stored.
    for (const TInspectorRow& row : settings) {
        if (!row.reg) continue;
        row.reg->SetAutoUpdate(true);
        row.reg->SetQueued(false);
        // Each handler bumps the edit count before raising the flag; StoreFinished compares that
        // count with its ticket.
        if (row.reg->Definition().AttrEEPROM())
            row.reg->SetOnLocalChanged(TNotifyEvent::Of(this, 1, [this](TObject*) {
                // Local changes come from the main thread (edits) or from
                // threads of the user's scripts.
                ++FEepromEdits;
                SetEepromChanged(true);
            }));
    }
    // The slider's register belongs to the old set, so it is released and its update delay reset
    // before FSet replaces that set.
    HideTrackbar();
    FSettings = std::move(settings);
    FReadings = std::move(readings);
    // The per-row view data is reset to one default entry per row, indexed like the rows.
    FSettingsData.assign(FSettings.size(), {});
    FReadingsData.assign(FReadings.size(), {});
    FSet = set; // the old set (and the old rows' registers) may go now
    for (TInspectorSide side : {TInspectorSide::Settings, TInspectorSide::Readings}) {
        Fill(side);
        // The selection is cleared on both sides, because old row numbers no longer mean the same
        // rows.
        if (IInspectorView* v = View(side)) v->SelectRow(-1);
    }
    // The base class is told last, once the rows and the views reflect the new set.
    TAdvThreadedModbusMasterDevice::RegisterSetReadyOnMain(set);
}

void TModbusInspectorMasterDevice::Fill(TInspectorSide side) {
    const std::vector<TInspectorRow>& rows = Rows(side);
    AItemCustomData& data = Data(side);
    // shownIndex maps each view row number to its index in rows; RowAt and every row question rely
    // on it.
    std::vector<int>& shownIndex =
        side == TInspectorSide::Settings ? FSettingsShown : FReadingsShown;
    shownIndex.clear();
    std::vector<TInspectorRow> shown;
    const auto visible = [this](const TModbusMasterRegister* reg) {
        return !Hidden(reg) && (!reg->Definition().AttrExtraDebugingInfo() || FShowDebugInfo);
    };
    bool collapsed = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TModbusMasterRegister* reg = rows[i].reg;
        if (!reg) {
            // A header's collapsed state applies to the register rows after it, up to the next
            // header.
            collapsed = data[i].collapsed;
            // A group none of whose rows shows (debug rows only) has no header.
            std::size_t j = i + 1;
            while (j < rows.size() && rows[j].reg && !visible(rows[j].reg)) ++j;
            // After the scan past invisible register rows, reaching the end or another header
            // means the group shows nothing, so its header is skipped too.
            if (j == rows.size() || !rows[j].reg) continue;
        } else if (collapsed || !visible(reg)) {
            // A collapsed header stays shown; only its registers are skipped here.
            continue;
        }
        shownIndex.push_back(static_cast<int>(i));
        shown.push_back(rows[i]);
    }
    for (std::size_t k = 0; k < shownIndex.size() && k < data.size(); ++k)
        data[k].index = shownIndex[k];
    if (IInspectorView* v = View(side)) v->SetItems(shown);
}

std::vector<TInspectorRow> TModbusInspectorMasterDevice::Shown(TInspectorSide side) const {
    const std::vector<int>& shown =
        side == TInspectorSide::Settings ? FSettingsShown : FReadingsShown;
    std::vector<TInspectorRow> out;
    // Returns copies in view order; the list is empty before any set arrives.
    for (int i : shown) out.push_back(Rows(side)[static_cast<std::size_t>(i)]);
    return out;
}

const TInspectorRow* TModbusInspectorMasterDevice::RowAt(TInspectorSide side, int row) const {
    const std::vector<int>& shown =
        side == TInspectorSide::Settings ? FSettingsShown : FReadingsShown;
    // Any row outside the shown list, including -1 for no selection, gives nullptr, which the row
    // questions treat as no row.
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size()) return nullptr;
    return &Rows(side)[static_cast<std::size_t>(shown[static_cast<std::size_t>(row)])];
}

std::string TModbusInspectorMasterDevice::HeaderName(const std::string& group) {
    std::string name = group;
    for (char& c : name) {
        // Works on ASCII only: "output_limits" becomes "OUTPUT LIMITS", and other bytes pass
        // unchanged.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '_') c = ' ';
    }
    return name;
}

// ---------------------------------------------------------------- row questions

std::optional<std::string> TModbusInspectorMasterDevice::RowName(TInspectorSide side,
                                                                 int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r) return std::nullopt;
    if (!r->reg) return HeaderName(r->text);
    const std::string unit = r->reg->Definition()._Unit();
    // For example, caption "Voltage" with unit "V" gives "Voltage (V)"; headers give their name
    // upper-cased by HeaderName.
    return unit.empty() ? r->reg->Caption() : r->reg->Caption() + " (" + unit + ")";
}

std::optional<std::string> TModbusInspectorMasterDevice::RowValue(TInspectorSide side,
                                                                  int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r) return std::nullopt;
    // Headers have an empty value; a row that does not exist gives nullopt.
    return r->reg ? r->reg->AsString() : std::string();
}

bool TModbusInspectorMasterDevice::RowUnread(TInspectorSide side, int row) const {
    const TInspectorRow* r = RowAt(side, row);
    // True only for a register row whose register HoldsValue rejects.
    return r && r->reg && !HoldsValue(*r->reg);
}

std::optional<TInplaceEditorType> TModbusInspectorMasterDevice::EditorType(TInspectorSide side,
                                                                           int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r) return std::nullopt;
    if (!r->reg) return ieNone;
    const int kind = r->reg->TableKind();
    // Kinds 1 and 6 get check boxes, and kind 5 and holding registers other than lists get edit
    // boxes. List registers are picked through ButtonType's drop-down instead, and the rest get no
    // editor.
    if (kind == 1 || kind == 6) return ieCheckBox;
    if (IsHolding(r->reg) && r->reg->Definition().Kind() != rftList) return ieEdit;
    if (kind == 5) return ieEdit;
    return ieNone;
}

std::optional<TButtonType> TModbusInspectorMasterDevice::ButtonType(TInspectorSide side,
                                                                    int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (side != TInspectorSide::Settings || !r || !r->reg) return std::nullopt;
    return r->reg->Definition().Kind() == rftList ? btDropDown : btNone;
}

std::optional<std::vector<std::string>>
TModbusInspectorMasterDevice::ValuesList(TInspectorSide side, int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (side != TInspectorSide::Settings || !r || !r->reg) return std::nullopt;
    std::vector<std::string> list;
    // The list comes from the definition for any settings register row, not only for list
    // registers.
    r->reg->Definition().GetListValues(list);
    return list;
}

std::optional<bool> TModbusInspectorMasterDevice::ReadOnly(TInspectorSide side, int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r) return std::nullopt;
    // Headers and every readings row are read-only, whatever the register says.
    if (side == TInspectorSide::Readings || !r->reg) return true;
    return r->reg->ReadOnly();
}

std::optional<int> TModbusInspectorMasterDevice::MaxLength(TInspectorSide side, int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (side != TInspectorSide::Settings || !r || !r->reg) return std::nullopt;
    if (!dynamic_cast<const TModbusMasterStringRegister*>(r->reg)) return std::nullopt;
    // Only string registers get a limit: the definition's maximum clamped to 0..251.
    return static_cast<int>(std::clamp<int64_t>(r->reg->Definition().Maximum(), 0, 251));
}

std::optional<char> TModbusInspectorMasterDevice::PasswordChar(TInspectorSide side, int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r || !r->reg) return std::nullopt;
    const std::string c = r->reg->Definition().PasswordChar();
    // Only a single-character setting masks input; an empty or longer string means no mask.
    if (c.size() != 1) return std::nullopt;
    return c[0];
}

std::optional<TInspectorFont> TModbusInspectorMasterDevice::Font(TInspectorSide side, int row,
                                                                 int parentSize) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r) return std::nullopt;
    TInspectorFont f;
    f.size = parentSize;
    if (!r->reg) {
        f.bold = true;
        return f;
    }
    // Settings registers that are not stored in EEPROM are underlined.
    if (side == TInspectorSide::Settings && !r->reg->Definition().AttrEEPROM()) f.underline = true;
    const int kind = r->reg->TableKind();
    // A marked row, and otherwise a kind 6 or 7 row, replaces the whole font, dropping the
    // underline, with one a quarter larger: parent size 12 gives 15.
    if (r->reg->Mark) {
        f = {true, false, false, parentSize + parentSize / 4, TInspectorColor::Highlight};
    } else if (kind == 6 || kind == 7) {
        f = {true, true, false, parentSize + parentSize / 4, TInspectorColor::HotLight};
    }
    return f;
}

std::optional<TInspectorColor> TModbusInspectorMasterDevice::NameColor(TInspectorSide side,
                                                                       int row) const {
    if (!RowAt(side, row)) return std::nullopt;
    return TInspectorColor::BtnFace;
}

std::optional<TExpandState> TModbusInspectorMasterDevice::ExpandState(TInspectorSide side,
                                                                      int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r) return std::nullopt;
    if (r->reg) return esNone;
    const std::vector<int>& shown =
        side == TInspectorSide::Settings ? FSettingsShown : FReadingsShown;
    const bool collapsed =
        Data(side)[static_cast<std::size_t>(shown[static_cast<std::size_t>(row)])].collapsed;
    // A collapsed header offers esExpand and an open one esCollapse; register rows have neither.
    return collapsed ? esExpand : esCollapse;
}

std::optional<std::string> TModbusInspectorMasterDevice::LampColor(TInspectorSide side,
                                                                   int row) const {
    const TInspectorRow* r = RowAt(side, row);
    if (!r || !r->reg || r->reg->TableKind() != 0) return std::nullopt;
    // Only kind 0 rows have a lamp, which is lit when the raw word is nonzero.
    const bool on = r->reg->RawWord() != 0;
    TCommaSeperatedList colors(r->reg->Definition().Color());
    // A Color setting of exactly two comma-separated entries gives the off colour first and the on
    // colour second; anything else falls back to the defaults.
    if (colors.Count() == 2) return colors.Get(on ? 1 : 0);
    return on ? "clLime" : "clBtnFace";
}

void TModbusInspectorMasterDevice::Collapse(TInspectorSide side, int row) {
    const TInspectorRow* r = RowAt(side, row);
    // Only header rows collapse; the refill hides their registers and renumbers the view rows that
    // follow.
    if (!r || r->reg) return;
    const std::vector<int>& shown =
        side == TInspectorSide::Settings ? FSettingsShown : FReadingsShown;
    Data(side)[static_cast<std::size_t>(shown[static_cast<std::size_t>(row)])].collapsed = true;
    Fill(side);
}

void TModbusInspectorMasterDevice::Expand(TInspectorSide side, int row) {
    const TInspectorRow* r = RowAt(side, row);
    // Mirrors Collapse: the refill brings the group's visible rows back.
    if (!r || r->reg) return;
    const std::vector<int>& shown =
        side == TInspectorSide::Settings ? FSettingsShown : FReadingsShown;
    Data(side)[static_cast<std::size_t>(shown[static_cast<std::size_t>(row)])].collapsed = false;
    Fill(side);
}

bool TModbusInspectorMasterDevice::ValidateChar(TInspectorSide side, int row, char& key) const {
    const TInspectorRow* r = RowAt(side, row);
    if (side != TInspectorSide::Settings || !r) return true;
    // String registers take any key; other settings rows, headers included, take only numeric
    // keys.
    if (r->reg && dynamic_cast<const TModbusMasterStringRegister*>(r->reg)) return true;
    const char separator = SystemFormatSettings().DecimalSeparator;
    // Both ',' and '.' are rewritten to the locale's decimal separator, so either key types it.
    // Besides digits, '-' and the separator, four control codes also pass.
    if (key == ',' || key == '.') key = separator;
    const unsigned char c = static_cast<unsigned char>(key);
    return key == '-' || (key >= '0' && key <= '9') || key == separator || c == 0x03 || c == 0x08 ||
           c == 0x16 || c == 0x18;
}

// ---------------------------------------------------------------- edits and the slider

void TModbusInspectorMasterDevice::Commit(int row, const std::string& text) {
    const TInspectorRow* r = RowAt(TInspectorSide::Settings, row);
    // Headers and stale row numbers commit nothing.
    if (!r || !r->reg) return;
    TModbusMasterRegister* reg = r->reg;
    try {
        // A writable register with AutoUpdate hands the value to the polling
        // thread: the main thread never waits on the bus.
        reg->SetAsString(text);
    } catch (const std::exception& e) {
        // A refused value is reported with its text and the exception message; the slider refresh
        // and FOnSetValue below still run.
        if (FOnEditRefused) FOnEditRefused(reg, text, e.what());
    }
    RefreshTrackbar();
    if (FOnSetValue) FOnSetValue(reg, row, text);
}

void TModbusInspectorMasterDevice::SetValue(TInspectorSide side, int row, const std::string& text) {
    if (side != TInspectorSide::Settings) return;
    Commit(row, text);
}

void TModbusInspectorMasterDevice::DeselectItem(TInspectorSide side, int row) {
    // A nonzero FTrackbarTag means the slider is being refreshed (bit 1) or is writing (bit 2).
    // Selection changes made meanwhile are ignored here and in SelectItem.
    if (side != TInspectorSide::Settings || (FTrackBar && FTrackbarTag != 0)) return;
    // Text still in the editor is committed before the row is left.
    if (FSettingsView)
        if (auto text = FSettingsView->EditText()) Commit(row, *text);
    if (FTrackBar) HideTrackbar();
}

void TModbusInspectorMasterDevice::SelectItem(TInspectorSide side, int row) {
    if (side != TInspectorSide::Settings || (FTrackBar && FTrackbarTag != 0)) return;
    const TInspectorRow* r = RowAt(side, row);
    auto* reg = r && r->reg && IsHolding(r->reg)
                    ? dynamic_cast<TModbusMasterHoldingRegister*>(r->reg)
                    : nullptr;
    // Only integer and word holding registers get the slider, and only while a bar is attached;
    // any other row hides it.
    const bool slider =
        reg && FTrackBar &&
        (reg->Definition().Kind() == rftInteger || reg->Definition().Kind() == rftWord);
    if (!slider) {
        HideTrackbar();
        return;
    }
    // Slider moves are written delayed and thinned out.
    reg->SetUpdateDelay(100);
    FTrackbarReg = reg;
    RefreshTrackbar();
    FTrackBar->SetVisible(true);
}

void TModbusInspectorMasterDevice::HideTrackbar() {
    if (FTrackBar) FTrackBar->SetVisible(false);
    // The update delay that SelectItem set is reset to 0 before the register is let go.
    if (auto* h = dynamic_cast<TModbusMasterHoldingRegister*>(FTrackbarReg)) h->SetUpdateDelay(0);
    FTrackbarReg = nullptr;
}

void TModbusInspectorMasterDevice::RefreshTrackbar() {
    if (!FTrackBar || !FTrackbarReg) return;
    // Bit 1 marks the refresh, so range or position changes made here make TrackbarChanged return
    // at once if they reach it.
    FTrackbarTag |= 1;
    const TModbusRegisterDefinition& def = FTrackbarReg->Definition();
    // Only the low 32 bits are kept and read as signed, so a minimum of -100 stays -100.
    const int min = static_cast<int>(static_cast<uint32_t>(def.Minimum() & 0xFFFFFFFF));
    const int max = static_cast<int>(static_cast<uint32_t>(def.Maximum() & 0xFFFFFFFF));
    FTrackBar->SetRange(min, max);
    auto limit = [&def](int64_t raw) {
        // Scaled as a value is.
        const double v = static_cast<double>(static_cast<long double>(raw) * def.ScaleMultiplier() /
                                             def.ScaleDivider());
        // For example, a raw maximum of 1000 with multiplier 1 and divider 10 shows as 100 in the
        // definition's format; a format that fails shows FormatErrorText.
        auto text = SafeFormat(def.Format(), TFormatArg::Float(v), SystemFormatSettings());
        return text ? *text : FormatErrorText(def.Format());
    };
    const std::string unit = def._Unit();
    // The unit follows each limit with no space between them.
    FTrackBar->SetHint(def.Caption() + " (" + limit(def.Minimum()) + unit + " ... " +
                       limit(def.Maximum()) + unit + ")");
    FTrackBar->SetTicks({0, min, max});
    FTrackBar->SetPosition(def.Kind() == rftInteger ? FTrackbarReg->ValueAsSmallInt()
                                                    : FTrackbarReg->Value());
    FTrackbarTag &= ~1;
}

void TModbusInspectorMasterDevice::TrackbarChanged() {
    if (!FTrackBar || !FTrackbarReg || FTrackbarTag != 0) return;
    // The selection is saved, cleared while writing and restored afterwards. Bit 2 stays set
    // meanwhile, so DeselectItem does not commit editor text over the slider's value.
    const int selected = FSettingsView ? FSettingsView->SelectedRow() : -1;
    FTrackbarTag |= 2;
    if (FSettingsView) FSettingsView->SelectRow(-1);
    TModbusMasterAnalogRegister* reg = FTrackbarReg;
    const int position = FTrackBar->Position();
    try {
        const TModbusRegisterKind kind = reg->Definition().Kind();
        if (kind == rftInteger || kind == rftWord) {
            if (kind == rftInteger)
                reg->SetValueAsSmallInt(static_cast<int16_t>(position));
            else
                reg->SetValue(static_cast<uint16_t>(position));
            // Every shown row of this register gets FOnSetValue, with its view row number and the
            // new text.
            if (FOnSetValue)
                for (std::size_t k = 0; k < FSettingsShown.size(); ++k)
                    if (FSettings[static_cast<std::size_t>(FSettingsShown[k])].reg == reg)
                        FOnSetValue(reg, static_cast<int>(k), reg->AsString());
        }
    } catch (const std::exception& e) {
        if (FOnEditRefused) FOnEditRefused(reg, std::to_string(position), e.what());
    }
    if (FSettingsView) FSettingsView->SelectRow(selected);
    FTrackbarTag &= ~2;
}

// ---------------------------------------------------------------- after reads

void TModbusInspectorMasterDevice::RegistersChangedOnMain(
    const std::vector<TRegisterChange>& changes) {
    // Only the rows whose registers changed are repainted; readings at most
    // every 500 ms. Readings held back are repainted after a later read, so
    // a value never stays stale because nothing changed after it.
    for (const TRegisterChange& c : changes)
        FChangedKeys[c.kind == 0 || c.kind == 2 || c.kind == 4].insert({c.kind, c.address});
    // Index 1 of FChangedKeys collects the reading kinds (0, 2, 4) and index 0 the rest. Keys are
    // kind and address pairs, so duplicates merge.
    RepaintChanged(TInspectorSide::Settings);
    RepaintChanged(TInspectorSide::Readings);
    TAdvThreadedModbusMasterDevice::RegistersChangedOnMain(changes);
}

void TModbusInspectorMasterDevice::RepaintChanged(TInspectorSide side) {
    const bool readings = side == TInspectorSide::Readings;
    auto& keys = FChangedKeys[readings ? 1 : 0];
    if (keys.empty()) return;
    if (readings) {
        const auto now = std::chrono::steady_clock::now();
        // Returning before the clear keeps the held-back keys for a later call.
        if (now - FLastReadingsUpdate <= std::chrono::milliseconds(500)) return;
        FLastReadingsUpdate = now;
    }
    IInspectorView* view = View(side);
    const std::vector<int>& shown = readings ? FReadingsShown : FSettingsShown;
    std::vector<int> rows;
    // Keys of rows that are not shown, whether collapsed or hidden, are dropped by the clear.
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const TModbusMasterRegister* reg = Rows(side)[static_cast<std::size_t>(shown[k])].reg;
        if (reg && keys.count({reg->TableKind(), reg->Address()}))
            rows.push_back(static_cast<int>(k));
    }
    keys.clear();
    if (view && !rows.empty()) view->RepaintRows(rows);
}

void TModbusInspectorMasterDevice::DoActionFinished(TThreadDevAction action, bool result) {
    if (result) {
        switch (action) {
        case tmdGetHoldingRegs:
        case tmdGetCoils:
        case tmdGetHoldingStringRegs:
        case tmdGetMfgCoils:
        case tmdGetMfgHoldingRegs:
            // A read says what the device holds now, not what its memory
            // keeps: only a store clears the unstored flag. Rows whose values
            // changed come repainted with the step's changes.
            break;
        case tmdGetInputRegs:
        case tmdGetInputDiscretes:
        case tmdGetInputStringRegs:
            // Input reads post a readings repaint even without changes, flushing the keys that the
            // 500 ms limit held back.
            PostToMain([this] { RepaintChanged(TInspectorSide::Readings); });
            break;
        default:
            break;
        }
    }
    // The base handler runs for every action, whether it succeeded or not.
    TAdvThreadedModbusMasterDevice::DoActionFinished(action, result);
}

} // namespace kalvo
