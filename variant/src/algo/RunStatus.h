#ifndef ALGO_RUNSTATUS_H
#define ALGO_RUNSTATUS_H

// The exit status a stage asks for when it finishes without a result (a
// documented data stop rather than a failure). The stage still completes in
// close; the driver ends the run with the status once every stage is
// closed and the temporary directory is gone. The first non-zero request
// wins. Main thread only (close runs there).
void requestRunExitStatus(int status);
int requestedRunExitStatus();

#endif
