#ifndef ALGO_VQSR_APPLYVARCAL_H
#define ALGO_VQSR_APPLYVARCAL_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vqsr/EditableRecord.h"
#include "algo/vqsr/VqsrModel.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFWriter.h"

// --algo ApplyVarCal: writes the input calls with the VQSLOD, culprit and
// training flags of VarCal's recalibration file and a FILTER value from the
// tranches (or a score cut-off), one model per variant class.
class ApplyVarCal : public Algo {
public:
    class Engine;
    class Result;

    ApplyVarCal(AlgoContext& context, int argc, char** argv);
    ~ApplyVarCal() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void getStats(Stats& stats) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    std::vector<std::unique_ptr<VqsrModel>> models;  // option order
    std::unique_ptr<VCFWriter> writer;
    std::string outputPath;
    std::string vcfPath;
    std::set<std::string> ignoredFilters;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<VCFCache> inputCache;
    std::string commandLine;  // unquoted and unredacted

private:
    void parseOptions(int argc, char** argv);
    void writeHeader();
    // This stage's command-line header line.
    std::string commandLineRecord() const;
};

class ApplyVarCal::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string shardPath;
};

class ApplyVarCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, ApplyVarCal* stage);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    void writeRecord(bool asRead);

    ApplyVarCal* stage_;
    std::string shardPath_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> input_;
    std::vector<const VCFCache::Event*> records_;
    std::vector<std::unique_ptr<VqsrModel>> models_;
    EditableRecord record_;
};

// The ID of a structured header line ("##KEY=<ID=...,...>"), empty when it
// has none. Commas inside double quotes do not cut fields.
std::string headerLineId(const std::string& line);

#endif
