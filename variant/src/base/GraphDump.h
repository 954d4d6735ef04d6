#ifndef BASE_GRAPHDUMP_H
#define BASE_GRAPHDUMP_H

#include <string>

// Directory prefix of the assembly graphs' dump comparison, a debugging aid
// switched on by a flag of its own. Empty (the working directory) unless a
// debugging session sets it; process-wide, set before any worker runs.
extern std::string graph_dump_dir;

#endif
