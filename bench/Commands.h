// Whole commands timed from outside, as a user runs them: with Mesa's shader
// cache (this process turns it off for its own compile figures, and its
// children would inherit that), their output discarded.
#pragma once

#include <string>
#include <vector>

namespace Talvek::Bench {

std::string AsAUser(const std::string& command);
// Seconds the command took, or -1 when it failed; its standard error goes to
// `errors` when given.
double TimeCommand(const std::string& command, std::string* errors = nullptr);
// `a` and `b` in turn, `rounds` times: each round's a / b (this machine is
// shared: runs side by side compare); empty when a run failed.
std::vector<double> InterleavedRatios(const std::string& a, const std::string& b, int rounds);

} // namespace Talvek::Bench
