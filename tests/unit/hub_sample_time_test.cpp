// Sampling times in hub mode on a simulated clock: the read loop's
// per-chunk unit is handed each chunk with when its bytes were received, as
// the loop does after every receive, for three boards whose crystals drift
// apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "../api/sample_times.h"
#include "board_timing.h"
#include "hub/chunk_dispatch.h"
#include "hub/hub.h"
#include "packet_builder.h"
#include "packets/descriptor_store.h"

using namespace palvex_test;

namespace {

struct Row {
    std::string ssid;
    void* context;
    std::vector<double> values;
};
std::vector<Row> delivered;
std::string chunk_ssid;  // whose chunk is being dispatched

void collect(void* context, const double* row, std::size_t count) {
    delivered.push_back({chunk_ssid, context, std::vector<double>(row, row + count)});
}

struct Board {
    std::string ssid;
    COMM_TYPE family;
    BoardTiming timing;
    TimedPacket next;
    int context = 0;  // its registration's tag
};

BoardTiming::Setup drifting(double ppm, double start_s, unsigned seed) {
    BoardTiming::Setup s;
    s.ppm = ppm;
    s.start_s = start_s;
    s.seed = seed;
    return s;
}

TEST(HubSampleTimes, ThreeBoardsOfTheirOwnDriftAreEachTimedWithinTwoMillisecondsAfterTenSeconds) {
    constexpr double start = 1.8e9 + 0.37, duration = 16, checked_from = 10;
    constexpr int number_column = 26, filler_column = 32;
    const TimedDescriptor descriptor = descriptor_with_times("250");
    palvex::set_descriptor_text(descriptor.json.c_str());
    std::vector<Board> boards = {
        {"FAST", MES_4, BoardTiming(drifting(+300, start, 1)), {}},
        {"SLOW", MES_5, BoardTiming(drifting(-250, start + 0.0013, 2)), {}},
        {"WUA", WUA2, BoardTiming(drifting(+40, start + 0.0029, 3)), {}},
    };
    for (Board& b : boards) {
        ASSERT_EQ(palvex::set_board(&b.context, b.ssid.c_str()), 0);
        b.next = b.timing.next();
    }
    int all_boards = 0;
    ASSERT_EQ(palvex::set_board(&all_boards, ""), 0);

    // The hub forwards packets in the order they reach it, one link to the host.
    palvex::ChunkDispatcher dispatcher(&collect);
    for (;;) {
        Board& b = *std::min_element(boards.begin(), boards.end(),
                                     [](const Board& x, const Board& y) { return x.next.arrival < y.next.arrival; });
        if (b.next.sampled - start > duration) break;
        const Bytes payload = packet_of(b.family, b.next.first);
        chunk_ssid = b.ssid;
        palvex::ChunkStream::Chunk chunk{false, b.ssid, static_cast<std::int32_t>(payload.size()), payload.data(), 0, 0};
        dispatcher.dispatch(chunk, b.next.arrival);
        b.next = b.timing.next();
    }

    for (const Board& b : boards) {
        SCOPED_TRACE(b.ssid);
        std::vector<std::vector<double>> own, via_all;
        for (const Row& r : delivered) {
            if (r.ssid != b.ssid) continue;
            (r.context == &b.context ? own : via_all).push_back(r.values);
        }
        // Every context of a board gets the same rows, times included.
        EXPECT_EQ(own, via_all);
        ASSERT_GT(own.size(), 3500u);
        double worst = 0;
        std::size_t fillers = 0;
        for (std::size_t i = 0; i < own.size(); ++i) {
            const double number = own[i][number_column], time = own[i][descriptor.time_column];
            if (i > 0) {
                ASSERT_EQ(number, own[i - 1][number_column] + 1);
                ASSERT_GT(time, own[i - 1][descriptor.time_column]) << "at number " << number;
            }
            const double truth = b.timing.sampled(static_cast<std::int64_t>(number));
            if (truth - start < checked_from) continue;
            worst = std::max(worst, std::fabs(time - truth));
            fillers += own[i][filler_column] == 1.0;
        }
        EXPECT_GT(fillers, 0u);
        EXPECT_LT(worst, 0.002);
    }
}

}  // namespace
