#ifndef ALGO_VCALL_CORVANE_CORVANEMODELAPPLY_H
#define ALGO_VCALL_CORVANE_CORVANEMODELAPPLY_H

// The relay that re-scores the long-read caller's output while the run goes
// on: a relay thread follows the output file as the stage writes it and
// streams its bytes through a local socket pair to a streaming applier run
// on a model thread, which writes the re-scored VCF. The stop byte, sent
// once the output is closed, lets the relay drain the file and end the
// applier's input.
//
// Failures: whichever thread fails first shuts the socket down, so the
// other one cannot block on it (writes never raise SIGPIPE), and stop()
// raises that first failure after joining both threads.

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "algo/vcall/corvane/Corvane.h"

class thread_coop;

class Corvane::ModelApply {
public:
    // The streaming applier: reads the VCF named by input ("&N": descriptor
    // N, which it owns and closes; "&N.gz": the same read as BGZF), writes
    // the re-scored VCF to output with the model; slots work slots on pool.
    typedef std::function<void(const std::string& input, const std::string& output, const std::string& model,
                               const std::string& stage, thread_coop* pool, int slots)>
        Applier;

    ModelApply(const std::string& outputPath, const std::string& applyPath, const std::string& modelPath,
               const std::string& stageName, Applier applier);
    ~ModelApply();
    ModelApply(const ModelApply&) = delete;
    ModelApply& operator=(const ModelApply&) = delete;

    // Starts the model thread (which starts the relay); the output file
    // must exist.
    void start(thread_coop* pool);
    // Sends the stop byte and joins both threads: the re-scored output is
    // complete when this returns. Raises the first failure of either thread.
    void stop();

    // "&" and the descriptor, ".gz" added for a BGZF output path.
    static std::string inputName(int fd, const std::string& outputPath);

    // The applier the germline model stage provides; empty until it does.
    static Applier& defaultApplier();

private:
    void run(thread_coop* pool);
    void relay();
    void fail(std::exception_ptr e);

    std::string outputPath_, applyPath_, modelPath_, stageName_;
    Applier applier_;
    std::thread model_;
    int relayEnd_ = -1, modelEnd_ = -1;
    std::mutex lock_;
    std::exception_ptr failure_;
};

#endif
