/*
 * Makes the synthetic packets of each simulated board. Each board computes its signals as sine
 * waves of time on its own clock, plus seeded noise, and packet_from lays them out. Simulation
 * keeps per-board made, lost and unsent counters. From elapsed host time and each board's
 * host_rate it works out how many packets are due. due interleaves the due packets into one buffer
 * of hub chunks, and pass_by makes them and discards them. All boards share one loss generator, so
 * random losses depend on the order in which packets are made.
 */
#include "boards.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvel_sim {

using palvex_test::Sample;

namespace {

constexpr double two_pi = 6.283185307179586;

// One percent every five seconds, from 98 %.
std::uint8_t battery_percent(double t) { return static_cast<std::uint8_t>(std::max(0.0, 98.0 - std::floor(t / 5.0))); }

}  // namespace

// The phase offset of 0.7 rad per board index keeps boards with the same family from sending
// identical waves.
Board::Board(const BoardSpec& spec, double packet_rate, std::uint32_t seed, int index)
    : spec_(spec), rate_(packet_rate), noise_(seed), phase_(0.7 * index) {}

// Each family's signals are drawn in the order its packet lays them out, so
// a seed gives the same noise whatever the other boards are. A constant
// board is every board at its time 0, without noise.
Bytes Board::packet(std::uint64_t k) {
    // Samples count from 1. With k = 3 at 125 packets/s, this gives samples 7 and 8 at t = 6/250 =
    // 0.024 s and 7/250 = 0.028 s.
    const auto first = static_cast<std::uint32_t>(2 * k + 1);
    double t[2] = {static_cast<double>(2 * k) / (2 * rate_), static_cast<double>(2 * k + 1) / (2 * rate_)};
    if (spec_.constant) t[0] = t[1] = 0;
    std::array<Sample, 2> samples;
    switch (spec_.family) {
        case WUA2:
            for (int s = 0; s < 2; ++s) {
                Sample& v = samples[s];
                for (int i = 0; i < 8; ++i) v.exg[i] = exg_raw(i, t[s]);
                for (int i = 0; i < 10; ++i) v.resistance[i] = static_cast<std::int32_t>(resistance(i, t[s]));
                // Millivolts; the decoder maps 2800..4250 mV to 0..100 %.
                v.battery = static_cast<std::uint32_t>(std::max(2800.0, 4200.0 - 2.0 * t[s]));
                motion(v, t[s]);
            }
            break;
        case IMP_3:
            for (int s = 0; s < 2; ++s)
                for (int i = 0; i < 10; ++i) samples[s].resistance[i] = static_cast<std::int32_t>(resistance(i, t[s]));
            // Once per packet, in the first sample. At t = 12 s this gives 98 - 2 = 96 %, and
            // after 490 s it stays at 0.
            samples[0].battery = battery_percent(t[0]);
            break;
        case MES_2:
        case MES_4:
        case MES_5: {
            for (int s = 0; s < 2; ++s)
                for (int i = 0; i < 8; ++i) samples[s].exg[i] = exg_raw(i, t[s]);
            Sample& once = samples[0];  // what a MES packet carries once
            once.battery = battery_percent(t[0]);
            motion(once, t[0]);
            const double pulse = std::sin(two_pi * 1.2 * t[0] + phase_);
            // A 1.2 Hz pulse keeps the two values within 48..208 and 50..170.
            once.ppg = {static_cast<std::uint8_t>(128 + 80 * pulse), static_cast<std::uint8_t>(110 + 60 * pulse)};
            for (int i = 0; i < 3; ++i)
                once.ppg_raw[i] = static_cast<std::int16_t>(std::lround((8000 - 2000 * i) * pulse));
            break;
        }
    }
    return palvex_test::packet_from(spec_.family, first, samples);
}

int Board::noise(int spread) {
    if (spec_.constant) return 0;
    // Uniform over [-spread, spread] inclusive. Every call advances noise_, so the order of calls
    // fixes the sequence.
    return std::uniform_int_distribution<int>(-spread, spread)(noise_);
}

// ExG values are scaled by 0.045 on decoding: raw = microvolts / 0.045.
std::int32_t Board::exg_raw(int ch, double t) {
    // Channel ch swings 40 + 15·ch µV at 1.5 + 2.5·ch Hz. For channel 0 the peak is 40 / 0.045 ≈
    // 889 raw.
    const double uv = (40 + 15 * ch) * std::sin(two_pi * (1.5 + 2.5 * ch) * t + phase_);
    return static_cast<std::int32_t>(std::lround(uv / 0.045)) + noise(20);
}

// The accelerometer and the gyroscope, axis by axis.
void Board::motion(Sample& v, double t) {
    for (int i = 0; i < 3; ++i) {
        v.accel[i] = accel_raw(i, t);
        v.gyro[i] = gyro_raw(i, t);
    }
}

// 16384 raw is 1 g (scale 6.1035e-05).
std::int32_t Board::accel_raw(int axis, double t) {
    // The z axis carries gravity. The x and y axes swing ±400 raw at 0.25 Hz.
    if (axis == 2) return 16384 + noise(40);
    return static_cast<std::int32_t>(std::lround(400 * std::sin(two_pi * 0.25 * t + axis))) + noise(40);
}

// Degrees per second / 0.01526.
std::int32_t Board::gyro_raw(int axis, double t) {
    // Axis 0 peaks at 5 °/s, about 328 raw.
    return static_cast<std::int32_t>(std::lround((5 + 3 * axis) / 0.01526 * std::sin(two_pi * 0.2 * t + axis))) +
           noise(10);
}

std::uint32_t Board::resistance(int ch, double t) {
    // Channel 0 wanders 5000 ± 200 at 0.1 Hz, and channel 9 wanders around 7700.
    return static_cast<std::uint32_t>(5000 + 300 * ch + std::lround(200 * std::sin(two_pi * 0.1 * t + ch)) + noise(3));
}

Simulation::Simulation(const std::vector<BoardSpec>& boards, const StreamSpec& stream)
    : stream_(stream), loss_rng_(static_cast<std::uint32_t>(stream.seed)) {
    int index = 0;
    for (const BoardSpec& b : boards) {
        // Each board gets a distinct noise seed, truncated to 32 bits.
        boards_.emplace_back(b, stream.packet_rate, static_cast<std::uint32_t>(stream.seed * 7919 + index), index);
        ++index;
    }
    made_.assign(boards_.size(), 0);
    lost_.assign(boards_.size(), 0);
    unsent_.assign(boards_.size(), 0);
}

void Simulation::next_packet(std::size_t b, Bytes& out) {
    const std::uint64_t k = made_[b]++;
    // With lose_every = 4, packets k = 3, 7, 11… are lost, that is the 4th, 8th and so on.
    bool lose = stream_.lose_every > 0 && (k + 1) % stream_.lose_every == 0;
    // This draws from loss_rng_ only when loss > 0.
    if (stream_.loss > 0 && std::bernoulli_distribution(stream_.loss)(loss_rng_)) lose = true;
    Bytes payload = boards_[b].packet(k);  // made even when lost: the noise sequence stays the same
    if (lose) {
        ++lost_[b];
        return;
    }
    // The payload is wrapped with the board's SSID as a hub chunk.
    const Bytes chunk = palvex_test::hub_chunk(boards_[b].ssid(), payload);
    out.insert(out.end(), chunk.begin(), chunk.end());
}

bool Simulation::finished() const {
    // A packets value of 0 means unbounded, so the stream never finishes.
    if (stream_.packets == 0) return false;
    for (std::uint64_t m : made_)
        if (m < stream_.packets) return false;
    return true;
}

std::uint64_t Simulation::goal(std::size_t b, Clock::time_point start, const std::vector<std::uint64_t>& base,
                               Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // The +1 makes one packet due at the stream's start. At 125/s with no drift and 0.1 s elapsed,
    // the goal is base + 12 + 1.
    const std::uint64_t goal = base[b] + static_cast<std::uint64_t>(elapsed * boards_[b].host_rate()) + 1;
    return stream_.packets > 0 ? std::min(goal, stream_.packets) : goal;
}

Bytes Simulation::due(Clock::time_point start, const std::vector<std::uint64_t>& base, Clock::time_point now) {
    Bytes out;
    bool more = true;
    // Boards take turns until none is short of its goal, so one fast board does not put all its
    // packets first.
    while (more) {  // interleave: one packet per board per round
        more = false;
        for (std::size_t b = 0; b < boards_.size(); ++b) {
            const std::uint64_t g = goal(b, start, base, now);
            if (made_[b] < g) {
                next_packet(b, out);
                more = more || made_[b] < g;
            }
        }
    }
    return out;
}

void Simulation::pass_by(Clock::time_point start, const std::vector<std::uint64_t>& base, Clock::time_point now) {
    Bytes nowhere;
    for (std::size_t b = 0; b < boards_.size(); ++b)
        for (const std::uint64_t g = goal(b, start, base, now); made_[b] < g;) {
            nowhere.clear();
            next_packet(b, nowhere);  // the signals and the losses go on as if it were sent
            // A lost packet leaves nowhere empty and counts as lost, not unsent.
            if (!nowhere.empty()) ++unsent_[b];
        }
}

}  // namespace corvel_sim
