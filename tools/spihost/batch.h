// Parallel picture conversion for extract --convert and convert: the work of each item
// (reading an entry, decoding it through the plug-in, encoding the PNG) runs on several
// threads, while the command takes the results one by one in order and does everything
// that is seen (messages, progress, writing files, counting) itself, exactly as with one
// thread. So the files, their bytes, the messages and the exit status do not depend on
// the number of threads; a run that stops (a write error) stops taking, and work already
// started is finished and thrown away, never written.
//
// Memory stays bounded: at most `window` items are done or under way ahead of the one
// being taken. With one job there are no threads: each item's work runs when it is taken,
// in the order a plain loop would run it.
#ifndef TOOLS_SPIHOST_BATCH_H
#define TOOLS_SPIHOST_BATCH_H

#include <stddef.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spihost {

// The number of jobs when -j is not given: the processors the system reports (1 when it
// reports none).
unsigned default_jobs();

// Reads the value of -j: a whole number from 1 to 256. False when it is not one.
bool parse_jobs(const std::string &text, unsigned *jobs);

// The threads each of `items` items may use for its own work when `jobs` run side by
// side: the jobs the items leave over (all of them for a single picture, 1 when the items
// are at least as many as the jobs).
unsigned threads_per_item(unsigned jobs, size_t items);

template <class Result> class OrderedBatch {
public:
    OrderedBatch(size_t count, unsigned jobs, std::function<Result(size_t)> work)
        : count_(count), window_(2 * static_cast<size_t>(jobs)), work_(std::move(work)) {
        if (jobs <= 1 || count <= 1) return;
        for (unsigned t = 0; t < jobs && t < count; ++t) threads_.emplace_back([this] { run(); });
    }
    ~OrderedBatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    OrderedBatch(const OrderedBatch &) = delete;
    OrderedBatch &operator=(const OrderedBatch &) = delete;

    // The result of item k; items are taken in order 0, 1, 2, ...
    Result take(size_t k) {
        if (threads_.empty()) return work_(k);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_.count(k) != 0; });
        Result r = std::move(done_[k]);
        done_.erase(k);
        taken_ = k + 1;
        lock.unlock();
        changed_.notify_all();
        return r;
    }

private:
    void run() {
        for (;;) {
            size_t k;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || next_ >= count_ || next_ < taken_ + window_; });
                if (stopping_ || next_ >= count_) return;
                k = next_++;
            }
            Result r = work_(k);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.emplace(k, std::move(r));
            }
            changed_.notify_all();
        }
    }

    const size_t count_;
    const size_t window_;
    std::function<Result(size_t)> work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<size_t, Result> done_;
    size_t next_ = 0;  // the next item a thread starts
    size_t taken_ = 0; // items taken so far
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace spihost

#endif
