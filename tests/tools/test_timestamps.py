"""Live sampling times: the CSV's timestamp column against corvel-sim's
boards, each running at a rate of its own (--drift), whose packets come due
at known moments of the host's clock. Needs [::1]:5005; one live run,
bounded in time, shared by the checks."""
import os
import re
import shutil
import tempfile
import unittest

from tooltest import PALVEX_DECODE, SCRATCH, Simulator, read_csv, rows_by_board, run

PACKET_RATE = 125                     # nominal packets per second, two samples each
DRIFT_PPM = {"F": 1000, "S": -800}    # a fast MES_4 board and a slow WUA2 one
SECONDS = 14
SETTLED = 8                           # seconds of stream after which the estimate is held to its bounds


def host_rate(ssid):
    """Samples per second of a board on the host's clock."""
    return 2 * PACKET_RATE * (1 + DRIFT_PPM[ssid] * 1e-6)


class LiveTimestamps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SCRATCH, exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="timestamps-", dir=SCRATCH)
        csv_path = os.path.join(cls.dir, "live.csv")
        args = ["--packet-rate", PACKET_RATE, "--board", f"F:MES_4:drift={DRIFT_PPM['F']}",
                "--board", f"S:WUA2:drift={DRIFT_PPM['S']}", "--lose-every", 50, "--duration", SECONDS + 30]
        with Simulator(args, cls.dir) as sim:
            cls.proc = run([PALVEX_DECODE, "--hub", "::1", "--duration", SECONDS, "--board", "F", "--board", "S",
                            "-o", csv_path], timeout=SECONDS + 30)
            sim.stop()
        started = re.search(r"stream started at UNIX time (\d+\.\d+)", sim.stderr())
        assert started, sim.stderr()
        # Packet k of a board (from 0) comes due k / rate after this, which is
        # when its newest sample, number 2k + 2, was taken.
        cls.stream_start = float(started.group(1))
        assert cls.proc.returncode == 0, cls.proc.stderr
        header, rows = read_csv(csv_path)
        pn, fi, ts = (header.index(n) for n in ("package_num", "filler", "timestamp"))
        cls.boards = {ssid: [(int(r[pn]), r[fi] == "1", float(r[ts])) for r in board]
                      for ssid, board in rows_by_board(header, rows).items()}
        cls.texts = [r[ts] for r in rows]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def true_time(self, ssid, number):
        return self.stream_start + (number - 2) / host_rate(ssid)

    def settled_rows(self, ssid):
        rows = [r for r in self.boards[ssid] if self.true_time(ssid, r[0]) - self.stream_start >= SETTLED]
        self.assertGreater(len(rows), (SECONDS - SETTLED - 2) * 2 * PACKET_RATE, ssid)
        return rows

    def test_every_row_has_a_time_that_rises_with_its_packet_number(self):
        self.assertEqual(set(self.boards), set(DRIFT_PPM))
        # UNIX seconds to the microsecond.
        self.assertEqual([t for t in self.texts if not re.fullmatch(r"\d{10}\.\d{6}", t)], [])
        for ssid, rows in self.boards.items():
            with self.subTest(board=ssid):
                self.assertGreater(sum(filler for _, filler, _ in rows), 10, "fillers to check among the rows")
                self.assertEqual([n for n, _, _ in rows], list(range(rows[0][0], rows[-1][0] + 1)))
                times = [t for _, _, t in rows]
                late = [i for i in range(1, len(times)) if times[i] <= times[i - 1]]
                self.assertEqual(late, [], "rows no later than the one before")

    def test_times_follow_each_boards_own_rate(self):
        # The least-squares slope over the settled rows: seconds per sample
        # as the board's own crystal makes them, not the nominal rate.
        for ssid in DRIFT_PPM:
            with self.subTest(board=ssid):
                rows = self.settled_rows(ssid)
                xs = [n - rows[0][0] for n, _, _ in rows]
                ys = [t - self.stream_start for _, _, t in rows]
                mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
                slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
                error_ppm = (1 / slope / host_rate(ssid) - 1) * 1e6
                self.assertLess(abs(error_ppm), 100, f"rate off by {error_ppm:.0f} ppm")

    def test_times_lie_within_milliseconds_of_when_the_samples_were_taken(self):
        # The simulator sends what came due in steps of 10 ms, so arrivals
        # lie 0 to 10 ms (and what the host's scheduling adds) after the
        # sampling times: their lower edge is the board's clock.
        for ssid in DRIFT_PPM:
            with self.subTest(board=ssid):
                worst = max(abs(t - self.true_time(ssid, n)) for n, _, t in self.settled_rows(ssid))
                self.assertLess(worst, 0.003, f"{worst * 1000:.2f} ms off")


if __name__ == "__main__":
    unittest.main()
