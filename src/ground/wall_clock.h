// The host's clock as rows carry it: seconds since the UNIX epoch.
#pragma once

#include <chrono>

namespace palvex {

inline double unix_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace palvex
