// The commands that write this title's formats: pack and replace build bind archives,
// encode turns a picture back into B16, verify checks an archive. Each takes the words
// after its name and answers the exit status (0 success, 1 failure, 2 usage error).
#ifndef TOOLS_SPIHOST_MODDING_H
#define TOOLS_SPIHOST_MODDING_H

#include <string>
#include <vector>

namespace spihost {

int run_pack(const std::vector<std::string> &words);
int run_replace(const std::vector<std::string> &words);
int run_encode(const std::vector<std::string> &words);
int run_verify(const std::vector<std::string> &words);

namespace modding {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usage_error(const std::string &message);
int failure(const std::string &message);
bool wants_help(const std::vector<std::string> &words);
// "1,234,567": sizes in messages.
std::string grouped(unsigned long long value);

} // namespace modding

} // namespace spihost

#endif
