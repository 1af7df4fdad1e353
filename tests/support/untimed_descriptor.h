// The default descriptor less its timestamp column. Rows decoded with it do
// not depend on when they were decoded, so they can be compared bit for bit
// with rows recorded earlier or by another build.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "default_descriptor.h"

namespace palvex_test {

// The row ends before the timestamp column.
constexpr std::size_t untimed_row_length = default_timestamp_column;

inline std::string untimed_descriptor_json() {
    nlohmann::json d = nlohmann::json::parse(default_descriptor_json());
    d["num_rows"] = untimed_row_length;
    d.erase("timestamp_channel");
    return d.dump();
}

}  // namespace palvex_test
