/*
 * Looks for the longest run of one base among the aligned bases next to a read's 3' soft clip and,
 * when it is long and near enough, returns a new read without that clip. parse sets the two
 * limits; filter tests one read at a time and hands a match to buildClippedRead, which works in
 * scratch_, a record kept between reads. A read that fails a test comes back as the same object.
 */
#include "readdata/filters/Clip3EndSoftclipNearHomopolymerReadTransform.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/StringUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/filters/ClipPalindromeReadTransform.h"

Clip3EndSoftclipNearHomopolymerReadTransform::~Clip3EndSoftclipNearHomopolymerReadTransform() {
    if (scratch_) bam1_destroy(scratch_);
}

bool Clip3EndSoftclipNearHomopolymerReadTransform::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> items;
    split_to_map(text, ",", "=", items);
    // Items after a bad one are still handled, but one failure makes the result false.
    bool ok = true;
    for (const auto& kv : items) {
        if (kv.first == "min_hp_len")
            ok &= readfilter::readInt(name, kv.first, kv.second, 4, 2147483647, minHpLen);
        else if (kv.first == "max_dist_to_hp")
            ok &= readfilter::readInt(name, kv.first, kv.second, 1, 2147483647, maxDistToHp);
        else if (kv.first == "debug")
            ok &= readfilter::readInt(name, kv.first, kv.second, 0, 2147483647, debug);
        else {
            readfilter::unknownOption(name, kv.first);
            ok = false;
        }
    }
    return ok;
}

ReadTransform* Clip3EndSoftclipNearHomopolymerReadTransform::clone(FAHandle*) const {
    // cigar_ and scratch_ are left out: the destructor frees scratch_, so a copy must build its
    // own.
    auto* c = new Clip3EndSoftclipNearHomopolymerReadTransform(name);
    c->minHpLen = minHpLen;
    c->maxDistToHp = maxDistToHp;
    c->debug = debug;
    return c;
}

Read* Clip3EndSoftclipNearHomopolymerReadTransform::filter(Read* read) {
    if (!read->bam || !dynamic_cast<BAMRead*>(read)) return read;
    if (read->flag & BAM_FUNMAP) return read;
    int head, tail;
    read->getSoftClips(head, tail);
    const bool reverse = read->flag & BAM_FREVERSE;
    // BAM stores reverse reads in reference orientation, so their 3' end is the head.
    const int clip = reverse ? head : tail;
    if (clip == 0) return read;
    const int64_t aligned = (int64_t)read->len - head - tail;
    // A run of minHpLen bases that starts maxDistToHp bases from the clip just fits: with 10 and
    // 5, w is 15 and such a run takes k = 5 to 14. The test below also ends reads with no aligned
    // bases.
    const int64_t w = std::min<int64_t>(aligned, (int64_t)minHpLen + maxDistToHp);
    if (w < minHpLen) return read;

    // Walk away from the clip; the first of equally long runs is the nearest.
    const char* bases = read->getBases();
    const int64_t first = reverse ? head : (int64_t)read->len - tail - 1;
    const int64_t step = reverse ? 1 : -1;
    char runBase = 0, bestBase = 0;
    int64_t runStart = 0, runLen = 0, bestLen = 0, bestDist = 0;
    for (int64_t k = 0; k < w; ++k) {
        char c = bases[first + k * step];
        if (runLen > 0 && c == runBase) {
            ++runLen;
        } else {
            runBase = c;
            runStart = k;
            runLen = 1;
        }
        if (runLen > bestLen) {
            bestLen = runLen;
            bestBase = runBase;
            bestDist = runStart;
        }
    }

    if (debug && bestLen >= minHpLen) {
        std::string cig = read->getCigarString();
        const int64_t lo = reverse ? head : (int64_t)read->len - tail - w;
        fprintf(stderr, "%s\t%d\t%s\t%.*s\trep %c%c rl %d dist %d\n", read->name, (int)read->flag,
                cig.c_str(), (int)w, bases + lo, reverse ? '+' : '-', bestBase, (int)bestLen,
                (int)bestDist);
    }
    if (bestLen < minHpLen || bestDist > maxDistToHp) return read;

    // Drop the 3' S operation; a hard clip beyond it stays.
    cigar_.assign(read->cigar, read->cigar + read->ncigar);
    int ci;
    if (reverse) ci = (cigar_[0] & 0xf) == BAM_CHARD_CLIP ? 1 : 0;
    else ci = (int)cigar_.size() - ((cigar_.back() & 0xf) == BAM_CHARD_CLIP ? 2 : 1);
    // For a forward read 5S90M10S2H, ci is 2, 5S90M2H remains and the last 10 bases are cut.
    cigar_.erase(cigar_.begin() + ci);
    return buildClippedRead(read, scratch_, cigar_.data(), (int)cigar_.size(), reverse ? head : 0,
                            reverse ? 0 : tail);
}

void Clip3EndSoftclipNearHomopolymerReadTransform::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,min_hp_len=INT,max_dist_to_hp=INT\n", n);
    fprintf(stderr, "\n");
}
