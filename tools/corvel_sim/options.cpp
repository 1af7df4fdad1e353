/*
 * Turns corvel-sim's command line into an Options value. parse_options walks the arguments with
 * Arguments and fills fields as options appear, then applies defaults and the rules that join
 * several options once the loop is done. board_spec splits each --board value into SSID, family
 * and the optional ':constant' and ':drift=PPM' suffixes. drop_spec splits --drop-every into its
 * period and outage. The global --drift is copied onto boards only after the loop, so where it
 * sits on the line relative to the --board options makes no difference.
 */
#include "options.h"

#include <limits>

#include "command_line.h"
#include "families.h"

namespace corvel_sim {

using namespace palvex_tools;

// The text printed for --help. The ranges it gives for --packet-rate, --sample-rate, --drift and
// --loss are the bounds parse_options passes to parse_double.
const char* const usage_text = R"(Usage: corvel-sim [OPTIONS]

Simulates a Corvel hub: listens on [ADDRESS]:PORT, answers the greeting of
one host at a time and streams the packets of the simulated boards to it as
hub chunks, from the greeting on, whether or not the host reads yet (as a
hub does: a host joins a stream that is already flowing). Every write frame
the host sends is printed on standard output, decoded: trigger byte, board
count, each board's SSID and instruction bytes. Status lines and the closing
summary go to standard error.

Options (a value may also be joined to its option: --port=5006):
  --address ADDR       numeric IPv6 address to listen on (default ::1)
  --port N             TCP port (default 5005)
  --board SSID:FAMILY[:constant][:drift=PPM]
                       add a board; SSID is 1 to 6 characters, FAMILY one of
                       WUA2, MES_2, IMP_3, MES_4, MES_5; ":constant" holds
                       every channel at one value (a board at rest, or with
                       its channels off): only packet numbers move;
                       ":drift=PPM" is this board's own rate error (see
                       --drift). Repeat for more boards (default: one board
                       A1:MES_4)
  --packet-rate N      packets per second per board, 1 to 10000 (default 125)
  --sample-rate N      samples per second per board instead, 2 to 20000: two
                       samples a packet, so --sample-rate 250 is
                       --packet-rate 125. palvex-decode and palvex-plot take
                       samples per second as --sample-rate too
  --drift PPM          rate error of every board without a drift of its own,
                       in parts per million, -10000 to 10000 (default 0): a
                       board at +300 sends its packets 300 ppm faster than
                       --packet-rate on the host's clock, as a board whose
                       crystal runs fast does; its packet numbers count its
                       own packets, and its signals follow its own clock
  --loss P             lose each packet with probability P (0 to 1): it is
                       never sent
  --lose-every N       lose every N-th packet of each board
  --seed N             seed of the loss, noise and jitter generators (default 1)
  --jitter             cut every write of the stream at one to three random
                       places, with a millisecond's pause after each piece, as
                       a busy network does: the host's receives end anywhere
  --drop-every S[:OUTAGE]
                       drop the host's connection S seconds after each
                       greeting, and then refuse new connections for OUTAGE
                       seconds (default 0; the listener is closed, as a hub
                       that reboots has none), as a hub whose link fails
                       does. The boards count on meanwhile: their packet
                       numbers keep advancing with time, and what they make
                       while no host is connected is sent to nobody
  --duration S         stop after S seconds
  --packets N          stop once every board has made N packets (lost ones
                       included)
  --capture FILE       do not listen: write the boards' first N packets
                       (--packets, required) to FILE as a capture (hub chunks
                       as on the wire, boards interleaved) and exit; a
                       capture holds no clock, so there is no drift to give
  --version            print the version and exit
  --help               show this text

Without --duration or --packets it runs until SIGINT or SIGTERM. The summary
counts each board's packets made and lost (left out of the stream; a host
sees them as lost packets too) and, when there were any, the packets made
while no host was connected (never sent, a host sees them as lost too) and
the connections dropped. A status line gives the UNIX time the stream
started at, from which each board makes its packets at its own rate (drift
included): packet k of the stream, from 0, k / rate after it, which is when
its newest sample was taken. Signals:
ExG channel i is a sine of (40 + 15 i) uV at (1.5 + 2.5 i) Hz with a little
noise, the accelerometer reads 1 g on z, the gyroscope turns slowly, PPG
pulses at 1.2 Hz, resistances drift around 5 to 8 kOhm, the battery falls
slowly and packet numbers rise from 1, two per packet.

Exit status: 0 done, 1 the hub could not be set up, 2 bad command line.
)";

namespace {


// Bound in parts per million for both --drift and a board's ':drift='. Both use the range -10000
// to 10000.
constexpr double max_drift_ppm = 10000;

// SSID:FAMILY, then any of ":constant" and ":drift=PPM".
BoardSpec board_spec(const std::string& v) {
    // Splits on every colon and keeps empty pieces. 'A1:MES_4:' gives "A1", "MES_4" and "", and
    // the suffix loop then refuses the empty third piece. An SSID therefore cannot hold a colon.
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const auto colon = v.find(':', at);
        parts.push_back(v.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    // Fewer than two pieces means there was no colon at all, as in 'A1'.
    if (parts.size() < 2) throw UsageError("--board wants SSID:FAMILY, not '" + v + "'");
    BoardSpec b;
    b.ssid = parts[0];
    // Suffixes start at piece 2 and may come in either order. A repeat is caught by the flag, or
    // by the drift already being set.
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p == "constant" && !b.constant) {
            b.constant = true;
        } else if (p.rfind("drift=", 0) == 0 && !b.drift_ppm) {
            b.drift_ppm = parse_double("--board " + b.ssid + ": drift", p.substr(6), -max_drift_ppm, max_drift_ppm);
        } else {
            throw UsageError("--board: after SSID:FAMILY only ':constant' and ':drift=PPM', each once, not '" + v + "'");
        }
    }
    // The family is looked up first but checked last, so a bad SSID is reported even when the
    // family is bad too.
    const Family f = family_from_name(parts[1]);
    // Besides an empty SSID or one longer than six characters, an SSID holding a NUL byte is
    // refused.
    if (b.ssid.empty() || b.ssid.size() > 6 || b.ssid.find('\0') != std::string::npos)
        throw UsageError("--board: an SSID has 1 to 6 characters, not '" + b.ssid + "'");
    if (f == Family::unknown)
        throw UsageError("--board: unknown family '" + parts[1] + "' (WUA2, MES_2, IMP_3, MES_4 or MES_5)");
    // The cast carries the Family's numeric value over into COMM_TYPE.
    b.family = static_cast<COMM_TYPE>(f);
    return b;
}

// Without a colon, substr(0, npos) is the whole value and outage keeps DropSpec's default. S may
// be 0.01 to 86400 seconds and OUTAGE 0 to 86400, so '30:5' gives every 30 and outage 5.
DropSpec drop_spec(const std::string& option, const std::string& v) {
    const auto colon = v.find(':');
    DropSpec d;
    d.every = parse_double(option, v.substr(0, colon), 0.01, 86400);
    if (colon != std::string::npos) d.outage = parse_double(option + " (its OUTAGE)", v.substr(colon + 1), 0, 86400);
    return d;
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    // The global drift is held here and applied only after the loop. drift_given records that
    // --drift appeared, even with the value 0.
    double drift_ppm = 0;
    bool drift_given = false;
    Arguments args(argc, argv);
    while (args.next()) {
        const std::string& a = args.name();
        // Only branches that take a value call this; --jitter does not.
        auto value = [&] { return args.value(); };
        if (a == "--address") {
            o.address = value();
        } else if (a == "--port") {
            o.port = static_cast<std::uint16_t>(parse_count(a, value(), 1, 65535));
        } else if (a == "--board") {
            const BoardSpec b = board_spec(value());
            // Each SSID must be unique among the --board options given so far.
            for (const BoardSpec& other : o.boards)
                if (other.ssid == b.ssid) throw UsageError("--board: SSID '" + b.ssid + "' given twice");
            o.boards.push_back(b);
        } else if (a == "--packet-rate") {
            o.stream.packet_rate = parse_double(a, value(), 1, 10000);
        } else if (a == "--sample-rate") {
            // Two samples make one packet, so --sample-rate 250 stores 125. Its range of 2 to
            // 20000 maps onto the same 1 to 10000 packets per second. Whichever of the two rate
            // options comes last sets packet_rate.
            o.stream.packet_rate = parse_double(a, value(), 2, 20000) / 2;
        } else if (a == "--rate") {
            throw UsageError("--rate is ambiguous: say --packet-rate (packets per second) or --sample-rate "
                             "(samples per second, two a packet)");
        } else if (a == "--drift") {
            drift_ppm = parse_double(a, value(), -max_drift_ppm, max_drift_ppm);
            drift_given = true;
        } else if (a == "--loss") {
            o.stream.loss = parse_double(a, value(), 0, 1);
        } else if (a == "--lose-every") {
            // N of 1 is refused; N runs from 2 up to the uint32 maximum.
            o.stream.lose_every = parse_count(a, value(), 2, std::numeric_limits<std::uint32_t>::max());
        } else if (a == "--jitter") {
            o.jitter = true;
        } else if (a == "--drop-every") {
            o.drops = drop_spec(a, value());
        } else if (a == "--seed") {
            o.stream.seed = parse_count(a, value(), 0, std::numeric_limits<std::uint32_t>::max());
        } else if (a == "--duration") {
            o.duration = parse_double(a, value(), 0.001, 86400);
        } else if (a == "--packets") {
            // 0 is refused here, so packets stays 0 only when --packets is absent, and the
            // --capture check below depends on that.
            o.stream.packets = parse_count(a, value(), 1, 1u << 30);
        } else if (a == "--capture") {
            o.capture = value();
        } else {
            throw UsageError("unknown option '" + a + "'");
        }
    }
    // --help and --version return before the default board and the cross-option checks. So
    // 'corvel-sim --capture f --help' still shows help.
    if (args.standard() != StandardOption::none) {
        o.action = args.standard() == StandardOption::help ? Action::help : Action::version;
        return o;
    }
    // The default board A1:MES_4 is added only when no --board was given.
    if (o.boards.empty()) o.boards.push_back({"A1", MES_4});
    bool own_drift = false;
    for (BoardSpec& b : o.boards) {
        // own_drift is taken before the global value is copied onto the other boards. A board
        // given drift=0 counts as having none and takes the global drift.
        own_drift = own_drift || b.drift_ppm;
        if (!b.drift_ppm) b.drift_ppm = drift_ppm;
    }
    if (!o.capture.empty() && o.stream.packets == 0) throw UsageError("--capture needs --packets");
    // drop_spec's minimum of 0.01 makes every greater than 0 exactly when --drop-every was given.
    if (!o.capture.empty() && o.drops.every > 0) throw UsageError("--drop-every is for serving a host, not --capture");
    // A capture's bytes carry no clock: a drift would change nothing in it.
    if (!o.capture.empty() && (drift_given || own_drift))
        throw UsageError("a drift is for serving a host, not --capture (a capture holds no clock)");
    return o;
}

}  // namespace corvel_sim
