/*
 * Reads a tool's command line: an option's value is checked against a range by parse_double or
 * parse_count, and Arguments walks argv one argument at a time. Arguments::next splits
 * "--name=value" into a name and a joined value. The caller must then take that value with
 * value(), or the following next() throws. Stepping stops at --help, -h or --version.
 */
#include "command_line.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace palvex_tools {

double parse_double(const std::string& option, const std::string& text, double min, double max) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= min && v <= max) so that NaN, which fails every comparison, is rejected.
    // An overflowing strtod sets errno, which is also rejected.
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !(v >= min && v <= max))
        throw UsageError(option + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + text + "'");
    return v;
}

std::uint64_t parse_count(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max) {
    std::uint64_t v = 0;
    // For an unsigned type, from_chars takes no sign or leading space, so "-1" and "+5" fail. A
    // value past uint64_t's range gives result_out_of_range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
        throw UsageError(option + " wants a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + text + "'");
    return v;
}

bool Arguments::next() {
    // An unread joined value from the previous option is a UsageError before stepping on.
    check_value_taken();
    if (at_ + 1 >= argc_) return false;
    name_ = argv_[++at_];
    joined_.reset();
    const auto equals = name_.find('=');
    // Only "--" options split at '='; "-p=5" stays one whole name.
    if (name_.rfind("--", 0) == 0 && equals != std::string::npos) {
        joined_ = name_.substr(equals + 1);
        name_.erase(equals);
    }
    if (name_ == "--help" || name_ == "-h") standard_ = StandardOption::help;
    else if (name_ == "--version") standard_ = StandardOption::version;
    return standard_ == StandardOption::none;
}

std::string Arguments::value() {
    if (joined_) {
        std::string v = std::move(*joined_);
        // Cleared after the move so the next check_value_taken sees the value as taken.
        joined_.reset();
        return v;
    }
    if (at_ + 1 >= argc_) throw UsageError(name_ + " needs a value");
    return argv_[++at_];
}

void Arguments::check_value_taken() const {
    if (joined_) throw UsageError(name_ + " takes no value, not '" + *joined_ + "'");
}

std::string version_line(const char* tool) { return std::string(tool) + " (PalvexWrapper) " PALVEX_VERSION; }

}  // namespace palvex_tools
