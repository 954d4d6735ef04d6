#ifndef ALGO_RUNSTATUS_H
#define ALGO_RUNSTATUS_H

#include "base/Exception.h"

// The exit status a stage asks for when it finishes without a result (a
// documented data stop rather than a failure). The stage still completes in
// close; the driver ends the run with the status once every stage is
// closed and the temporary directory is gone. The first non-zero request
// wins. Main thread only (close runs there).
void requestRunExitStatus(int status);
int requestedRunExitStatus();

// A bad input that a stage could find only once the walk began (a table
// read beside it): thrown from close, it ends the run with the status of
// an input refused at set-up, 1, not that of a failure.
class LateInputError : public InvalidArgument {
public:
    using InvalidArgument::InvalidArgument;
};

#endif
