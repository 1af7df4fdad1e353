// Rows with a sampling time: the default descriptor less its own timestamp
// column, with one column more at the end of the row, named by
// "timestamp_channel".
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "untimed_descriptor.h"

namespace palvex_test {

struct TimedDescriptor {
    std::string json;
    int time_column;
};

// `rate` is the "sampling_rate" value as JSON text; nullptr leaves it out.
inline TimedDescriptor descriptor_with_times(const char* rate = "250") {
    nlohmann::json d = nlohmann::json::parse(untimed_descriptor_json());
    const int column = d["num_rows"].get<int>();
    d["timestamp_channel"] = column;
    d["num_rows"] = column + 1;
    if (rate != nullptr) d["sampling_rate"] = nlohmann::json::parse(rate);
    return {d.dump(), column};
}

inline double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace palvex_test
