// Collects benchmark results by name and prints the goal lines:
// "ratio <name> = <value> (goal <= X)".
#pragma once

#include <chrono>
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
    double scale = 1.0;    // applied to the ratio (per-pixel comparisons of different sizes)
    // When set, the names under which RepetitionTimer recorded each side:
    // the spread (min-max of the per-repetition ratios) is printed beside it.
    std::string measuredRepetitions = {};
    std::string baselineRepetitions = {};
    std::size_t repetitions = 0; // how many of the last recorded runs are repetitions
};

// Records the time per iteration of one repetition of a benchmark under a name.
class RepetitionTimer {
public:
    RepetitionTimer(benchmark::State& state, std::string name);
    ~RepetitionTimer();

private:
    benchmark::State& m_state;
    std::string m_name;
    std::chrono::steady_clock::time_point m_start;
};

void AddGoal(Goal goal);

// A measured figure, printed as "figure <name> = <value>"; one with a limit is a
// goal of its own, printed as "ratio <name> = <value> (goal <= X)".
struct Figure {
    std::string name;
    std::string measured;
    double scale; // from the benchmark's time unit to the figure's unit
    double limit = 0; // when set, the figure is a goal: value <= limit
};

void AddFigure(Figure figure);

// A ratio measured in rounds inside one benchmark (two whole commands run in
// turn, round by round): declared with its goal at start-up, its per-round
// values added when it runs; printed as the median with the rounds' spread.
// op "report" prints the figure without a goal.
void DeclareRounds(const std::string& name, const std::string& op, double limit);
void AddRoundValues(const std::string& name, const std::vector<double>& values);
// A line printed with the ratios (a peer that could not run, say).
void AddRoundNote(const std::string& name, const std::string& note);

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
