// corvel-sim's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boards.h"
#include "drops.h"

namespace corvel_sim {

extern const char* const usage_text;

enum class Action { run, help, version };

struct Options {
    Action action = Action::run;
    std::string address = "::1";
    std::uint16_t port = palvex_test::FakeHub::default_port;
    std::vector<BoardSpec> boards;
    StreamSpec stream;
    bool jitter = false;
    DropSpec drops;
    double duration = 0;  // 0: unbounded
    std::string capture;
};

// Throws UsageError for a command line that does not make sense.
Options parse_options(int argc, char** argv);

}  // namespace corvel_sim
