#include "Ratios.h"

#include <algorithm>
#include <cstdio>

namespace Talvek::Bench {

namespace {
std::vector<Goal>& Goals()
{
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

void AddGoal(Goal goal)
{
    Goals().push_back(std::move(goal));
}

void RecordingReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& r : runs)
        if (!r.error_occurred)
            m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
}

bool RecordingReporter::PrintRatios() const
{
    bool ok = true;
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
        const double value = (g.inverse ? b->second / m->second : m->second / b->second) * g.scale;
        if (g.op == "report") {
            std::printf("ratio %s = %.3f (reported, no goal)\n", g.name.c_str(), value);
            continue;
        }
        const bool met = g.op == "<=" ? value <= g.limit : value >= g.limit;
        ok = ok && met;
        std::printf("ratio %s = %.3f (goal %s %.2f)%s\n", g.name.c_str(), value, g.op.c_str(), g.limit,
                    met ? "" : "  MISSED");
    }
    return ok;
}

} // namespace Talvek::Bench
