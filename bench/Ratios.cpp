/*
 * Gathers timings, per-round ratios and goals in lists that live for the whole process, then joins
 * them by name to print and judge them. Goals, figures and rounds are registered first; ReportRuns
 * and RepetitionTimer fill in times while benchmarks run; PrintRatios must come last, since it
 * only looks up what is already stored. A name has to match exactly on both sides, or the lookup
 * finds nothing.
 */
#include "Ratios.h"

#include <algorithm>
#include <cstdio>

namespace Talvek::Bench {

namespace {
std::vector<Goal>& Goals()
{
    // A function-local static is built on first use, so a goal added from another file's static
    // initializer finds the list ready whatever the initialization order.
    static std::vector<Goal> goals;
    return goals;
}
} // namespace

double Min(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

std::vector<Figure>& Figures()
{
    static std::vector<Figure> figures;
    return figures;
}

void AddFigure(Figure figure)
{
    Figures().push_back(std::move(figure));
}

std::map<std::string, std::vector<double>>& Repetitions()
{
    static std::map<std::string, std::vector<double>> repetitions;
    return repetitions;
}

RepetitionTimer::RepetitionTimer(benchmark::State& state, std::string name)
    : m_state(state)
    , m_name(std::move(name))
    , m_start(std::chrono::steady_clock::now())
{
}

RepetitionTimer::~RepetitionTimer()
{
    // The span runs from construction to the end of the scope, so set-up done after the timer is
    // created counts too.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // Runs that only size the iteration count are not repetitions.
    if (m_state.iterations() > 0 && !m_state.error_occurred())
        Repetitions()[m_name].push_back(seconds / static_cast<double>(m_state.iterations()));
}

void AddGoal(Goal goal)
{
    Goals().push_back(std::move(goal));
}

void RecordingReporter::ReportRuns(const std::vector<Run>& runs)
{
    // The key is the full run name, arguments and aggregate suffix included; a later run with the
    // same name overwrites the earlier time.
    for (const Run& r : runs)
        if (!r.error_occurred)
            m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
}

namespace {

// Empty values mean that the benchmark has not delivered, and only then is the note printed.
struct Rounds {
    std::string name, op;
    double limit = 0;
    std::vector<double> values;
    std::string note;
};

std::vector<Rounds>& AllRounds()
{
    static std::vector<Rounds> rounds;
    return rounds;
}

Rounds* FindRounds(const std::string& name)
{
    // The returned pointer goes into the vector, so a later DeclareRounds may invalidate it;
    // callers use it at once.
    for (Rounds& r : AllRounds())
        if (r.name == name)
            return &r;
    return nullptr;
}

} // namespace

void DeclareRounds(const std::string& name, const std::string& op, double limit)
{
    AllRounds().push_back({name, op, limit, {}, {}});
}

void AddRoundValues(const std::string& name, const std::vector<double>& values)
{
    // An undeclared name is ignored, and a second call replaces the first call's values.
    if (Rounds* r = FindRounds(name))
        r->values = values;
}

void AddRoundNote(const std::string& name, const std::string& note)
{
    if (Rounds* r = FindRounds(name))
        r->note = note;
}

bool RecordingReporter::PrintRatios() const
{
    bool ok = true;
    for (const Rounds& r : AllRounds()) {
        if (r.values.empty()) {
            std::printf("ratio %s = n/a (goal %s %.2f): %s\n", r.name.c_str(), r.op.c_str(), r.limit,
                        r.note.empty() ? "not measured" : r.note.c_str());
            continue;
        }
        std::vector<double> v = r.values;
        std::sort(v.begin(), v.end());
        // An even count averages the two middle values: 1.0, 1.1, 1.2, 1.4 gives (1.1 + 1.2) / 2 =
        // 1.15.
        const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        char spread[96];
        std::snprintf(spread, sizeof spread, "  spread %.3f-%.3f over %zu rounds", v.front(), v.back(), v.size());
        if (r.op == "report") {
            std::printf("ratio %s = %.3f (reported, no goal)%s\n", r.name.c_str(), median, spread);
            continue;
        }
        // An op other than "<=" is judged as ">=" here.
        const bool met = r.op == "<=" ? median <= r.limit : median >= r.limit;
        ok = ok && met;
        std::printf("ratio %s = %.3f (goal %s %.2f)%s%s\n", r.name.c_str(), median, r.op.c_str(), r.limit,
                    met ? "" : "  MISSED", spread);
    }
    for (const Figure& f : Figures()) {
        const auto m = m_times.find(f.measured);
        if (m == m_times.end())
            continue;
        const double value = m->second * f.scale;
        if (f.limit <= 0) {
            std::printf("figure %s = %.3f\n", f.name.c_str(), value);
            continue;
        }
        const bool met = value <= f.limit;
        ok = ok && met;
        std::printf("ratio %s = %.3f (goal <= %.2f)%s\n", f.name.c_str(), value, f.limit, met ? "" : "  MISSED");
    }
    for (const Goal& g : Goals()) {
        const auto m = m_times.find(g.measured), b = m_times.find(g.baseline);
        if (m == m_times.end() || b == m_times.end()) {
            std::printf("ratio %s = n/a (goal %s %.2f): not measured\n", g.name.c_str(), g.op.c_str(), g.limit);
            continue;
        }
        // `inverse` swaps the division before the scale is applied. With measured 44 ms, baseline
        // 10 ms, no inverse and scale 0.25, the value is 4.4 * 0.25 = 1.1.
        const double value = (g.inverse ? b->second / m->second : m->second / b->second) * g.scale;
        if (g.op == "report") {
            std::printf("ratio %s = %.3f (reported, no goal)\n", g.name.c_str(), value);
            continue;
        }
        const bool met = g.op == "<=" ? value <= g.limit : value >= g.limit;
        ok = ok && met;
        std::string spread;
        const auto& reps = Repetitions();
        const auto mr = reps.find(g.measuredRepetitions), br = reps.find(g.baselineRepetitions);
        if (!g.measuredRepetitions.empty() && mr != reps.end() && br != reps.end()) {
            // The last runs of each side are its repetitions; pair them in order.
            const std::size_t n = std::min({mr->second.size(), br->second.size(), g.repetitions});
            // These start outside any real ratio so that the first pair sets both.
            double lo = 1e300, hi = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Indexing from the end skips older entries: with 12 recorded and n = 9, i = 0
                // reads index 3.
                const double mi = mr->second[mr->second.size() - n + i], bi = br->second[br->second.size() - n + i];
                const double r = g.inverse ? bi / mi : mi / bi;
                lo = std::min(lo, r);
                hi = std::max(hi, r);
            }
            if (n > 0) {
                char text[96];
                std::snprintf(text, sizeof text, "  spread %.3f-%.3f over %zu repetitions", lo, hi, n);
                spread = text;
            }
        }
        std::printf("ratio %s = %.3f (goal %s %.2f)%s%s\n", g.name.c_str(), value, g.op.c_str(), g.limit,
                    met ? "" : "  MISSED", spread.c_str());
    }
    return ok;
}

} // namespace Talvek::Bench
