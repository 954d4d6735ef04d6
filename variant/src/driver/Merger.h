#ifndef DRIVER_MERGER_H
#define DRIVER_MERGER_H

#include <vector>

class Algo;
class Sharder;

// Hands the finished shards to the stages in genome order, on a thread of
// its own. Stages get Algo::merge only for their non-null results.
class Merger {
public:
    Sharder* scheduler = nullptr;
    std::vector<Algo*> algos;  // command-line order

    // Returns once every shard was cut and merged; exceptions propagate.
    void run();

    // The thread body: prioritises the thread's pool tasks, runs run(), and
    // on an Exception prints its text and ends the process with
    // quick_exit: status 1 for an InvalidArgument, else -1.
    void threadMain();
};

#endif
