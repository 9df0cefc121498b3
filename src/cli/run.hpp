// One run of the tool: arguments in, reports and messages out, exit status back.
#pragma once

#include "report/json.hpp"

namespace km {

// Runs one command. `in_fd` is where `edit` reads its request. Returns 0 or 1.
int run(int argc, const char* const* argv, int in_fd, text_sink& out, text_sink& err);

}  // namespace km
