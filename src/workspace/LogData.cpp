/*
 * Add takes one sample per call and feeds two stores: KeepSecond puts every sample into a seconds
 * buffer that grows, then turns circular, and every Divisor-th sample goes through Store into the
 * fixed point array, which Compress halves once all FSize + 1 slots are written. Save and Load
 * carry only the point array, its range, scale and interval through an INI section, and Load
 * rebuilds the sample count from LastPos and Divisor.
 */
#include "workspace/LogData.h"

#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"

#include <algorithm>

namespace kalvo {

// A size below 2 becomes 2; FLog holds FSize + 1 zeroed points and is never resized afterwards.
TLogData::TLogData(int size) : FSize(std::max(size, 2)), FLog(std::size_t(FSize) + 1, 0.0) {}

void TLogData::Add(double value) {
    // Sign flips a reading before both stores see it; a gap stays NaN.
    if (FSign && !std::isnan(value)) value = -value;
    ++FSamples;
    KeepSecond(value);
    // With Divisor 4, every fourth sample since the counter was last reset becomes a point; the
    // others reach only the seconds buffer.
    if (++FDivisorCounter >= FDivisor) {
        FDivisorCounter = 0;
        Store(value);
    }
    if (!std::isnan(value)) FLastValue = value;
}

void TLogData::Store(double value) {
    FLog[std::size_t(FLastPos)] = value;
    if (!std::isnan(value)) {
        FMaxValue = std::max(FMaxValue, value);
        FMinValue = std::min(FMinValue, value);
    }
    // Writing index FSize fills the last of the FSize + 1 slots, so the array is halved before the
    // next Store needs room.
    if (++FLastPos > FSize) Compress();
}

void TLogData::Compress() {
    int kept = 0;
    // With FSize 100, the even indices 0..100 move to 0..50, leaving 51 points and LastPos 51;
    // doubling the divisor keeps the new points spaced like the kept ones.
    for (int i = 0; 2 * i <= FSize; ++i, ++kept) FLog[std::size_t(i)] = FLog[std::size_t(2 * i)];
    FLastPos = kept;
    if (FDivisor < kMaxDivisor) FDivisor *= 2;
}

void TLogData::KeepSecond(double value) {
    // Until full the buffer grows with its head at 0, so Second(i) is plain index i; after that
    // the head marks the oldest sample, which the new one replaces.
    if (FSeconds.size() < kSecondsKept) {
        FSeconds.push_back(value);
        FSecondCount = FSeconds.size();
        return;
    }
    FSeconds[FSecondHead] = value;
    FSecondHead = (FSecondHead + 1) % kSecondsKept;
}

double TLogData::Second(std::size_t i) const {
    if (i >= FSecondCount) return kNoSample;
    return FSeconds[(FSecondHead + i) % FSeconds.size()];
}

void TLogData::Clear() {
    FLastPos = 0;
    FDivisor = 1;
    FDivisorCounter = 0;
    FMinValue = FMaxValue = 0;
    FSamples = 0;
    FSeconds.clear();
    FSecondHead = FSecondCount = 0;
}

double TLogData::Value(int i) const {
    return i >= 0 && i <= FSize ? FLog[std::size_t(i)] : 0.0;
}

std::size_t TLogData::MemoryUsed() const {
    return sizeof *this + FLog.capacity() * sizeof(double) + FSeconds.capacity() * sizeof(double);
}

void TLogData::Save(TCustomIniFile& ini, const std::string& key) const {
    ini.WriteInteger(key, "Divisor", FDivisor);
    ini.WriteFloat(key, "Max", FMaxValue);
    ini.WriteFloat(key, "Min", FMinValue);
    ini.WriteFloat(key, "Scale", FScale);
    ini.WriteInteger(key, "LastPos", FLastPos);
    std::vector<std::string> data;
    // A gap is saved as an empty cell, which Load reads back as kNoSample.
    for (double v : FLog) data.push_back(std::isnan(v) ? std::string() : FloatToStr(v));
    ini.WriteString(key, "Data", JoinDelimited(data, ';'));
}

namespace {

double Finite(double value, double otherwise) {
    return std::isfinite(value) ? value : otherwise;
}

} // namespace

void TLogData::Load(const TCustomIniFile& ini, const std::string& key) {
    Clear();
    FScale = Finite(ini.ReadFloat(key, "Scale", 100), 100);
    const double max = Finite(ini.ReadFloat(key, "Max", 0), 0);
    const double min = Finite(ini.ReadFloat(key, "Min", 0), 0);
    const std::vector<std::string> data = SplitDelimited(ini.ReadString(key, "Data", ""), ';');
    // Points the file does not give are 0, not what the series held before.
    std::fill(FLog.begin(), FLog.end(), 0.0);
    FMinValue = std::min(min, max);
    FMaxValue = std::max(min, max);
    const std::size_t n = std::min(data.size(), std::size_t(FSize));
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0;
        if (data[i].empty())
            v = kNoSample; // a gap as Save writes it
        else if (!TryStrToFloat(data[i], v) || !std::isfinite(v))
            v = 0;
        FLog[i] = v;
    }
    // The array holds FSize + 1 points, and the next Add writes at LastPos.
    FLastPos = std::clamp(ini.ReadInteger(key, "LastPos", 0), 0, FSize);
    FDivisor = std::clamp(ini.ReadInteger(key, "Divisor", 1), 1, kMaxDivisor);
    // The stored Min and Max, put in order, are widened by every non-gap point below LastPos.
    for (int i = 0; i < FLastPos; ++i)
        if (!std::isnan(FLog[std::size_t(i)])) {
            FMinValue = std::min(FMinValue, FLog[std::size_t(i)]);
            FMaxValue = std::max(FMaxValue, FLog[std::size_t(i)]);
        }
    // The seconds are not saved, so after Load none are held and FirstSecond equals Samples.
    FSamples = int64_t(FLastPos) * FDivisor;
}

} // namespace kalvo
