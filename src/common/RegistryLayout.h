#pragma once
// Every persistent setting of the program: its key path in the key store,
// its value name and its default. A missing value always reads as the
// default given here. Also the value identifiers of the command file and of
// the general section of device description files.
#include "common/IniFilesExt.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kalvo::settings {

// Root of the program's settings and of the stored device descriptions.
inline const std::string kProgramKey = "\\SOFTWARE\\VOSTRA\\Kalvo v2.x.x";
inline const std::string kDefinitionsKey = "\\SOFTWARE\\VOSTRA\\Kalvo definitions";

inline const std::string kSerialKey = kProgramKey + "\\Serial";
inline const std::string kTcpKey = kProgramKey + "\\TCP";
inline const std::string kUdpKey = kProgramKey + "\\UDP";
inline const std::string kWindowKey = kProgramKey + "\\Window";
inline const std::string kUpdatesKey = kProgramKey + "\\Updates";
inline const std::string kMiscKey = kProgramKey + "\\Miscellaneous";
inline const std::string kDeviceListKey = kProgramKey + "\\Device List";
inline const std::string kScriptKey = kProgramKey + "\\Script";
inline const std::string kSupplementalFilesKey =
    kProgramKey + "\\Supplemental Device Description Files";
// One string value per device, named by its serial number (AliasIdent).
inline const std::string kDeviceAliasKey = kProgramKey + "\\Device Alias List";
// A TAdvReg store: section = register table ID, key = register key, boolean.
inline const std::string kEnabledRegisterListKey = kProgramKey + "\\Enabled Register List";

using ID = TIniFileValueID;

inline const ID SerialComPort = ID::Str(kSerialKey, "comport", "");
inline const ID SerialBitrate = ID::Int(kSerialKey, "bitrate", 3);                // TBaud, 9600
inline const ID SerialFormat = ID::Int(kSerialKey, "format", 0);                  // TTransMode, 8E1
inline const ID SerialConnectionType = ID::Int(kSerialKey, "connection type", 0); // RS232

inline const ID TcpHost = ID::Str(kTcpKey, "host", "");
inline const ID TcpPort = ID::Int(kTcpKey, "port", 502);
inline const ID TcpReuse = ID::Bool(kTcpKey, "reuse", false);

inline const ID UdpHost = ID::Str(kUdpKey, "host", "");
inline const ID UdpPort = ID::Int(kUdpKey, "port", 502);

inline const ID WindowLeft = ID::Int(kWindowKey, "left", -1);
inline const ID WindowTop = ID::Int(kWindowKey, "top", -1);
inline const ID WindowWidth = ID::Int(kWindowKey, "width", -1);
inline const ID WindowHeight = ID::Int(kWindowKey, "height", -1);
// 0 normal, 1 minimised, 2 maximised; -1 leaves the window as designed.
inline const ID WindowState = ID::Int(kWindowKey, "state", -1);
// "?" stands for the built-in default font (kDefaultWindowFont).
inline const ID WindowFont = ID::Str(kWindowKey, "font", "?");
inline const ID WindowAutoHideTopMenu = ID::Bool(kWindowKey, "auto hide top menu", false);
inline const ID WindowAutoHideDeviceList = ID::Bool(kWindowKey, "auto hide device list", false);
inline const ID WindowAutoHideStatusBar = ID::Bool(kWindowKey, "auto hide status bar", false);

inline const ID UpdatesAutoUpdateProgram = ID::Bool(kUpdatesKey, "auto update program", true);
inline const ID UpdatesAutoUpdateDevices = ID::Bool(kUpdatesKey, "auto update devices", true);
inline const ID UpdatesExtraCaFile = ID::Str(kUpdatesKey, "extra ca file", "");

// 1 serial, 2 UDP, 3 TCP; 0 means serial.
inline const ID MiscDefaultConnectAction = ID::Int(kMiscKey, "default connect action", 0);
inline const ID MiscUseFastStop = ID::Bool(kMiscKey, "use fast stop", false);
// Key code plus 0x2000 Shift, 0x4000 Ctrl, 0x8000 Alt; Ctrl+S.
inline const ID MiscFastStopShortcut = ID::Int(kMiscKey, "fast stop shortcut", 0x4053);
inline const ID MiscProgramVersion = ID::Str(kMiscKey, "program version", "2.2.9");

inline const ID DeviceListDefaultDevices = ID::Str(kDeviceListKey, "default devices", "0");
inline const ID DeviceListFlushLostDevices = ID::Bool(kDeviceListKey, "flush lost devices", false);
inline const ID DeviceListShowSlider = ID::Int(kDeviceListKey, "show slider", 0); // TSliderPos
inline const ID DeviceListRetries = ID::Int(kDeviceListKey, "retries", 0);
inline const ID DeviceListSkipUnusedRegisters =
    ID::Bool(kDeviceListKey, "Skip Unused Registers", true);

inline const ID ScriptAutoLoadScript = ID::Str(kScriptKey, "Auto Load Script", "");
inline const ID ScriptAutoExecuteScript = ID::Bool(kScriptKey, "Auto Execute Script", false);

// Semicolon-delimited file paths.
inline const ID SupplementalFilesList = ID::Str(kSupplementalFilesKey, "List", "");

// The alias value of a device: its serial number as 8 lower-case hex digits.
inline ID AliasIdent(uint32_t SerialNumber) {
    char name[16];
    std::snprintf(name, sizeof name, "%.8x", unsigned(SerialNumber));
    return ID::Str(kDeviceAliasKey, name, "");
}

// Command file cmd.ini and the [general] section of description files.
inline const std::string kGeneralSection = "general";
inline const std::string kCommunicationSection = "communication";

inline const ID GeneralProgramVersions = ID::Str(kGeneralSection, "program_versions", "");
inline const ID GeneralMerge = ID::Bool(kGeneralSection, "merge", false);
inline const ID GeneralFileType = ID::Str(kGeneralSection, "file_type", "not compatible");
inline const ID GeneralFileContentRevision = ID::Int(kGeneralSection, "file_content_revision", -1);
inline const ID GeneralLocked = ID::Bool(kGeneralSection, "locked", false);
inline const ID GeneralSupDevFile = ID::Str(kGeneralSection, "sup_dev_file", "");

inline const ID CommunicationBitrate = ID::Str(kCommunicationSection, "bitrate", "");
inline const ID CommunicationProtocol = ID::Str(kCommunicationSection, "protocol", "");
inline const ID CommunicationMode = ID::Str(kCommunicationSection, "mode", "");
inline const ID CommunicationPort = ID::Str(kCommunicationSection, "port", "");
inline const ID CommunicationOpen = ID::Str(kCommunicationSection, "open", "");

} // namespace kalvo::settings
