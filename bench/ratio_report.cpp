/*
 * Runs the benchmarks chosen on the command line through a console reporter that also records each
 * one's real time per iteration, then prints each requested measured/floor pair with its ratio and
 * target. run must come first: ratio and report only read the Times it returns, keyed by benchmark
 * name without the /real_time suffix. A pair whose times are missing is left out of the table and
 * does not change the status.
 */
#include "bench/ratio_report.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>

namespace bench {

namespace {

// The console report as usual, keeping each benchmark's real time per iteration: the
// median of its repetitions when it was repeated, else its one run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    Times times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Runs with no iterations are dropped, which also keeps the division below from
            // dividing by zero.
            if (run.iterations == 0) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            std::string name = run.run_name.str();
            const std::string suffix = "/real_time";
            // UseRealTime appends "/real_time"; stripping it turns "BM_FloorFull/real_time" into
            // "BM_FloorFull", the name the ratio lists use.
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                name.erase(name.size() - suffix.size());
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            // Once a median is stored, later plain runs of that name cannot replace it.
            if (median || !medians_.count(name)) times[name] = seconds;
            if (median) medians_.insert(name);
        }
    }

private:
    std::set<std::string> medians_;
};

} // namespace

Times run(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    // Leftover arguments that benchmark does not recognise stop the run, leaving times empty.
    if (!benchmark::ReportUnrecognizedArguments(argc, argv)) benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.times;
}

double ratio(const Times &times, const std::string &measured, const std::string &floor) {
    const auto m = times.find(measured);
    const auto f = times.find(floor);
    // 0 means no ratio, and report skips such pairs.
    if (m == times.end() || f == times.end() || f->second <= 0) return 0;
    return m->second / f->second;
}

int report(const Times &times, const std::vector<Ratio> &ratios) {
    int status = 0;
    std::printf("\n%-40s %12s %12s %8s %8s\n", "measured / floor", "time (us)", "floor (us)", "ratio", "target");
    for (const Ratio &r : ratios) {
        const double x = ratio(times, r.measured, r.floor);
        if (x == 0) continue;
        // Example: 400 us against a 120 us floor gives 3.33, which meets a target of 4.
        const bool met = r.target <= 0 || x <= r.target;
        if (!met) status = 1;
        char target[32] = "-";
        if (r.target > 0) std::snprintf(target, sizeof target, "<= %.2g", r.target);
        std::printf("%-40s %12.1f %12.1f %8.2f %8s %s\n", r.measured.c_str(), times.at(r.measured) * 1e6,
                    times.at(r.floor) * 1e6, x, target, r.target > 0 ? (met ? "met" : "MISSED") : "");
    }
    return status;
}

} // namespace bench
