// Firmware: flash programs a device from a ".hex" or ".xeh" image, showing
// the updater's messages and a progress bar on a terminal (plain lines
// otherwise); xeh enciphers a plain image the way devices' images are
// shipped. The image is read and checked before anything is sent.
#include "Cli.h"
#include "CliProgress.h"

#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "engine/FirmwareUpdate.h"
#include "link/ModbusTypes.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>

namespace kalvo::cli {
namespace {

std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
}

int flash(Context& ctx) {
    if (ctx.args.size() != 2) throw UsageError{"flash takes ID FILE"};
    const uint8_t id = parseSlaveId(ctx.args[0], "flash", false);
    const std::string& file = ctx.args[1];
    std::unique_ptr<tFlashCode> image;
    try {
        image = LoadFirmwareImage(file);
    } catch (const EInvalidHexFile& e) {
        // The loader says "Invalid file" also for a file it could not read:
        // the system's reason is the clearer one then.
        std::string data, error;
        bool missing = false;
        const bool readable = ReadFileBytes(file, data, &error, &missing);
        ctx.err << "kalvo-cli: " << file << ": "
                << (readable  ? e.what()
                    : missing ? "no such file"
                              : error)
                << "\n";
        return 1;
    }
    if (!image) throw UsageError{"flash: " + file + " is neither a .hex nor a .xeh file"};

    TAdvModbusMasterDevice dev(ctx.connect(), id, "flash " + std::to_string(id));
    if (ctx.tries) dev.SetTries(ctx.tries);
    // The image's compatibility list is checked against the extended
    // identification; a device without it has an empty one.
    TModException r = dev.GetIdentificationBasic();
    if (r == meOk) {
        r = dev.GetIdentificationExtended();
        if (r == meIllegalFunction || r == meIllegalDataAccess || r == meIllegalDataValue) r = meOk;
    }
    if (r != meOk) {
        ctx.err << "kalvo-cli: identification failed: " << static_cast<int>(r) << " "
                << ModExceptionToStr(r) << "\n";
        return 1;
    }
    ctx.out << "device " << static_cast<int>(id)
            << " firmware: " << dev.IdentificationBasic().MajorMinorRevision << "\n";

    TEventLoopDispatcher loop;
    SetApplicationErrorHandler(
        [&ctx](std::exception_ptr e) { ctx.err << "Exception: " << ExceptionText(e) << "\n"; });
    gInterrupted = false;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    TModbusFirmwareUpdate updater(&loop);
    Progress view(ctx.out, progressStyle());
    updater.SetOnStepBeginMessage([&](auto*, const std::string& t) { view.begin(t); });
    updater.SetOnStepResultMessage([&](auto*, const std::string& t) { view.result(t); });
    updater.SetOnProgressMin([&](auto*, int32_t v) { view.setMin(v); });
    updater.SetOnProgressMax([&](auto*, int32_t v) { view.setMax(v); });
    updater.SetOnProgressPos([&](auto*, int32_t v) { view.position(v); });
    bool finished = false;
    updater.SetOnFinished([&](auto*) { finished = true; });
    updater.Flash(&dev, image.get());
    loop.runUntil([&] { return finished || gInterrupted.load(); });
    if (!finished) {
        updater.Stop();
        view.clear();
        ctx.err << "kalvo-cli: firmware update stopped; the device is locked again\n";
        SetApplicationErrorHandler(nullptr);
        return 1;
    }
    updater.WaitOnFlash();
    SetApplicationErrorHandler(nullptr);
    if (const TModException u = updater.UpdateResult(); u != meOk) {
        ctx.err << "kalvo-cli: firmware update failed: " << static_cast<int>(u) << " "
                << ModExceptionToStr(u);
        if (!updater.ErrorText().empty()) ctx.err << " (" << updater.ErrorText() << ")";
        ctx.err << "\n";
        return 1;
    }
    if (dev.GetIdentificationBasic() == meOk)
        ctx.out << "device " << static_cast<int>(id)
                << " firmware: " << dev.IdentificationBasic().MajorMinorRevision << "\n";
    return 0;
}

int xeh(Context& ctx) {
    if (ctx.args.size() != 2) throw UsageError{"xeh takes FILE.hex OUT.xeh"};
    const std::string &in = ctx.args[0], &out = ctx.args[1];
    // Written over its own input, the plain image would be gone for good.
    std::error_code ec;
    if (std::filesystem::weakly_canonical(in, ec) == std::filesystem::weakly_canonical(out, ec) ||
        std::filesystem::equivalent(in, out, ec))
        throw UsageError{"xeh: the output " + out + " is the input file"};
    std::string text, error;
    bool missing = false;
    if (!ReadFileBytes(in, text, &error, &missing)) {
        ctx.err << "kalvo-cli: " << in << ": " << (missing ? "no such file" : error) << "\n";
        return 1;
    }
    // Only a file the devices' updater would take is worth enciphering.
    try {
        tUnencryptedCode check;
        check.LoadHexLines(SplitImageLines(text));
    } catch (const EInvalidHexFile& e) {
        ctx.err << "kalvo-cli: " << in << ": " << e.what() << "\n";
        return 1;
    }
    std::random_device rd;
    uint8_t random[8];
    for (auto& b : random) b = static_cast<uint8_t>(rd());
    const std::string file = EncipherImage(ImageCipher(), ImageHeaderText() + text, random);
    if (!WriteFileAtomic(out, file, &error)) {
        ctx.err << "kalvo-cli: " << out << ": " << error << "\n";
        return 1;
    }
    ctx.out << out << ": " << file.size() << " bytes\n";
    return 0;
}

Registrar r1{{"flash", "flash ID FILE.hex|FILE.xeh", true, &flash, true,
              "Programs slave ID 1..255 with a plain or enciphered Intel HEX image, after\n"
              "checking it against the device's compatibility list; a progress bar on a\n"
              "terminal, the steps and tenths as lines otherwise. Ctrl-C stops the update\n"
              "and locks the device again (exit 1)."}};
Registrar r2{{"xeh", "xeh FILE.hex OUT.xeh", false, &xeh, false,
              "Enciphers a plain image as devices' images are shipped."}};

} // namespace
} // namespace kalvo::cli
