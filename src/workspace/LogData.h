#pragma once
// One logged reading: a series of at most size + 1 points that halves itself
// when full (every second point kept, the point interval doubled), so a log
// covers any duration at falling resolution, and beside it every sample of
// the last 24 hours at one-second resolution, so an event found in the
// coarse series can still be read to the second.
//
// A missing sample (the device did not answer, a tick was late) is a NaN: it
// takes its place in time but is no point of the trace and no value of the
// export, and it never moves the minimum or the maximum.
//
// Main thread only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kalvo {

class TCustomIniFile;

constexpr double kNoSample = std::numeric_limits<double>::quiet_NaN();

class TLogData {
public:
    static constexpr int kDefaultSize = 100;
    static constexpr std::size_t kSecondsKept = 24 * 60 * 60;
    // The largest point interval: doubling further would overflow and a
    // series of this interval already spans more than any session.
    static constexpr int kMaxDivisor = 1 << 24;

    explicit TLogData(int size = kDefaultSize);

    // One sample; kNoSample for one that is missing.
    void Add(double value);
    // Back to no points and a point interval of 1 s; title, scale, decimals
    // and start stay.
    void Clear();

    // The section's keys: Divisor, Max, Min, Scale, LastPos, Data. Load takes
    // nothing from the file on trust: the number of points is clamped to
    // what the series holds, the interval to 1..kMaxDivisor, and a value that
    // is no finite number counts as 0. The seconds kept are dropped.
    void Save(TCustomIniFile& ini, const std::string& key) const;
    void Load(const TCustomIniFile& ini, const std::string& key);

    int Size() const { return FSize; }
    int LastPos() const { return FLastPos; }
    // Samples per point, and so the seconds between two points.
    int Divisor() const { return FDivisor; }
    // Point i (kNoSample for a gap); 0 outside the array.
    double Value(int i) const;
    double MinValue() const { return FMinValue; }
    double MaxValue() const { return FMaxValue; }
    double LastValue() const { return FLastValue; }
    // Seconds from the first point to the last one.
    int64_t MaxX() const { return FLastPos <= 0 ? 0 : int64_t(FLastPos - 1) * FDivisor; }
    // The vertical axis: the stored range, at least a tenth of the scale
    // hint upwards, with 5 % to spare.
    double MinYax() const { return FMinValue; }
    double MaxYax() const { return std::max(FMaxValue, FScale / 10); }
    double AxisMin() const { return MinYax() * 1.05; }
    double AxisMax() const { return MaxYax() * 1.05; }

    double Scale() const { return FScale; }
    void SetScale(double scale) { FScale = scale; }
    bool Sign() const { return FSign; }
    void SetSign(bool sign) { FSign = sign; }
    const std::string& Title() const { return FTitle; }
    void SetTitle(std::string title) { FTitle = std::move(title); }
    // Decimals of the exported values: the register's own.
    int Decimals() const { return FDecimals; }
    void SetDecimals(int decimals) { FDecimals = decimals; }

    // Samples offered since the last Clear, kept or not.
    int64_t Samples() const { return FSamples; }
    // Where sample 0 stands on the log's clock (seconds); set by the owner.
    int64_t Start() const { return FStart; }
    void SetStart(int64_t second) { FStart = second; }

    // The one-second samples kept: Second(0) is sample FirstSecond(), the
    // oldest still held (earlier ones have been overwritten).
    std::size_t SecondsHeld() const { return FSecondCount; }
    int64_t FirstSecond() const { return FSamples - int64_t(FSecondCount); }
    double Second(std::size_t i) const;
    // Bytes held by the series and its seconds.
    std::size_t MemoryUsed() const;

private:
    void Store(double value);
    void Compress();
    void KeepSecond(double value);

    int FSize;
    std::vector<double> FLog; // FSize + 1 points
    int FLastPos = 0;
    int FDivisor = 1;
    int FDivisorCounter = 0;
    double FMinValue = 0, FMaxValue = 0, FLastValue = 0;
    double FScale = 100;
    bool FSign = false;
    std::string FTitle;
    int FDecimals = 1;
    int64_t FSamples = 0;
    int64_t FStart = 0;
    // A ring of the last kSecondsKept samples, grown as it fills.
    std::vector<double> FSeconds;
    std::size_t FSecondHead = 0; // where the next one goes once full
    std::size_t FSecondCount = 0;
};

} // namespace kalvo
