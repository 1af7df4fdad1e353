"""One board's rows with what the package knows of them: names, filler
marks, sampling times, family."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Mapping

import numpy as np

from ._descriptor import Descriptor
from .lowlevel import CommType

__all__ = ["Recording", "make_recording", "family_of_rows"]


@dataclass(frozen=True, eq=False)
class Recording:
    """The decoded rows of one board, from a capture or from a hub.

    Attributes
    ----------
    ssid : str
        The board's SSID.
    family : CommType or None
        The board's packet family: from a capture, that of the board's first
        chunk that tells one; live, the one its rows' format code tells
        (MES_4 and MES_5 rows share code 4, and are told apart by a raw PPG
        column of their own where the descriptor has one). None when nothing
        tells it.
    columns : tuple of str
        Column names, as palvex-decode's CSV header has them.
    data : numpy.ndarray
        float64, shape (rows, columns): every row the library delivered,
        filler rows included, in order.
    filler : numpy.ndarray
        bool, shape (rows,): True for rows the library filled in for lost
        packets, read from the library's mark in the ``"filler_channel"``
        column (a descriptor without one gets one at the end of the row), so
        a board whose channels do not change is never taken for a loss.
    rejected : int
        Chunks the library refused (wrong length, unknown type word); 0 for
        rows read live, of which the library tells no count per board.
    refused : tuple of CommType
        The families of the board's chunks that the descriptor cannot serve
        (result code 6), in the order first met; those chunks are not
        decoded, the board's other chunks are. Empty when there are none, and
        for rows read live.
    groups : mapping of str to tuple of int
        The columns of each channel group, from the descriptor
        (:attr:`Descriptor.groups`): which columns a family writes.
    timestamps : numpy.ndarray or None
        float64, shape (rows,): each row's estimated sampling time in seconds
        since the UNIX epoch, on the host's clock, filler rows included; the
        ``timestamp`` column of ``data`` (the descriptor's
        ``"timestamp_channel"``), as a view. The library estimates it per
        board from when the board's buffers arrive, smoothing out network
        jitter and following the board's clock drift, and times only
        increase. A capture's bytes carry no clock, so its rows have NaN
        there. None when the descriptor names no ``"timestamp_channel"``.
    """

    ssid: str
    family: CommType | None
    columns: tuple[str, ...]
    data: np.ndarray
    filler: np.ndarray
    rejected: int = 0
    refused: tuple[CommType, ...] = ()
    groups: Mapping[str, tuple[int, ...]] = field(default_factory=dict)
    timestamps: np.ndarray | None = None

    def __len__(self) -> int:
        return self.data.shape[0]

    def __getitem__(self, column: str) -> np.ndarray:
        """The column named ``column`` (a view into ``data``)."""
        return self.data[:, self.columns.index(column)]

    def __repr__(self) -> str:
        family = self.family.name if self.family is not None else "?"
        return (f"Recording(ssid={self.ssid!r}, family={family}, rows={len(self)}, "
                f"fillers={int(self.filler.sum())}, columns={len(self.columns)})")


def make_recording(d: Descriptor, ssid: str, rows: np.ndarray, family: CommType | None, *, clocked: bool,
                   rejected: int = 0, refused: tuple[CommType, ...] = ()) -> Recording:
    """A board's rows as a Recording. Without ``clocked`` (rows decoded from
    bytes that carry no clock) the sampling-time column is set to NaN in
    ``rows`` itself: the library's values there would be the decoding time."""
    timestamps = None
    if d.timestamp is not None:
        if not clocked:
            rows[:, d.timestamp] = np.nan
        timestamps = rows[:, d.timestamp]
    return Recording(ssid=ssid, family=family, columns=d.columns, data=rows, filler=rows[:, d.filler] == 1.0,
                     rejected=rejected, refused=refused, groups=d.groups, timestamps=timestamps)


def family_of_rows(d: Descriptor, rows: np.ndarray) -> CommType | None:
    """The family the rows' format code tells, as palvex-decode tells it
    live: the first row with a known code decides, and code 4 (MES_4 and
    MES_5 alike) is MES_5 when a raw PPG column nothing else writes holds a
    value other than -1.0 in a row of that code; None when nothing tells."""
    if d.format_code is None or rows.shape[0] == 0:
        return None
    codes = rows[:, d.format_code]
    told = np.flatnonzero(np.isin(codes, (CommType.WUA2, CommType.MES_2, CommType.IMP_3, CommType.MES_4)))
    if told.size == 0:
        return None
    code = CommType(int(codes[told[0]]))
    if code != CommType.MES_4:
        return code
    if d.raw_ppg_only is None:
        return None  # the descriptor gives the two no column to tell them apart
    mes5 = np.any(rows[codes == CommType.MES_4, d.raw_ppg_only] != -1.0)
    return CommType.MES_5 if mes5 else CommType.MES_4
