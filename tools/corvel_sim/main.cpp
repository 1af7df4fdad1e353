// corvel-sim: a Corvel hub simulator for trying hosts without hardware.
//
// It runs the simulated hub of sim/ (FakeHub) as a program: it answers the
// greeting, streams packets of any number of simulated boards (boards.h)
// and prints every write frame the host sends back. Packets come from the
// simulation library's packet builder, so what the simulator sends is byte
// for byte what the decoding tests check.
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boards.h"
#include "capture.h"
#include "command_line.h"
#include "drops.h"
#include "fake_hub.h"
#include "families.h"
#include "options.h"
#include "stop_signals.h"

using namespace palvex_test;
using namespace palvex_tools;
using namespace corvel_sim;

namespace {

std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", b[i]);
        s += buf;
    }
    return s;
}

// " (constant, drift +300 ppm)": what sets a board apart in the listing.
std::string board_notes(const Board& board, bool constant) {
    std::string notes = constant ? "constant" : "";
    if (board.drift_ppm() != 0) {
        char drift[48];
        std::snprintf(drift, sizeof drift, "drift %+g ppm", board.drift_ppm());
        notes += (notes.empty() ? "" : ", ") + std::string(drift);
    }
    return notes.empty() ? notes : " (" + notes + ")";
}

void print_frame(std::size_t number, const WriteFrame& f) {
    std::printf("write frame %zu (%zu bytes): trigger %u, %u board(s)", number, f.raw.size(), f.trigger, f.count);
    for (const WriteFrame::Entry& e : f.entries)
        std::printf("; %s: %s", e.ssid.empty() ? "(empty SSID)" : e.ssid.c_str(), hex(e.instruction).c_str());
    std::printf("\n");
    std::fflush(stdout);
}

void print_summary(const Simulation& sim, std::size_t frames, std::size_t drops) {
    for (std::size_t b = 0; b < sim.size(); ++b) {
        std::fprintf(stderr, "corvel-sim: board %s (%s): %llu packets made, %llu lost", sim.board(b).ssid().c_str(),
                     family_name(family_of(sim.board(b).family())), static_cast<unsigned long long>(sim.made(b)),
                     static_cast<unsigned long long>(sim.lost(b)));
        if (sim.unsent(b))
            std::fprintf(stderr, ", %llu made while no host was connected",
                         static_cast<unsigned long long>(sim.unsent(b)));
        std::fprintf(stderr, "\n");
    }
    if (drops) std::fprintf(stderr, "corvel-sim: dropped the connection %zu time(s)\n", drops);
    std::fprintf(stderr, "corvel-sim: %zu write frame(s) received\n", frames);
}

int write_capture(const Options& o) {
    Simulation sim(o.boards, o.stream);
    CaptureWriter out(o.capture);
    for (std::uint64_t k = 0; k < o.stream.packets; ++k)
        for (std::size_t b = 0; b < sim.size(); ++b) {
            Bytes chunk;
            sim.next_packet(b, chunk);
            out.write(chunk);
        }
    out.close();
    print_summary(sim, 0, 0);
    return 0;
}

int serve(const Options& o) {
    StopSignals signals;  // before the hub's thread exists, so it inherits the mask
    Simulation sim(o.boards, o.stream);
    std::mutex sim_mutex;

    FakeHub hub(o.address, o.port);
    // The hub ends by itself only as a safety net well after our own bound.
    hub.set_lifetime_limit(o.duration > 0 ? std::chrono::milliseconds(static_cast<long long>(o.duration * 1000) + 10000)
                                          : std::chrono::milliseconds(0));
    if (o.jitter) hub.set_stream_jitter(o.stream.seed);
    // Like a hub, stream from the greeting on, whether or not the host reads
    // yet: a stream always waits in the queue and starts the moment a
    // greeting is answered. It outlives its session: the next session gets
    // the packets due from its greeting on, and those that came due in
    // between were made for nobody.
    const auto queue_stream = [&] {
        auto base = std::make_shared<std::vector<std::uint64_t>>();
        auto stream_start = std::make_shared<Clock::time_point>();
        auto session = std::make_shared<std::size_t>();
        hub.stream(
            [&, base, stream_start, session](std::uint64_t index) {
                // The hub's own thread calls this, only while a session is open.
                const std::size_t now_session = hub.sessions_count();
                if (index == 0) {
                    std::lock_guard<std::mutex> lock(sim_mutex);
                    *stream_start = Clock::now();
                    const double unix_now =
                        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                    *base = sim.made();
                    *session = now_session;
                    // What a host's sampling times can be checked against:
                    // each board's packets come due from here at its rate.
                    std::fprintf(stderr, "corvel-sim: stream started at UNIX time %.6f (session %zu)\n", unix_now,
                                 now_session);
                } else {
                    // Pace the stream in 10 ms steps: short enough that the
                    // hub's thread stays responsive, and no busy loop while
                    // nothing is due.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::lock_guard<std::mutex> lock(sim_mutex);
                if (*session != now_session) {
                    *session = now_session;
                    sim.pass_by(*stream_start, *base, Clock::now());
                }
                return sim.due(*stream_start, *base, Clock::now());
            },
            std::numeric_limits<std::uint64_t>::max());
    };
    queue_stream();
    try {
        hub.start();
    } catch (const std::exception& e) {
        throw ToolError("cannot listen on [" + o.address + "]:" + std::to_string(o.port) + ": " + e.what());
    }
    std::string list;
    for (std::size_t b = 0; b < sim.size(); ++b)
        list += std::string(b ? ", " : "") + o.boards[b].ssid + " " + family_name(family_of(o.boards[b].family)) +
                board_notes(sim.board(b), o.boards[b].constant);
    std::fprintf(stderr, "corvel-sim: listening on [%s]:%u, %zu board(s): %s, %g packets/s (%g samples/s) each\n",
                 o.address.c_str(), hub.port(), sim.size(), list.c_str(), o.stream.packet_rate,
                 2 * o.stream.packet_rate);

    const auto started = Clock::now();
    const auto deadline = o.duration > 0 ? started + std::chrono::milliseconds(static_cast<long long>(o.duration * 1000))
                                         : Clock::time_point::max();
    Drops drops(hub, o.drops);
    std::size_t sessions = 0;
    std::size_t frames_printed = 0;
    bool finished = false;
    for (;;) {
        if (const int s = signals.wait(std::chrono::milliseconds(10))) {
            std::fprintf(stderr, "corvel-sim: %s, stopping\n", s == SIGINT ? "SIGINT" : "SIGTERM");
            break;
        }
        if (Clock::now() >= deadline) break;
        if (!hub.running()) {
            std::fprintf(stderr, "corvel-sim: the hub stopped by itself\n");
            break;
        }
        const std::size_t now_sessions = hub.sessions_count();
        const bool greeted = now_sessions > sessions;
        if (greeted) {
            sessions = now_sessions;
            std::fprintf(stderr, "corvel-sim: host connected and greeted (session %zu)\n", sessions);
        }
        drops.turn(Clock::now(), greeted);
        // The stream ends only when asked to (or when making a batch failed).
        if (hub.wait_sent(std::chrono::milliseconds(0))) queue_stream();
        const std::vector<WriteFrame> frames = hub.frames();
        for (; frames_printed < frames.size(); ++frames_printed) print_frame(frames_printed + 1, frames[frames_printed]);
        {
            std::lock_guard<std::mutex> lock(sim_mutex);
            finished = sim.finished();
        }
        if (finished) {
            hub.stop_stream();
            hub.wait_sent(std::chrono::seconds(5));
            break;
        }
    }
    // Frames that arrived while stopping still get printed.
    if (finished) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<WriteFrame> frames = hub.frames();
    for (; frames_printed < frames.size(); ++frames_printed) print_frame(frames_printed + 1, frames[frames_printed]);
    hub.stop();
    std::lock_guard<std::mutex> lock(sim_mutex);
    print_summary(sim, frames_printed, drops.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run_tool("corvel-sim", [&] {
        const Options o = parse_options(argc, argv);
        switch (o.action) {
            case Action::help: std::fputs(usage_text, stdout); return 0;
            case Action::version: std::printf("%s\n", version_line("corvel-sim").c_str()); return 0;
            case Action::run: break;
        }
        return o.capture.empty() ? serve(o) : write_capture(o);
    });
}
