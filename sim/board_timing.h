// When a board's packets are sampled and when they reach a host: the board's
// crystal runs `ppm` off its nominal rate, its packets (two samples each)
// cross a link that delays each by 0 to `max_delay_s` at random and keeps
// their order, and one packet in `lose_one_in` never arrives. The truth a
// host's estimate of sampling times is checked against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace palvex_test {

struct TimedPacket {
    std::uint32_t first;  // packet number of its first sample
    double sampled;       // when its newest sample was taken, host clock (UNIX s)
    double arrival;       // when it reaches the host
};

class BoardTiming {
public:
    struct Setup {
        double nominal_rate = 250.0;  // samples per second
        double ppm = 0.0;             // the crystal's error
        double start_s = 0.0;         // when the board's counter was 0
        std::uint32_t first = 1;      // the first packet's first number
        double max_delay_s = 0.015;
        int lose_one_in = 50;         // 0: nothing is lost
        unsigned seed = 1;
    };

    explicit BoardTiming(const Setup& s)
        : setup_(s), rate_(s.nominal_rate * (1 + s.ppm * 1e-6)), next_(s.first), random_(s.seed) {}

    double true_rate() const { return rate_; }
    // The true sampling time of a sample number.
    double sampled(std::int64_t number) const { return setup_.start_s + static_cast<double>(number) / rate_; }

    // The next packet that arrives; the lost ones are skipped, their numbers used.
    TimedPacket next() {
        std::uniform_real_distribution<double> delay(0.0, setup_.max_delay_s);
        for (;;) {
            const std::uint32_t first = next_;
            next_ += samples_per_packet;
            const double taken = sampled(std::int64_t{first} + samples_per_packet - 1);
            const bool lost = setup_.lose_one_in > 0 &&
                              std::uniform_int_distribution<int>(1, setup_.lose_one_in)(random_) == 1;
            const double arrival = std::max(previous_arrival_, taken + delay(random_));
            if (lost) continue;
            previous_arrival_ = arrival;
            return {first, taken, arrival};
        }
    }

    static constexpr std::uint32_t samples_per_packet = 2;

private:
    Setup setup_;
    double rate_;
    std::uint32_t next_;
    double previous_arrival_ = 0.0;
    std::mt19937_64 random_;
};

}  // namespace palvex_test
