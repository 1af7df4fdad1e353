/*
 * Turns a clock reading or command-line text into a StartTime of local calendar fields plus a
 * fraction of a second in 100 ns units. The double overload rounds to 100 us and hands off to the
 * time_point overload, which splits whole seconds from microseconds and converts the seconds with
 * localtime_r. parse_start_time checks a fixed 19-character shape, reads each field by position,
 * accepts an optional fraction of up to seven digits, and throws UsageError for anything outside
 * 1985 to 2084.
 */
#include "start_time.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "command_line.h"

namespace palvex_tools {

StartTime StartTime::at(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since = duration_cast<microseconds>(when.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(since / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    StartTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = std::min(local.tm_sec, 59);  // a leap second is the second before
    // Leftover microseconds are cut to whole 100 us, then scaled to 100 ns units: 123456 us gives
    // 1234, then 1234000.
    t.subsecond = static_cast<int>(since % 1000000 / 100) * 1000;
    return t;
}

StartTime StartTime::at(double unix_seconds) {
    using namespace std::chrono;
    // A multiple of 100 us, which the conversion above keeps as it is.
    const microseconds since(std::llround(unix_seconds * 1e4) * 100);
    // For example, 1.23456 s rounds to 12346 steps of 100 us, which is 1234600 us.
    return at(system_clock::time_point(duration_cast<system_clock::duration>(since)));
}

StartTime parse_start_time(const std::string& option, const std::string& text) {
    const auto bad = [&] {
        return UsageError(option + " wants a local date and time YYYY-MM-DDTHH:MM:SS[.fff] from 1985 to 2084, not '" +
                          text + "'");
    };
    // Fixed positions: "2024-05-01T13:45:00", then an optional fraction.
    const char* shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < 19) throw bad();
    for (std::size_t i = 0; i < 19; ++i) {
        const char want = shape[i], c = text[i];
        // The T position also accepts a space, and every other position that is not 'd' must match
        // its character exactly.
        if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : want == 'T' ? (c != 'T' && c != ' ') : c != want)
            throw bad();
    }
    const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    StartTime t;
    t.year = number(0, 4);
    t.month = number(5, 2);
    t.day = number(8, 2);
    t.hour = number(11, 2);
    t.minute = number(14, 2);
    t.second = number(17, 2);
    if (text.size() > 19) {
        // A dot must follow with one to seven digits, so the total length is 21 to 27.
        if (text[19] != '.' || text.size() == 20 || text.size() > 27) throw bad();
        for (std::size_t i = 20; i < text.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) throw bad();
        // The dot stays in, so ".5" becomes "0.5", then 0.5 times 1e7 gives 5000000.
        t.subsecond = static_cast<int>(std::lround(std::stod("0" + text.substr(19)) * 1e7));
        if (t.subsecond > 9999999) throw bad();
    }
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = t.year % 4 == 0;  // 2000 is one, and 1900 and 2100 lie outside
    // The bool adds one day to February in leap years, allowing a 29th day.
    if (t.year < 1985 || t.year > 2084 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > days[t.month - 1] + (t.month == 2 && leap) || t.hour > 23 || t.minute > 59 || t.second > 59)
        throw bad();
    return t;
}

}  // namespace palvex_tools
