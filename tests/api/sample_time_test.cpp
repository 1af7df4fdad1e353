// Sampling times through the single-board exports: rows carry them in the
// descriptor's "timestamp_channel" column, estimated from when the host hands
// each buffer in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "board_timing.h"
#include "loss_cases.h"
#include "sample_times.h"

using namespace palvex_test;

namespace {

constexpr int number_column = loss_number_column;
constexpr int filler_column = loss_filler_column;

std::chrono::system_clock::time_point at(double unix_s) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(unix_s)));
}

class SampleTimes : public ::testing::Test {
protected:
    void SetUp() override {
        release();
        set_board_json(descriptor.json.c_str());
    }
    // Feeds one buffer, and says when the call began and ended.
    void send(const Bytes& buffer, double* before = nullptr, double* after = nullptr) {
        if (before) *before = unix_now();
        ASSERT_EQ(feed(buffer, sink), 0);
        if (after) *after = unix_now();
    }
    double time(std::size_t row) const { return sink.row(row)[descriptor.time_column]; }
    double number(std::size_t row) const { return sink.row(row)[number_column]; }

    const TimedDescriptor descriptor = descriptor_with_times("250");
    RowSink sink;
};

// A board 300 ppm fast streamed in real time, its packets handed in 0 to
// 15 ms after they were sampled, one in 50 never. The host's own path adds
// the scheduler's delay to the link's; no estimate can see below the lowest
// delay there actually was, so each row is held to 2 ms plus that.
TEST_F(SampleTimes, ABoardStreamedInRealTimeIsTimedWithinTwoMillisecondsAfterTenSeconds) {
    constexpr double duration = 16, checked_from = 10, window = 12, bucket = 0.5;
    BoardTiming::Setup setup;
    setup.ppm = 300;
    setup.start_s = unix_now() + 0.05;
    setup.seed = 11;
    BoardTiming board(setup);
    std::map<long, double> lowest_delay;  // per half second of the stream
    for (TimedPacket p = board.next(); p.sampled - setup.start_s < duration; p = board.next()) {
        const Bytes buffer = packet_of(MES_4, p.first);
        std::this_thread::sleep_until(at(p.arrival));
        double called = 0;
        send(buffer, &called);
        const auto key = static_cast<long>((p.sampled - setup.start_s) / bucket);
        const auto found = lowest_delay.try_emplace(key, called - p.sampled).first;
        found->second = std::min(found->second, called - p.sampled);
    }
    double slack = 0;
    for (const auto& [key, delay] : lowest_delay)
        if (static_cast<double>(key) * bucket >= checked_from - window) slack = std::max(slack, delay);

    ASSERT_GT(sink.size(), 3500u);
    std::size_t fillers = 0;
    double worst = 0;
    for (std::size_t i = 0; i < sink.size(); ++i) {
        ASSERT_TRUE(std::isfinite(time(i))) << "row " << i;
        if (i > 0) {
            ASSERT_EQ(number(i), number(i - 1) + 1);
            ASSERT_GT(time(i), time(i - 1)) << "at number " << number(i);
        }
        const double truth = board.sampled(static_cast<std::int64_t>(number(i)));
        if (truth - setup.start_s < checked_from) continue;
        worst = std::max(worst, std::fabs(time(i) - truth));
        fillers += sink.row(i)[filler_column] == 1.0;
    }
    EXPECT_GT(fillers, 0u);
    EXPECT_LT(worst, 0.002 + slack) << "the lowest delay the host saw: " << slack;
}

// Fillers sit on the line between the rows around them; a counter that
// wraps goes on along it; one that restarts begins a new line at the
// arrival of its first buffer.
TEST_F(SampleTimes, FillersWrapsAndRestarts) {
    double before = 0, after = 0;
    send(numbered(10, 11), &before, &after);
    // The first buffer's newest sample sits at its arrival, the one before
    // it a nominal period earlier.
    EXPECT_GE(time(1), before);
    EXPECT_LE(time(1), after);
    EXPECT_NEAR(time(1) - time(0), 1.0 / 250, 1e-6);
    send(numbered(14, 15));
    send(numbered(16, 17));
    ASSERT_EQ(sink.column(number_column), run_of(10, 17));
    for (std::size_t i = 1; i < sink.size(); ++i) EXPECT_GT(time(i), time(i - 1)) << "at number " << number(i);

    constexpr std::uint32_t top = 0xFFFFFFFFu;
    release();
    sink.deliveries.clear();
    send(numbered(top - 1, top));
    send(numbered(0, 1));
    send(numbered(4, 5));
    ASSERT_EQ(sink.size(), 8u);
    for (std::size_t i = 1; i < sink.size(); ++i) EXPECT_GT(time(i), time(i - 1)) << "at row " << i;

    release();
    sink.deliveries.clear();
    send(numbered(100, 101));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(numbered(3, 4), &before, &after);
    ASSERT_EQ(sink.column(number_column), (std::vector<double>{100, 101, 3, 4}));
    EXPECT_GE(time(3), before);
    EXPECT_LE(time(3), after);
}

// "sampling_rate" is read only with a timestamp column, where it must be a
// positive number of samples per second; elsewhere it is the host's own key.
TEST(SampleTimeDescriptor, SamplingRateMustBeARateWhereItIsRead) {
    struct Case {
        const char* rate;  // JSON text; nullptr: absent
        bool with_times;
        std::int32_t result;
    };
    const Case cases[] = {
        {"250", true, 0},           {"250.5", true, 0},  {nullptr, true, 0},     {"null", true, 0},
        {"0", true, 6},             {"-250", true, 6},   {"\"250\"", true, 6},   {"[250]", true, 6},
        {"true", true, 6},          {"\"x\"", false, 0}, {"-1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate ? c.rate : "(absent)") + (c.with_times ? " with" : " without") + " times");
        nlohmann::json d = nlohmann::json::parse(descriptor_with_times(c.rate).json);
        if (!c.with_times) d.erase("timestamp_channel");
        release();
        set_board_json(d.dump().c_str());
        RowSink sink;
        EXPECT_EQ(feed(numbered(1, 2), sink), c.result);
        EXPECT_EQ(sink.size(), c.result == 0 ? 2u : 0u);
    }
}

}  // namespace
