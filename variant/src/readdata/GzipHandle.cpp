/*
 * Puts a gzip layer over another IOHandle: writes are deflated into it, reads are inflated from
 * it, and the inner handle's mode decides which. Reading goes through inflateMore(), which fills
 * out_, while read() and read_until() drain it between outPos_ and outLen_; writing passes out_ on
 * at once. The first fault is kept and blocks further inflating until a rewind. Only close()
 * writes the end of the stream, so the destructor calls it when the caller has not.
 */
#include "readdata/GzipHandle.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

int GzipHandle::level_from_mode(const char* mode) {
    if (!mode) return -1;
    // A number wins over 'u': "w6" gives 6, "wu" gives 0, and "w" gives -1, which leaves the
    // choice to the caller.
    for (const char* p = mode; *p; ++p)
        if (isdigit((unsigned char)*p)) return (int)strtol(p, nullptr, 10);
    return strchr(mode, 'u') ? 0 : -1;
}

GzipHandle::GzipHandle(IOHandle* inner, int level)
    : inner_(inner), level_(level), zs_(new z_stream()), outPos_(0), outLen_(0), memberDone_(false),
      eof_(false), closed_(false), fault_(NONE), upos_(0) {
    if (!inner_) {
        err_ = EINVAL;
        fault_ = MISUSE;
        return;
    }
    mode_ = inner_->isWrite() ? MODE_WRITE : 0;
    int lvl = level < 0 ? Z_DEFAULT_COMPRESSION : level > 9 ? 9 : level;
    // 31 is the largest window, 15, plus 16 for a gzip header and trailer.
    int r = isWrite() ? deflateInit2(zs_, lvl, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY)
                      : inflateInit2(zs_, 15 + 32);  // gzip or zlib header
    if (r != Z_OK) {
        delete zs_;
        // With zs_ null, later reads and writes are refused as misuse, while err_ keeps ENOMEM.
        zs_ = nullptr;
        err_ = ENOMEM;
        return;
    }
    in_.resize(CHUNK);
    out_.resize(CHUNK);
}

GzipHandle::~GzipHandle() {
    if (!closed_) close();
    delete inner_;
}

void GzipHandle::fail(Fault f) {
    if (fault_ == NONE) fault_ = f;
    if (!err_) err_ = f == MISUSE ? EINVAL : EIO;
}

IOHandle* GzipHandle::create(const char* path, const char* mode) {
    IOHandle* in = inner_ ? inner_->create(path, mode) : nullptr;
    if (!in) return nullptr;
    int level = level_from_mode(mode);
    return new GzipHandle(in, level < 0 ? level_ : level);
}

int GzipHandle::deflateOut(int flushMode) {
    for (;;) {
        zs_->next_out = out_.data();
        zs_->avail_out = CHUNK;
        int r = deflate(zs_, flushMode);
        if (r == Z_STREAM_ERROR) {
            fail(DATA);
            return -1;
        }
        size_t n = CHUNK - zs_->avail_out;
        if (n && inner_->write(out_.data(), n) != (ssize_t)n) {
            fail(INNER);
            return -1;
        }
        // A full buffer may mean zlib has more output waiting, so a flush repeats until room is
        // left over; finishing repeats until Z_STREAM_END.
        if (flushMode == Z_FINISH ? r == Z_STREAM_END : zs_->avail_out != 0) return 0;
    }
}

ssize_t GzipHandle::write(const void* data, size_t n) {
    if (!isWrite() || !zs_ || closed_) {
        fail(MISUSE);
        return -1;
    }
    const unsigned char* p = (const unsigned char*)data;
    size_t left = n;
    while (left) {
        // avail_in is a uInt, so larger inputs go in slices of at most 1 GiB.
        uInt k = left > (1u << 30) ? (1u << 30) : (uInt)left;
        zs_->next_in = (Bytef*)p;
        zs_->avail_in = k;
        while (zs_->avail_in) {
            zs_->next_out = out_.data();
            zs_->avail_out = CHUNK;
            if (deflate(zs_, Z_NO_FLUSH) == Z_STREAM_ERROR) {
                fail(DATA);
                return -1;
            }
            size_t m = CHUNK - zs_->avail_out;
            if (m && inner_->write(out_.data(), m) != (ssize_t)m) {
                fail(INNER);
                return -1;
            }
        }
        p += k;
        left -= k;
    }
    upos_ += n;
    return (ssize_t)n;
}

int GzipHandle::flush() {
    if (!isWrite() || !zs_ || closed_) return 0;
    if (deflateOut(Z_SYNC_FLUSH) < 0) return -1;
    return inner_->flush() < 0 ? (fail(INNER), -1) : 0;
}

int GzipHandle::close() {
    if (closed_) return 0;
    // Set first, so that a second call returns 0 at once. A failed finish still frees the stream
    // and closes inner_.
    closed_ = true;
    int r = 0;
    if (zs_) {
        if (isWrite()) {
            if (deflateOut(Z_FINISH) < 0) r = -1;
            deflateEnd(zs_);
        } else {
            inflateEnd(zs_);
        }
        delete zs_;
        zs_ = nullptr;
    }
    if (inner_ && inner_->close() < 0) {
        fail(INNER);
        r = -1;
    }
    return r;
}

// Inflates the next piece of output into out_.
int GzipHandle::inflateMore() {
    if (fault_ != NONE) return -1;
    if (eof_) return 0;
    zs_->next_out = out_.data();
    zs_->avail_out = CHUNK;
    // A gzip header or an empty member uses input without giving output, so the loop runs until at
    // least one byte appears or the input ends.
    while (zs_->avail_out == CHUNK) {
        if (zs_->avail_in == 0) {
            ssize_t r = inner_->read(in_.data(), in_.size());
            if (r < 0) {
                fail(INNER);
                return -1;
            }
            if (r == 0) {
                // Clean end only between members (or on an empty file).
                if (!memberDone_ && (zs_->total_in > 0 || upos_ > 0)) {
                    fail(TRUNCATED);
                    return -1;
                }
                eof_ = true;
                break;
            }
            zs_->next_in = in_.data();
            zs_->avail_in = (uInt)r;
        }
        // Input remains after a finished member, so another one follows. Resetting only now lets a
        // file that ends right behind a member count as complete.
        if (memberDone_) {
            inflateReset(zs_);
            memberDone_ = false;
        }
        int r = inflate(zs_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            memberDone_ = true;
            continue;
        }
        // Z_BUF_ERROR only says that no progress was possible yet; the loop then fetches more
        // input.
        if (r != Z_OK && r != Z_BUF_ERROR) {
            fail(DATA);
            return -1;
        }
    }
    outPos_ = 0;
    outLen_ = CHUNK - zs_->avail_out;
    return outLen_ ? 1 : 0;
}

ssize_t GzipHandle::read(void* buf, size_t n) {
    if (isWrite() || !zs_) {
        fail(MISUSE);
        return -1;
    }
    char* dst = (char*)buf;
    size_t got = 0;
    while (got < n) {
        if (outPos_ == outLen_) {
            int r = inflateMore();
            // A fault returns -1 even when bytes were already copied, and upos_ does not count
            // them.
            if (r < 0) return -1;
            if (r == 0) break;
        }
        size_t k = outLen_ - outPos_ < n - got ? outLen_ - outPos_ : n - got;
        memcpy(dst + got, out_.data() + outPos_, k);
        outPos_ += k;
        got += k;
    }
    upos_ += got;
    return (ssize_t)got;
}

// buf needs max + 1 bytes for the closing zero. The delimiter is kept: reading "ab;cd" up to ';'
// stores "ab;" and returns 3.
int GzipHandle::read_until(char* buf, int max, int delim) {
    if (isWrite() || !zs_ || max < 0) {
        fail(MISUSE);
        return -1;
    }
    int got = 0;
    while (got < max) {
        if (outPos_ == outLen_) {
            int r = inflateMore();
            if (r < 0) {
                buf[got] = 0;
                return -1;
            }
            if (r == 0) break;
        }
        size_t k = outLen_ - outPos_ < (size_t)(max - got) ? outLen_ - outPos_ : (size_t)(max - got);
        const unsigned char* src = out_.data() + outPos_;
        const unsigned char* hit = (const unsigned char*)memchr(src, delim, k);
        if (hit) k = hit - src + 1;
        memcpy(buf + got, src, k);
        outPos_ += k;
        got += (int)k;
        if (hit) break;
    }
    buf[got] = 0;
    upos_ += got;
    return got;
}

// Only asking for the position and rewinding a reader are supported; any other seek records a
// misuse fault.
off_t GzipHandle::seek(off_t offset, int whence) {
    if (whence == 1 && offset == 0) return (off_t)upos_;
    if (whence == 0 && offset == 0 && !isWrite() && zs_) {
        if (inner_->seek(0, 0) < 0) {
            fail(INNER);
            return -1;
        }
        inflateReset(zs_);
        // Drops compressed bytes read ahead from the old position; clearing the fault below makes
        // the handle readable again.
        zs_->avail_in = 0;
        outPos_ = outLen_ = 0;
        memberDone_ = eof_ = false;
        fault_ = NONE;
        err_ = 0;
        upos_ = 0;
        return 0;
    }
    fail(MISUSE);
    return -1;
}

// The size is that of the inner handle, not of the inflated data.
int64_t GzipHandle::size() { return inner_ ? inner_->size() : -1; }
int64_t GzipHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

int GzipHandle::error() { return fault_ != NONE || err_ ? (err_ ? err_ : EIO) : 0; }

const char* GzipHandle::strerror() {
    switch (fault_) {
    case TRUNCATED: return "truncated file";
    // After close() zs_ is null, so zlib's own message is gone and the fixed text is returned.
    case DATA: return zs_ && zs_->msg ? zs_->msg : "corrupted compressed data";
    case INNER: return inner_ ? inner_->strerror() : "Input/output error";
    case MISUSE: return "usage error";
    default: return IOHandle::strerror();
    }
}
