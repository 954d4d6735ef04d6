/*
 * Defines the single process-wide string that the header declares extern.
 */
#include "base/GraphDump.h"

std::string graph_dump_dir;
