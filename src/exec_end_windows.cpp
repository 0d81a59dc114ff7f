// Windows: the end of this process ends the command runner's live runs by
// itself. Every run's child is in a job object whose only handle this process
// holds, with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: however the process ends
// (returning from main, ExitProcess from a console control handler,
// TerminateProcess), the system closes that handle and kills the job.
#include "exec.hpp"

namespace qorvex {

void exec_end_runs_with_process() {}

}  // namespace qorvex
