/*
 * Compiles a board descriptor (JSON) into a Layout for one packet family. read_base_fields reads
 * the row length and packet-number column first and throws DescriptorError. compile_layout then
 * reads the family's column groups through a Compiler bound to the descriptor and row length. Each
 * value passes read_int32 and a check against the row, and the first bad key throws a LayoutError
 * that compile_layout catches and returns as text. Last, the optional filler and timestamp columns
 * are checked against every column the family writes.
 */
#include "packets/layout.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace palvex {

using nlohmann::json;

namespace {

// Why a family cannot decode; caught by compile_layout and turned into text.
struct LayoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wraps a key in double quotes for messages, so battery_channel reads as "battery_channel".
std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// Anything but an object (null, an array, a number) yields nullptr for every key, so a required
// key then reports as missing.
const json* find_key(const json& descriptor, const char* key) {
    if (!descriptor.is_object()) return nullptr;
    const auto it = descriptor.find(key);
    return it == descriptor.end() ? nullptr : &*it;
}

// Keeps a reference to the descriptor, so it must not outlive it. Every column it returns has
// passed read_int32 and in_row, so it lies in [0, num_rows).
class Compiler {
public:
    Compiler(const json& descriptor, std::int32_t num_rows)
        : descriptor_(descriptor), num_rows_(num_rows) {}

    // A present null is not absent here: read_int32 refuses it and the message says it must be a
    // column number.
    std::int32_t column(const char* key) {
        const json* v = find_key(descriptor_, key);
        if (!v) throw LayoutError(quoted(key) + " is missing");
        return checked(*v, quoted(key));
    }

    // A key the host may leave out (or set to null): no_column then.
    std::int32_t optional_column(const char* key) {
        const json* v = find_key(descriptor_, key);
        if (!v || v->is_null()) return no_column;
        return checked(*v, quoted(key));
    }

    template <std::size_t Width>
    Columns<Width> list(const char* key) {
        // Extra entries are type-checked but neither stored nor range-checked. With Width 8, ten
        // exg_channels entries give n = 8, and entries 9 and 10 may lie outside the row.
        const json& arr = array(key);
        Columns<Width> out;
        std::size_t i = 0;
        for (const json& entry : arr) {
            std::int32_t c = 0;
            if (!read_int32(entry, c))
                throw LayoutError(quoted(key) + " must be an array of column numbers");
            // Entries past the group's width are never written: only their type matters.
            if (i < Width) out.col[out.n++] = in_row(c, quoted(key));
            ++i;
        }
        return out;
    }

    const json& array(const char* key) {
        const json* v = find_key(descriptor_, key);
        if (!v) throw LayoutError(quoted(key) + " is missing");
        if (!v->is_array()) throw LayoutError(quoted(key) + " must be an array");
        return *v;
    }

    // The size test comes first, so index 1 on a one-entry array reports "needs at least 2
    // entries" rather than reading past the end.
    std::int32_t entry(const json& arr, std::size_t index, const char* key) {
        if (arr.size() <= index)
            throw LayoutError(quoted(key) + " needs at least " + std::to_string(index + 1) +
                              " entries");
        return checked(arr[index], quoted(key) + " entry " + std::to_string(index));
    }

    // ppg keys as the framing walks them: absent yields nothing, an array or
    // object its values, any other value itself.
    void framing_values(const char* key, std::vector<std::int32_t>& out) {
        // Appends rather than replaces, so ppg_channels and ppg_raw_channels both feed the one
        // framing_ppg list. An object contributes its values, with keys ignored.
        const json* v = find_key(descriptor_, key);
        if (!v || v->is_null()) return;
        if (v->is_array() || v->is_object()) {
            for (const json& e : *v) out.push_back(checked(e, quoted(key)));
        } else {
            out.push_back(checked(*v, quoted(key)));
        }
    }

    // Public because compile_layout checks package_num_channel with it directly. With num_rows 32,
    // columns 0 to 31 pass and 32 throws.
    std::int32_t in_row(std::int32_t c, const std::string& what) const {
        if (c < 0 || c >= num_rows_)
            throw LayoutError("column " + std::to_string(c) + " of " + what +
                              " lies outside the row of " + std::to_string(num_rows_));
        return c;
    }

private:
    std::int32_t checked(const json& v, const std::string& what) const {
        std::int32_t c = 0;
        if (!read_int32(v, c)) throw LayoutError(what + " must be a column number");
        return in_row(c, what);
    }

    const json& descriptor_;
    std::int32_t num_rows_;
};

// What the MES families and WUA2 share: ExG, battery, the first other
// column, accelerometer and gyroscope. Returns "other_channels".
const json& compile_motion_boards(Compiler& c, Layout& l) {
    // The keys are read in this order, so the first failing one names the error.
    l.exg = c.list<8>("exg_channels");
    l.battery = c.column("battery_channel");
    const json& other = c.array("other_channels");
    l.other[0] = c.entry(other, 0, "other_channels");
    l.accel = c.list<3>("accel_channels");
    l.gyro = c.list<3>("gyro_channels");
    return other;
}

void compile_mes(COMM_TYPE family, Compiler& c, Layout& l) {
    const json& other = compile_motion_boards(c, l);
    if (family == MES_4) l.ppg = c.list<2>("ppg_channels");
    if (family == MES_5) l.ppg_raw = c.list<3>("ppg_raw_channels");
    l.package_num_channel = c.column("package_num_channel");
    // With exactly three entries, entry 2 is never read. From four entries on, entries 2 and 3 are
    // checked before entry 1.
    l.has_nibbles = other.size() > 3;
    if (l.has_nibbles) {
        l.other[2] = c.entry(other, 2, "other_channels");
        l.other[3] = c.entry(other, 3, "other_channels");
    }
    l.other[1] = c.entry(other, 1, "other_channels");
}

void compile_wua2(Compiler& c, Layout& l) {
    const json& other = compile_motion_boards(c, l);
    l.resistance = c.list<10>("resistance_channels");
    l.package_num_channel = c.column("package_num_channel");
    l.other[1] = c.entry(other, 1, "other_channels");
}

// IMP_3 reads no first "other" column, so other[0] keeps its default 0.
void compile_imp3(Compiler& c, Layout& l) {
    l.resistance = c.list<10>("resistance_channels");
    l.battery = c.column("battery_channel");
    l.package_num_channel = c.column("package_num_channel");
    l.other[1] = c.entry(c.array("other_channels"), 1, "other_channels");
}

// The filler mark and the sampling time are columns the library writes
// into every row: over a packet number, the valid mark or a channel they
// would turn decoded rows into wrong ones.
void check_own_column(COMM_TYPE family, const Layout& l, std::int32_t f, const char* key) {
    // Throws, so the first clash found ends the check.
    const auto clash = [&](const char* what) {
        throw LayoutError(quoted(key) + " column " + std::to_string(f) + " is also " + what);
    };
    // Only the n entries in use are compared; unused slots hold 0 and must not match.
    const auto in = [&](const auto& group) {
        for (std::size_t i = 0; i < group.n; ++i)
            if (group.col[i] == f) return true;
        return false;
    };
    if (f == l.package_num_channel) clash("the \"package_num_channel\" column");
    if (f == valid_row_column) clash("column 29, the valid mark");
    // Every PPG column is set to -1 before each sample, whatever the family.
    for (const std::int32_t c : l.framing_ppg)
        if (c == f) clash("a \"ppg_channels\" or \"ppg_raw_channels\" column");
    // Groups a family does not read are empty here.
    if (in(l.exg)) clash("an \"exg_channels\" column");
    if (in(l.accel)) clash("an \"accel_channels\" column");
    if (in(l.gyro)) clash("a \"gyro_channels\" column");
    if (in(l.resistance)) clash("a \"resistance_channels\" column");
    if (f == l.battery) clash("the \"battery_channel\" column");
    // IMP_3's other[0] is an unread default 0, not a written column, so it is skipped. Otherwise a
    // filler or timestamp at column 0 would be refused.
    const bool writes_first_other = family != IMP_3;
    if ((writes_first_other && f == l.other[0]) || f == l.other[1] ||
        (l.has_nibbles && (f == l.other[2] || f == l.other[3])))
        clash("an \"other_channels\" column");
}

// An absent or null rate gives 0, meaning it is estimated from the stream. A string or boolean
// becomes 0.0 and is refused, as are NaN, infinities, zero and negatives.
double sampling_rate(const json& descriptor) {
    const json* v = find_key(descriptor, "sampling_rate");
    if (!v || v->is_null()) return 0.0;
    const double rate = v->is_number() ? v->get<double>() : 0.0;
    if (!(std::isfinite(rate) && rate > 0))
        throw LayoutError("\"sampling_rate\" must be a positive number of samples per second");
    return rate;
}

}  // namespace

// Integers are narrowed through unsigned types to their low 32 bits: 4294967297 gives 1 and -1
// stays -1. A float truncates: 31.9 gives 31, while 3e9 returns false. true gives 1.
bool read_int32(const json& value, std::int32_t& out) {
    switch (value.type()) {
        case json::value_t::number_integer:
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(
                static_cast<std::uint64_t>(value.get<std::int64_t>())));
            return true;
        case json::value_t::number_unsigned:
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
            return true;
        case json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
            out = static_cast<std::int32_t>(d);
            return true;
        }
        case json::value_t::boolean:
            out = value.get<bool>() ? 1 : 0;
            return true;
        default:
            return false;
    }
}

// A null descriptor passes the type test but then fails on "num_rows is missing".
// package_num_channel is only required to be a number here; its range is checked in
// compile_layout.
BaseFields read_base_fields(const json& descriptor) {
    if (!descriptor.is_object() && !descriptor.is_null())
        throw DescriptorError("the board descriptor is not a JSON object");
    BaseFields base{};
    const char* keys[] = {"num_rows", "package_num_channel"};
    std::int32_t* fields[] = {&base.num_rows, &base.package_num_channel};
    for (int i = 0; i < 2; ++i) {
        const json* v = find_key(descriptor, keys[i]);
        if (!v) throw DescriptorError(quoted(keys[i]) + " is missing");
        if (!read_int32(*v, *fields[i])) throw DescriptorError(quoted(keys[i]) + " is not a number");
    }
    // Row length must lie in [1, PALVEX_MAX_ROW_LENGTH]; the later check against column 29 raises
    // the lower bound for decoding.
    if (base.num_rows < 1) throw DescriptorError("\"num_rows\" must be at least 1");
    if (base.num_rows > PALVEX_MAX_ROW_LENGTH)
        throw DescriptorError("\"num_rows\" exceeds " + std::to_string(PALVEX_MAX_ROW_LENGTH));
    return base;
}

std::string compile_layout(COMM_TYPE family, const json& descriptor, const BaseFields& base,
                           Layout& layout) {
    // Reset first, so on failure the layout holds only what was read before the error, over
    // defaults.
    layout = Layout{};
    layout.num_rows = base.num_rows;
    try {
        Compiler c(descriptor, base.num_rows);
        // Checked before any key is read: num_rows 29 is refused, 30 accepted.
        if (base.num_rows <= valid_row_column)
            throw LayoutError("\"num_rows\" must be at least 30: column 29 is set in every row");
        c.in_row(base.package_num_channel, quoted("package_num_channel"));
        layout.filler = c.optional_column("filler_channel");
        layout.timestamp = c.optional_column("timestamp_channel");
        // Read for every family, since the decoder writes -1.0 to all these columns before each
        // sample.
        c.framing_values("ppg_channels", layout.framing_ppg);
        c.framing_values("ppg_raw_channels", layout.framing_ppg);
        switch (family) {
            case WUA2: compile_wua2(c, layout); break;
            case IMP_3: compile_imp3(c, layout); break;
            case MES_2:
            case MES_4:
            case MES_5: compile_mes(family, c, layout); break;
        }
        // Runs after the family's columns are known, because it compares against them.
        if (layout.filler != no_column) check_own_column(family, layout, layout.filler, "filler_channel");
        if (layout.timestamp != no_column) {
            check_own_column(family, layout, layout.timestamp, "timestamp_channel");
            if (layout.timestamp == layout.filler)
                throw LayoutError("\"timestamp_channel\" column " + std::to_string(layout.timestamp) +
                                  " is also the \"filler_channel\" column");
            // Read only with a timestamp column. Without one the rate stays 0 and a malformed
            // value is never reported.
            layout.sampling_rate = sampling_rate(descriptor);
        }
    } catch (const LayoutError& e) {
        // Every LayoutError message is non-empty, so an empty return can only mean success.
        return e.what();
    }
    return {};
}

}  // namespace palvex
