// Firmware: flash programs a device from a ".hex" or ".xeh" image, showing
// the updater's messages and a progress bar on a terminal (plain lines
// otherwise); xeh enciphers a plain image the way devices' images are
// shipped. The image is read and checked before anything is sent.
#include "Cli.h"

#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "engine/FirmwareUpdate.h"
#include "link/ModbusTypes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <random>
#include <unistd.h>

namespace kalvo::cli {
namespace {

std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
}

// Draws the updater's reports: on a terminal one line per step with a bar
// that is redrawn in place, otherwise the messages and every tenth of the
// way as plain lines.
class ProgressView {
public:
    ProgressView(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

    void attach(TModbusFirmwareUpdate& u) {
        u.SetOnStepBeginMessage([this](auto*, const std::string& t) { begin(t); });
        u.SetOnStepResultMessage([this](auto*, const std::string& t) { result(t); });
        u.SetOnProgressMin([this](auto*, int32_t v) { min_ = v; });
        u.SetOnProgressMax([this](auto*, int32_t v) { max_ = v; });
        u.SetOnProgressPos([this](auto*, int32_t v) { position(v); });
    }

private:
    static constexpr int kBarWidth = 30;

    void begin(const std::string& text) {
        step_ = text;
        started_ = std::chrono::steady_clock::now();
        tenth_ = 0;
        pos_ = min_;
        if (terminal_)
            draw("");
        else
            out_ << text << std::endl;
    }
    void result(const std::string& text) {
        char took[32];
        std::snprintf(
            took, sizeof took, " (%.2f s)",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
        if (terminal_) {
            draw(text + took);
            out_ << "\n" << std::flush;
        } else {
            out_ << step_ << ": " << text << took << std::endl;
        }
    }
    void position(int32_t v) {
        pos_ = v;
        // Steps of two positions only bracket one request: no bar for them.
        if (max_ - min_ <= 2) return;
        if (terminal_) {
            draw("");
            return;
        }
        const int tenth = static_cast<int>(10LL * (v - min_) / (max_ - min_));
        if (tenth > tenth_) {
            tenth_ = tenth;
            out_ << step_ << ": " << tenth * 10 << "%" << std::endl;
        }
    }
    void draw(const std::string& end) {
        if (max_ - min_ <= 2) {
            out_ << "\r" << step_ << " " << end << "\x1b[K" << std::flush;
            return;
        }
        const long long span = std::max<long long>(1, max_ - min_);
        const long long done = std::clamp<long long>(pos_ - min_, 0, span);
        const int filled = static_cast<int>(kBarWidth * done / span);
        out_ << "\r" << step_ << " [" << std::string(static_cast<size_t>(filled), '#')
             << std::string(static_cast<size_t>(kBarWidth - filled), '-') << "] "
             << (100 * done / span) << "% " << end << "\x1b[K" << std::flush;
    }

    std::ostream& out_;
    bool terminal_;
    std::string step_;
    std::chrono::steady_clock::time_point started_;
    int32_t min_ = 0, max_ = 2, pos_ = 0;
    int tenth_ = 0;
};

int flash(Context& ctx) {
    if (ctx.args.size() != 2) throw UsageError{"flash takes ID FILE"};
    const auto id = static_cast<uint8_t>(parseInt(ctx.args[0], "ID", 1, 247));
    const std::string& file = ctx.args[1];
    std::unique_ptr<tFlashCode> image;
    try {
        image = LoadFirmwareImage(file);
    } catch (const EInvalidHexFile& e) {
        ctx.err << "kalvo-cli: " << file << ": " << e.what() << "\n";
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
    ProgressView view(ctx.out, isatty(STDOUT_FILENO) == 1);
    view.attach(updater);
    bool finished = false;
    updater.SetOnFinished([&](auto*) { finished = true; });
    updater.Flash(&dev, image.get());
    loop.runUntil([&] { return finished || gInterrupted.load(); });
    if (!finished) {
        updater.Stop();
        ctx.out << "\n";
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

Registrar r1{{"flash", "flash ID FILE.hex|FILE.xeh", true, &flash, true}};
Registrar r2{{"xeh", "xeh FILE.hex OUT.xeh", false, &xeh}};

} // namespace
} // namespace kalvo::cli
