// spihost's commands. Each takes the shared options read so far and the words after the
// command name, and answers the exit status.
#ifndef TOOLS_SPIHOST_COMMANDS_H
#define TOOLS_SPIHOST_COMMANDS_H

#include <string>
#include <vector>

#include "tools/spihost/cli.h"

namespace spihost {

int run_plugins(Options options, const std::vector<std::string> &words);
int run_list(Options options, const std::vector<std::string> &words);
int run_extract(Options options, const std::vector<std::string> &words);
int run_convert(Options options, const std::vector<std::string> &words);

} // namespace spihost

#endif
