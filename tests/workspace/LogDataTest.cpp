// One logged series: halving at 101 points, the axis it asks for, gaps, the
// day of seconds kept beside it, and sections of a file that must not make
// the next sample write past the points.
#include "workspace/LogData.h"

#include "common/IniFilesExt.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kalvo {
namespace {

struct CompressionCase {
    int samples;
    int lastPos, divisor;
    int64_t maxX;
};

TEST(LogData, HalvesWhenFullAndKeepsEachPointAtItsSecond) {
    const CompressionCase cases[] = {
        {1, 1, 1, 0},      {100, 100, 1, 99}, {101, 51, 2, 100}, {102, 51, 2, 100},
        {103, 52, 2, 102}, {201, 51, 4, 200}, {401, 51, 8, 400}, {1001, 63, 16, 992},
    };
    for (const auto& c : cases) {
        TLogData log;
        // Sample k is the value k, so a point shows the second it stands at.
        for (int k = 0; k < c.samples; ++k) log.Add(k);
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(log.LastPos(), c.lastPos);
        EXPECT_EQ(log.Divisor(), c.divisor);
        EXPECT_EQ(log.MaxX(), c.maxX);
        for (int i = 0; i < log.LastPos(); ++i) ASSERT_EQ(log.Value(i), i * log.Divisor()) << i;
        EXPECT_EQ(log.LastValue(), c.samples - 1);
    }
}

TEST(LogData, AxisCoversTheValuesAndATenthOfTheScale) {
    struct Case {
        std::vector<double> values;
        double axisMin, axisMax;
    };
    const Case cases[] = {
        {{0.0, 0.5, 1.0}, 0.0, 10.5},
        {{-5.0, 20.0}, -5.25, 21.0},
        {{150.0}, 0.0, 157.5},
        {{}, 0.0, 10.5},
    };
    for (const auto& c : cases) {
        TLogData log;
        for (double v : c.values) log.Add(v);
        EXPECT_DOUBLE_EQ(log.AxisMin(), c.axisMin);
        EXPECT_DOUBLE_EQ(log.AxisMax(), c.axisMax);
    }
    TLogData negated;
    negated.SetSign(true);
    negated.Add(3);
    EXPECT_EQ(negated.Value(0), -3);
    EXPECT_DOUBLE_EQ(negated.AxisMin(), -3.15);
}

TEST(LogData, MissingSamplesAreGapsThatMoveNothing) {
    TLogData log;
    log.Add(2);
    log.Add(kNoSample);
    log.Add(-1);
    EXPECT_EQ(log.LastPos(), 3);
    EXPECT_TRUE(std::isnan(log.Value(1)));
    EXPECT_EQ(log.MinValue(), -1);
    EXPECT_EQ(log.MaxValue(), 2);
    log.Add(kNoSample);
    EXPECT_EQ(log.LastValue(), -1);
    log.Clear();
    EXPECT_EQ(log.LastPos(), 0);
    EXPECT_EQ(log.Divisor(), 1);
    EXPECT_EQ(log.SecondsHeld(), 0u);
}

TEST(LogData, KeepsTheLastDayOfSeconds) {
    TLogData log;
    const int64_t total = int64_t(TLogData::kSecondsKept) + 10;
    for (int64_t k = 0; k < total; ++k) log.Add(double(k));
    EXPECT_EQ(log.SecondsHeld(), TLogData::kSecondsKept);
    EXPECT_EQ(log.FirstSecond(), 10);
    EXPECT_EQ(log.Second(0), 10);
    EXPECT_EQ(log.Second(TLogData::kSecondsKept - 1), double(total - 1));
    EXPECT_TRUE(std::isnan(log.Second(TLogData::kSecondsKept)));
    // The coarse series still spans the whole time.
    EXPECT_LE(total - 1 - log.MaxX(), log.Divisor());
}

TEST(LogData, SaveAndLoadKeepPointsAndGaps) {
    TLogData log;
    for (int k = 0; k < 150; ++k) log.Add(k == 4 ? kNoSample : k * 0.25);
    TFixedFormatMemIniFile ini;
    log.Save(ini, "Log1");
    TLogData back;
    back.Load(ini, "Log1");
    EXPECT_EQ(back.LastPos(), log.LastPos());
    EXPECT_EQ(back.Divisor(), log.Divisor());
    EXPECT_EQ(back.MaxValue(), log.MaxValue());
    for (int i = 0; i < log.LastPos(); ++i)
        if (std::isnan(log.Value(i)))
            EXPECT_TRUE(std::isnan(back.Value(i))) << i;
        else
            EXPECT_EQ(back.Value(i), log.Value(i)) << i;
}

// A hand-edited or damaged file: whatever it says, the series stays within
// its points and goes on logging.
TEST(LogData, LoadTakesNothingOnTrust) {
    const char* sections[] = {
        "LastPos=1000\nDivisor=1\n",
        "LastPos=-7\nDivisor=0\n",
        "LastPos=101\nDivisor=-3\nData=1;2;3\n",
        "LastPos=100\nDivisor=2147483647\n",
        "LastPos=x\nDivisor=\nMax=inf\nMin=nan\nScale=-1e999\nData=abc;;1e999;\"\n",
        "Data=" // no end at all
    };
    for (const char* body : sections) {
        SCOPED_TRACE(body);
        TFixedFormatMemIniFile ini;
        ini.SetText(std::string("[Log]\n") + body);
        TLogData log;
        log.Load(ini, "Log");
        EXPECT_GE(log.LastPos(), 0);
        EXPECT_LE(log.LastPos(), log.Size());
        EXPECT_GE(log.Divisor(), 1);
        EXPECT_TRUE(std::isfinite(log.MinValue()) && std::isfinite(log.MaxValue()));
        EXPECT_TRUE(std::isfinite(log.AxisMax()));
        for (int k = 0; k < 500; ++k) log.Add(k);
        EXPECT_LE(log.LastPos(), log.Size());
    }
}

} // namespace
} // namespace kalvo
