// The default descriptor less its timestamp column. Rows decoded with it do
// not depend on when they were decoded, so they can be compared bit for bit
// with rows recorded earlier or by another build.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "default_descriptor.h"

namespace palvex_test {

inline std::string untimed_descriptor_json() {
    nlohmann::json d = nlohmann::json::parse(default_descriptor_json());
    // The timestamp is the row's last column: the row ends before it.
    d["num_rows"] = d["timestamp_channel"];
    d.erase("timestamp_channel");
    return d.dump();
}

}  // namespace palvex_test
