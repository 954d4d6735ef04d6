#ifndef DRIVER_WALKER_H
#define DRIVER_WALKER_H

#include <map>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class Algo;
class DriverOptions;
class Sharder;
class thread_coop;

// One worker of the walk: its own context, reference copy, read-cache clone
// and one engine per stage; takes shards from the sharder until none is left,
// runs the engines over each and queues their results for the merger.
class Walker {
public:
    Sharder* scheduler = nullptr;
    const std::vector<Contig>* contigs = nullptr;        // ends with "NO_COOR"
    const std::map<std::string, int>* contigIndex = nullptr;
    const DriverOptions* options = nullptr;
    std::vector<Algo*> algos;                             // command-line order
    thread_coop* pool = nullptr;
    int worker = 0;

    // Returns when the scheduler has no shard left; exceptions propagate.
    void walk() const;

    // The pool task body: walk(), and on an Exception print its text and end
    // the process with quick_exit(-1).
    void run() const;
};

#endif
