/*
 * Splits a VCF by sample groups: the main file keeps the site columns without samples, and each
 * group file gets the genotypes of its own samples. A RECID number in INFO is the same in all
 * files for one record and ties the parts together. open builds the group writers and the table
 * from sample index to group, so it must come before setThreadCoop and writeHeader, which loop
 * over those writers. copy then distributes one contig's temporary records at a time, and close
 * finishes and frees the groups.
 */
#include "readdata/VCFSplitWriter.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"

ERROR_FORMATS("%s: corrupted temp file, no POS column at record %d\n",
              "%s: corrupted temp file, invalid POS column at record %d\n",
              "%s: Failed to read from temp file, %s\n", "%s: Failed to write to file %s, %s\n",
              "%s: Error splitting output");

VCFSplitWriter::VCFSplitWriter(const char* label, const GenomeIndex::Param& param) : GVCFWriter(label, param) {}

VCFSplitWriter::~VCFSplitWriter() {
    // close empties groups, so this frees writers only when close was not reached.
    for (VCFWriter* g : groups) delete g;
    free(line_);
}

void VCFSplitWriter::open(const char* path, const std::map<std::string, std::vector<int>>& grps) {
    VCFWriter::open(path);
    GenomeIndex::Param plain;
    plain.format = "vcf";
    for (const auto& kv : grps) {
        int32_t id = int32_t(groups.size());
        VCFWriter* w = new VCFWriter(label.c_str(), plain);
        // Stored before it is opened, so the destructor still frees it if open throws.
        groups.push_back(w);
        w->open(kv.first.c_str());
        int top = -1;
        for (int s : kv.second) {
            if (s < 0) continue;
            // Indexes that no group mentions are filled with -1, and their samples are left out of
            // every group file. A sample may belong to one group only.
            if (size_t(s) >= sampleGroups.size()) sampleGroups.resize(size_t(s) + 1, -1);
            assert(sampleGroups[size_t(s)] < 0 && "smgrps[is] < 0");
            sampleGroups[size_t(s)] = id;
            if (s > top) top = s;
        }
        // The highest sample index of the group carries an extra flag bit, so readers of this
        // table test for >= 0 first and then mask the flag off to get the group number.
        if (top >= 0) sampleGroups[size_t(top)] |= LAST_OF_GROUP;
        groupPaths.push_back(kv.first);
    }
    // Numbering runs on across copy calls, so RECID is unique over all contigs and not just within
    // one.
    recordId = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader* header) {
    VCFHeader copy(*header);
    copy.samples.clear();
    VCFWriter::writeHeader(&copy);
    for (size_t g = 0; g < groups.size(); ++g) {
        copy.samples.clear();
        // Columns follow the input's sample order, not the order in the group's list. copy walks
        // the samples the same way, which keeps names and values aligned.
        for (size_t s = 0; s < sampleGroups.size() && s < header->samples.size(); ++s)
            if (sampleGroups[s] >= 0 && (sampleGroups[s] & ~LAST_OF_GROUP) == int32_t(g))
                copy.samples.push_back(header->samples[s]);
        groups[g]->writeHeader(&copy);
    }
}

void VCFSplitWriter::setThreadCoop(thread_coop* pool) {
    for (VCFWriter* g : groups) g->setThreadCoop(pool);
    cache.enable(pool);
}

// Handles the byte range from startOffset to endOffset of tmp. The main writer must already be on
// this contig; the group writers are brought to it here.
void VCFSplitWriter::copy(IOHandle* tmp, GenomeIndex::ContigIndex* tci) {
    assert(current && current->name == tci->name && "ci->name == tci->name");
    for (VCFWriter* g : groups) {
        if (g->current && g->current->name != tci->name) g->finishContig();
        if (!g->current) g->startContig(tci->name.c_str());
    }
    bool failed = false;
    // Errors are printed at once but thrown only at the end, so a failed read does not hide write
    // errors in the output files.
    auto report = [&](const char* text) {
        fputs(text, stderr);
        failed = true;
    };
    const int64_t end = tci->endOffset;
    if (tmp->seek(tci->startOffset, 0) < 0)
        report(format_error("%s: Failed to read from temp file, %s\n", label.c_str(),
                            tmp->error() ? tmp->strerror() : "truncated"));
    char recid[32];
    while (!failed && tmp->tell() < end) {
        ssize_t n = IOHandle::getline(tmp, &line_, &cap_, '\n');
        // A record without its '\n' counts as truncated; the code below relies on that byte as the
        // end of the line.
        if (n <= 0 || line_[n - 1] != '\n') {
            report(format_error("%s: Failed to read from temp file, %s\n", label.c_str(),
                                n < 0 && tmp->error() ? tmp->strerror() : "truncated"));
            break;
        }
        char* line = line_;
        char* eol = line + n - 1;  // the '\n'
        // Comment lines go to the main file only and use up no record number.
        if (line[0] == '#') {
            output->write(line, size_t(n));
            continue;
        }
        char* tab = static_cast<char*>(memchr(line, '\t', size_t(eol - line)));
        if (!tab) {
            report(format_error("%s: corrupted temp file, no POS column at record %d\n", label.c_str(), recordId));
            break;
        }
        assert(tci->name == std::string(line, size_t(tab - line)) && "ci->name == std::string(buf, ptr-buf)");
        char* ep;
        // strtoul reports overflow only through errno and does not clear it on success.
        errno = 0;
        unsigned long posv = strtoul(tab + 1, &ep, 10);
        // Refusing 0 keeps posv - 1 from wrapping, and the upper limit keeps the value within 32
        // bits: POS 101 gives start 100. The tab after POS also guarantees that col[1] is set
        // below.
        if (ep == tab + 1 || *ep != '\t' || errno || posv == 0 || posv > 0xffffffffUL) {
            report(format_error("%s: corrupted temp file, invalid POS column at record %d\n", label.c_str(),
                                recordId));
            break;
        }
        uint32_t start = uint32_t(posv - 1);
        // Columns as [begin, end) spans; the separator follows each.
        const char* col[10];
        const char* cend[10];
        int nfld = 0;
        const char* a = line;
        const char* samples = nullptr;
        // Stops after nine columns and leaves the rest unsplit for the sample loop. A line that
        // ends with FORMAT or earlier leaves samples null.
        for (const char* p = line;; ++p) {
            if (*p == '\t' || p == eol) {
                col[nfld] = a;
                cend[nfld] = p;
                ++nfld;
                a = p + 1;
                if (p == eol) break;
                if (nfld == 9) {
                    samples = a;
                    break;
                }
            }
        }
        int rn = snprintf(recid, sizeof recid, "RECID=%d", recordId);
        // Main: CHROM..FILTER, then RECID joined to INFO.
        output->write(line, size_t((nfld > 7 ? col[7] : eol) - line));
        output->write(recid, size_t(rn));
        // The span is 0-based with an exclusive end: POS 101 with REF ACG gives 100 to 103.
        uint32_t recEnd = start + uint32_t(nfld > 3 ? cend[3] - col[3] : 0);
        if (nfld > 7) {
            const char* info = col[7];
            size_t len = size_t(cend[7] - info);
            // With record 7, "DP=5" becomes "RECID=7;DP=5", a lone "." becomes "RECID=7", and
            // ".;DP=5" loses its dot and also gives "RECID=7;DP=5".
            if (len && info[0] != '.') {
                output->write(";", 1);
                output->write(info, len);
            } else if (len > 1) {
                output->write(info + 1, len - 1);
            }
            for (const char* p = info; p + 4 <= cend[7]; ++p) {
                // Matches END only at the start of a field, so a key like CIEND is passed over.
                // Its 1-based inclusive value equals the 0-based exclusive end, so END=150 is
                // stored as 150 without adjustment.
                if ((p == info || p[-1] == ';') && memcmp(p, "END=", 4) == 0) {
                    char* e;
                    long v = strtol(p + 4, &e, 10);
                    if (e != p + 4 && (e == cend[7] || *e == ';') && v != -1) {
                        recEnd = uint32_t(v);
                        break;
                    }
                }
            }
        }
        output->write("\n", 1);
        // Groups: CHROM, POS, five dots, RECID, FORMAT and their samples.
        for (VCFWriter* g : groups) {
            IOHandle* o = g->output;
            o->write(line, size_t(col[1] - line) + size_t(cend[1] - col[1]));
            o->write("\t.\t.\t.\t.\t.\t", 11);
            o->write(recid, size_t(rn));
            if (nfld > 8) {
                o->write("\t", 1);
                o->write(col[8], size_t(cend[8] - col[8]));
            }
        }
        if (samples) {
            const char* s0 = samples;
            size_t si = 0;
            for (const char* p = samples;; ++p) {
                if (*p == '\t' || p == eol) {
                    // si is the sample's column in the input. The group lines are all open at once
                    // here, and each value is appended to its own group's line.
                    if (si < sampleGroups.size() && sampleGroups[si] >= 0) {
                        IOHandle* o = groups[size_t(sampleGroups[si] & ~LAST_OF_GROUP)]->output;
                        o->write("\t", 1);
                        o->write(s0, size_t(p - s0));
                    }
                    ++si;
                    s0 = p + 1;
                    if (p == eol) break;
                }
            }
        }
        // Group lines can end only after the whole sample loop. All files register the same span,
        // so a region covers the same records in each.
        for (VCFWriter* g : groups) {
            g->output->write("\n", 1);
            g->cache.add(start, recEnd);
        }
        cache.add(start, recEnd);
        ++recordId;
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        IOHandle* o = groups[g]->output;
        if (o && o->error()) report(format_error("%s: Failed to write to file %s, %s\n", label.c_str(),
                                                 groupPaths[g].c_str(), o->strerror()));
    }
    if (output->error())
        report(format_error("%s: Failed to write to file %s, %s\n", label.c_str(), path.c_str(), output->strerror()));
    if (failed) throw RuntimeError(format_error("%s: Error splitting output", label.c_str()));
}

void VCFSplitWriter::close() {
    VCFWriter::close();
    for (VCFWriter* g : groups) {
        if (g->output) g->finishContig();
        g->close();
        delete g;
    }
    // Clearing the three tables together prevents a second delete in the destructor and lets a new
    // open number its groups from 0.
    groups.clear();
    groupPaths.clear();
    sampleGroups.clear();
}
