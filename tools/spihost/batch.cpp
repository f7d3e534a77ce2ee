/*
 * Chooses and reads the job count for the parallel batch, and splits jobs among the items.
 */
#include "tools/spihost/batch.h"

namespace spihost {

unsigned default_jobs() {
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

unsigned threads_per_item(unsigned jobs, size_t items) {
    // With 3 items and 8 jobs each item gets 8 / 3 = 2 threads.
    if (items == 0 || items >= jobs) return 1;
    return jobs / static_cast<unsigned>(items);
}

bool parse_jobs(const std::string &text, unsigned *jobs) {
    if (text.empty() || text.size() > 3) return false;
    unsigned n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n < 1 || n > 256) return false;
    *jobs = n;
    return true;
}

} // namespace spihost
