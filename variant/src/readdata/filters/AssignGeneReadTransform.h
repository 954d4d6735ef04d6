#ifndef READDATA_ASSIGNGENEREADTRANSFORM_H
#define READDATA_ASSIGNGENEREADTRANSFORM_H

#include <cstdio>
#include <memory>
#include <string>

#include "readdata/ReadFilter.h"
#include "readdata/filters/AssignGene.h"

// Writes a GN tag with the gene of largest overlap on every mapped read
// (settings gtf=FILE and the options of AssignGene).
class AssignGeneReadTransform : public ReadFilter {
public:
    explicit AssignGeneReadTransform(const std::string& name)
        : ReadFilter(name), gene_(new AssignGene(name)) {}
    Read* filter(Read* read) override { return gene_->filter(read); }
    bool parse(const char* settings) override { return gene_->parse(settings); }
    bool init(const ReadFileHeader*, FAHandle* reference, thread_coop* pool) override {
        return gene_->init(reference, pool);
    }
    // Room for a GN value of up to 60 characters.
    int extraSize(const ReadGroup*, const bam1_t*) override { return 64; }
    ReadTransform* clone(FAHandle*) const override {
        AssignGeneReadTransform* c = new AssignGeneReadTransform(name);
        c->gene_.reset(gene_->clone());
        return c;
    }
    static void printHelp(const char* n) {
        fprintf(stderr, "%s option:\n", n);
        fprintf(stderr, "\n  --read_filter %s,gtf=STRING\n", n);
        fprintf(stderr, "\n");
    }
    AssignGene& gene() { return *gene_; }

private:
    std::unique_ptr<AssignGene> gene_;
};

#endif
