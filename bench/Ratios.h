// Collects benchmark results by name and prints the goal lines:
// "ratio <name> = <value> (goal <= X)".
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace Talvek::Bench {

struct Goal {
    std::string name;
    std::string measured;  // benchmark run name (aggregate name for repetitions)
    std::string baseline;  // the limit measured in the same run
    std::string op;        // "<=", ">=", or "report" for a figure without a goal
    double limit;
    bool inverse = false;  // compare baseline/measured (throughput goals)
};

void AddGoal(Goal goal);

// A measured figure without a limit, printed as "figure <name> = <value>".
struct Figure {
    std::string name;
    std::string measured;
    double scale; // from the benchmark's time unit to the figure's unit
};

void AddFigure(Figure figure);

// The "min" statistic of a benchmark's repetitions.
double Min(const std::vector<double>& values);

// Console output as usual, and every run's time per iteration remembered.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    // Prints one line per goal; returns false when a goal was missed or not measured.
    bool PrintRatios() const;

private:
    std::map<std::string, double> m_times;
};

} // namespace Talvek::Bench
