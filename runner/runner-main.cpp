// The deployed runner's entry.
#include "runner/runner.h"

namespace tavrine::runner {

void registerRunner(RunnerRegistry& registry) { registerProductionRunner(registry); }

}  // namespace tavrine::runner
