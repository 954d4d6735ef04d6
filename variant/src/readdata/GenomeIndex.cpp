#include "readdata/GenomeIndex.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/Binning.h"
#include "readdata/IOHandle.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"
#include "readdata/s3file/RemotePath.h"

ERROR_FORMATS("Index of contig %s added twice\n");

namespace {

bool fileExists(const std::string& path) { return path_exists(path.c_str()); }

// An open or lookup failure that says nothing is there.
bool missing(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG; }

bool genomeEndsWith(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

}  // namespace

off_t GenomeIndex::ContigIndex::translate(const ContigIndex& other, const BlockMap& map,
                                          off_t x) const {
    if (map.empty()) return x + (endOffset - other.startOffset);
    auto it = map.upper_bound(x);
    if (it == map.begin()) return -1;
    --it;
    return x - it->first + it->second;
}

GenomeIndex::GenomeIndex(const Param& param) : param_(param), total_(0) {}

GenomeIndex::~GenomeIndex() {
    for (auto& kv : map_) delete kv.second;
}

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name) {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
}

void GenomeIndex::releaseContigIndex(ContigIndex*) {}

void GenomeIndex::pointNamesAtKeys() {
    for (Contig& c : contigs_) {
        auto it = map_.find(c.name);
        if (it != map_.end()) c.name = it->first.c_str();
    }
}

void GenomeIndex::setContigs(const std::vector<Contig>& contigs) {
    std::vector<Contig> copy(contigs);
    for (const Contig& c : copy) map_.emplace(c.name, nullptr);
    contigs_.swap(copy);
    pointNamesAtKeys();
}

void GenomeIndex::addContigIndex(ContigIndex* ci) {
    auto pib = map_.emplace(ci->name, nullptr);
    if (pib.first->second) {
        // Ours now either way: a second index of a contig would silently
        // drop the records of the first from the index file.
        const std::string name = ci->name;
        delete ci;
        throw RuntimeError(format_error("Index of contig %s added twice\n", name.c_str()));
    }
    pib.first->second = ci;
    if (pib.second) contigs_.push_back(Contig{pib.first->first.c_str(), 0, 0});
    total_ += ci->count;
}

GenomeIndex* GenomeIndex::create(const char* path, const Param& param, IOHandle* data) {
    std::string p(path);
    // Plain local paths; the others keep the lookups that chose before.
    const bool local = !is_remote_path(path) && strncmp(path, "mmap://", 7) != 0;
    if (local) {
        // The kind the data's name suggests is opened straight away; the
        // other, seldom there, is first looked up, which takes no descriptor
        // (a failed open takes the process's descriptor table lock twice,
        // and threads open inputs in parallel). A file there that does not
        // open still decides the family: load() then reports why.
        static const char* const exts[] = {".idx", ".tbi", ".csi"};
        const bool compressed = genomeEndsWith(path, ".gz") || genomeEndsWith(path, ".bcf");
        for (const char* e : exts) {
            std::string ipath = companion_path(p, e);
            struct stat st;
            if ((e[1] == 'i') == compressed && stat(ipath.c_str(), &st) != 0 && missing(errno)) continue;
            std::unique_ptr<IOHandle> h(IOHandle::open(ipath.c_str(), "r"));
            if (!h) {
                if (missing(errno)) continue;
                // Other failures (no read permission): whether it is there.
                if (!fileExists(ipath)) continue;
            }
            GenomeIndex* g = e[1] == 'i' ? static_cast<GenomeIndex*>(new LinearIndex(param)) : new Tabix(param);
            g->found_ = std::move(h);
            if (g->found_) g->foundPath_ = std::move(ipath);
            g->data_ = data;
            return g;
        }
    } else if (fileExists(companion_path(p, ".idx"))) {
        return new LinearIndex(param);
    } else if (fileExists(companion_path(p, ".tbi")) || fileExists(companion_path(p, ".csi"))) {
        return new Tabix(param);
    }
    GenomeIndex* g = nullptr;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    g = genomeEndsWith(base, ".gz") ? static_cast<GenomeIndex*>(new Tabix(param)) : new LinearIndex(param);
    if (local) g->data_ = data;
    return g;
}

std::unique_ptr<IOHandle> GenomeIndex::takeFound(const std::string& ipath) {
    if (!found_ || foundPath_ != ipath) return nullptr;
    foundPath_.clear();
    return std::move(found_);
}

void GenomeIndex::dataFileStat(const char* path, int64_t& size, int64_t& mtime) {
    IOHandle* data = data_;
    data_ = nullptr;
    std::unique_ptr<IOHandle> q;
    if (!data) {
        q.reset(IOHandle::open(path, "q"));
        data = q.get();
    }
    size = mtime = -1;
    if (!data) return;
    // mtime first: its stat answers the size.
    mtime = data->mtime();
    size = data->size();
    if (q) q->close();
}

GenomeIndex* GenomeIndex::createForOutput(const char* path, const Param& param) {
    removeIndexFiles(path);
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (genomeEndsWith(base, ".gz")) return new Tabix(param);
    return new LinearIndex(param);
}

void GenomeIndex::removeIndexFiles(const char* path) {
    static const char* const exts[] = {".idx", ".tbi", ".csi"};
    for (const char* e : exts) {
        std::string p = std::string(path) + e;
        if (fileExists(p)) unlink(p.c_str());
    }
}

void GenomeIndex::mergeChunks(std::vector<Chunk>& chunks, unsigned shift) { binning::mergeChunks(chunks, shift); }
