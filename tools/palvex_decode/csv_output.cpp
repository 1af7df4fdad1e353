/*
 * Writes decoded rows as CSV lines. The constructor sizes a reusable line buffer; row() opens the
 * output and writes the header on its first call, builds each line in that buffer and hands it to
 * put(); close() flushes and records a failure. Only the first failed write is kept in error_.
 * Once close() has run, write_ is false, so start() refuses to open again and any later row is
 * dropped.
 */
#include "csv_output.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace palvex_tools {
namespace {

// An SSID as shown_ssid() gives it (printable ASCII, so the CSV is always
// UTF-8): quoted when it holds CSV syntax.
std::string csv_field(const std::string& text) {
    // Text with no comma and no quote goes out as it is. Otherwise each quote is doubled and the
    // whole is quoted, so a"b becomes "a""b".
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The shortest text that reads back as the same double.
std::size_t format_number(char* out, std::size_t room, double v) {
    // Without a format, to_chars gives the shortest round-trip form. If `room` is too small it
    // returns 0, so nothing is counted and the field ends up empty.
    const auto [end, ec] = std::to_chars(out, out + room, v);
    return ec == std::errc() ? static_cast<std::size_t>(end - out) : 0;
}

// UNIX seconds to the microsecond: the estimate is good to a millisecond or
// two, so more digits would only be noise.
std::size_t format_time(char* out, std::size_t room, double v) {
    const auto [end, ec] = std::to_chars(out, out + room, v, std::chars_format::fixed, 6);
    return ec == std::errc() ? static_cast<std::size_t>(end - out) : 0;
}

}  // namespace

CsvOutput::CsvOutput(const Descriptor& d, const std::string& path, bool write, int rate, bool clocked)
    : d_(d),
      path_(path),
      write_(write),
      rate_(rate),
      timestamp_(d.timestamp_column >= 0 ? static_cast<std::size_t>(d.timestamp_column)
                                         : static_cast<std::size_t>(d.num_rows)),
      clocked_(clocked) {
    // Starts at 32 bytes per column plus slack for the SSID and time_s; row() grows the buffer
    // when an SSID or a row needs more.
    line_.resize(32 * static_cast<std::size_t>(d.num_rows + 1) + 64);
}

bool CsvOutput::start() {
    // An open output needs nothing more. When no CSV is wanted, or an earlier open failed, the
    // caller drops the row.
    if (out_) return true;
    if (!write_ || error_) return false;
    if (path_.empty()) {
        out_ = stdout;
    } else {
        out_ = std::fopen(path_.c_str(), "wb");
        if (!out_) {
            error_ = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
    }
    std::string header = "ssid";
    // The header follows the same order as row(): ssid, then time_s only when a rate is set, then
    // the descriptor's names.
    if (rate_) header += ",time_s";
    for (const std::string& n : d_.names) header += "," + n;
    header += "\n";
    put(header.data(), header.size());
    return true;
}

void CsvOutput::row(Board& b, const double* row, std::size_t count, std::uint64_t index) {
    if (!out_ && !start()) return;
    if (b.csv_ssid.empty()) b.csv_ssid = csv_field(b.label);
    // Room for the SSID plus 32 bytes for every column, the time and the newline, so the unchecked
    // p[n++] writes below stay inside the buffer.
    const std::size_t need = b.csv_ssid.size() + 32 * (count + 2);
    if (line_.size() < need) line_.resize(need);
    std::size_t n = 0;
    char* p = line_.data();
    std::memcpy(p, b.csv_ssid.data(), b.csv_ssid.size());
    n += b.csv_ssid.size();
    if (rate_) {
        p[n++] = ',';
        // The time comes from the sample index, not from a clock: at rate 250, index 250 gives 1
        // and index 1 gives 0.004.
        n += format_number(p + n, line_.size() - n, static_cast<double>(index) / rate_);
    }
    for (std::size_t c = 0; c < count; ++c) {
        p[n++] = ',';
        // The timestamp column gets fixed microsecond text only when clocked; otherwise it stays
        // an empty field between two commas. With no timestamp column, timestamp_ is num_rows,
        // which c never reaches for a row of num_rows doubles.
        if (c != timestamp_) n += format_number(p + n, line_.size() - n, row[c]);
        else if (clocked_) n += format_time(p + n, line_.size() - n, row[c]);
    }
    p[n++] = '\n';
    put(p, n);
}

void CsvOutput::close() {
    if (!out_) return;
    // The flush pushes buffered bytes out before the error check. A failure here is recorded only
    // when no earlier write failed.
    const bool failed = std::fflush(out_) != 0 || std::ferror(out_);
    // Standard output is left open; only a file this object opened is closed.
    if (out_ != stdout) std::fclose(out_);
    out_ = nullptr;
    // Without this, a row after close() would make start() reopen the path with "wb" and truncate
    // what was written.
    write_ = false;
    if (failed && !error_) error_ = "cannot write " + (path_.empty() ? std::string("standard output") : path_);
}

void CsvOutput::put(const char* data, std::size_t n) {
    // Only the first failed write is recorded; later failures keep the first message.
    if (out_ && std::fwrite(data, 1, n, out_) != n && !error_)
        error_ = "cannot write " + (path_.empty() ? std::string("standard output") : path_) + ": " +
                 std::strerror(errno);
}

}  // namespace palvex_tools
