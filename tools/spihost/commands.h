// spihost's commands, one file each. Each takes the shared options read so far and the
// words after the command name, and answers the exit status.
#ifndef TOOLS_SPIHOST_COMMANDS_H
#define TOOLS_SPIHOST_COMMANDS_H

#include <string>
#include <vector>

#include "tools/spihost/options.h"

namespace spihost {

int run_plugins(Options options, const std::vector<std::string> &words); // main.cpp
int run_list(Options options, const std::vector<std::string> &words);
int run_extract(Options options, const std::vector<std::string> &words);
int run_convert(Options options, const std::vector<std::string> &words);
int run_pack(Options options, const std::vector<std::string> &words);
int run_replace(Options options, const std::vector<std::string> &words);
int run_encode(Options options, const std::vector<std::string> &words);
int run_verify(Options options, const std::vector<std::string> &words);
#if defined(__linux__)
int run_mount(Options options, const std::vector<std::string> &words); // mount.cpp, FUSE
#endif

} // namespace spihost

#endif
