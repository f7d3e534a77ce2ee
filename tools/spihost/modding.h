// The commands that write this title's formats: pack and replace build bind archives,
// encode turns a picture back into B16, verify checks an archive. Like the other
// commands, each takes the shared options read so far and the words after its name, and
// answers the exit status.
#ifndef TOOLS_SPIHOST_MODDING_H
#define TOOLS_SPIHOST_MODDING_H

#include <string>
#include <vector>

#include "tools/spihost/cli.h"

namespace spihost {

int run_pack(Options options, const std::vector<std::string> &words);
int run_replace(Options options, const std::vector<std::string> &words);
int run_encode(Options options, const std::vector<std::string> &words);
int run_verify(Options options, const std::vector<std::string> &words);

// Reports a failure ("spihost: MESSAGE") and answers kExitFailed.
int failure(const std::string &message);

} // namespace spihost

#endif
