#include "readdata/filters/StringSet.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("Failed to read %s: %s\n");

uint64_t stringHash(const char* name) {
    uint64_t h = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) h = h * 131 + *p;
    return h;
}

bool StringSetBase::load(const char* path) {
    std::unique_ptr<IOHandle> h(IOHandle::open(path, "r"));
    if (!h) return false;
    // A line longer than the buffer arrives in pieces, each taken as a name.
    const int kMax = 65535;
    std::vector<char> buf(kMax + 1);
    int n;
    while ((n = h->read_until(buf.data(), kMax, '\n')) > 0) {
        char* s = buf.data();
        if (s[0] == '#') continue;
        s[n] = 0;
        while (*s && isspace((unsigned char)*s)) ++s;
        char* e = buf.data() + n;
        while (e > s && isspace((unsigned char)e[-1])) *--e = 0;
        add(s);
    }
    // A read error must not pass for the end of the list.
    if (n < 0 || h->error()) {
        std::string why = h->error() ? h->strerror() : ::strerror(EIO);
        h->close();
        throw RuntimeError(format_error("Failed to read %s: %s\n", path, why.c_str()));
    }
    h->close();
    return true;
}

bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }

StringHashSet::StringHashSet() { names_.max_load_factor(1.0f); }

StringHashSet::~StringHashSet() {
    for (char* b : blocks_) free(b);
}

bool StringHashSet::contains(const char* name) const { return names_.find(name) != names_.end(); }

bool StringHashSet::add(const char* name) {
    if (!name) name = "";
    if (contains(name)) return true;
    size_t need = strlen(name) + 1;
    char* dst;
    if (need > (size_t)kBlockSize) {
        // A name longer than a block gets a block of its own; the current
        // block stays open for the names that follow.
        dst = (char*)malloc(need);
        if (!dst) throw std::bad_alloc();
        blocks_.push_back(dst);
    } else {
        if (!block_ || (size_t)blockUsed_ + need > (size_t)kBlockSize) {
            block_ = (char*)malloc(kBlockSize);
            if (!block_) throw std::bad_alloc();
            blocks_.push_back(block_);
            blockUsed_ = 0;
        }
        dst = block_ + blockUsed_;
        blockUsed_ += (int)need;
    }
    memcpy(dst, name, need);
    names_.insert(dst);
    return true;
}
