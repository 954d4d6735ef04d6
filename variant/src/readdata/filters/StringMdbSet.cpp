/*
 * Keeps a set of names in an LMDB file and answers lookups against it. The constructor opens the
 * file; add commits one name per transaction and, when the map is full, has grow close and reopen
 * the file with twice the space. Lookups on a read-only set first ask the thread's RecentNames
 * memo, then use a read transaction that the thread keeps until close; lookups in the writable
 * modes begin and end their own. Each opening takes a fresh id, which ties both the memo and the
 * kept transactions to that opening.
 */
#include "readdata/filters/StringMdbSet.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s:%d: %s: %s\n", "mdb failed on %s\n");

namespace {
const char kSource[] = "variant/src/readdata/filters/StringMdbSet.cpp";

// The key points at the caller's bytes, without the final NUL, so name must outlive its use. Null
// gives the same key as the empty name.
MDB_val keyOf(const char* name) {
    MDB_val k;
    k.mv_data = (void*)(name ? name : "");
    k.mv_size = name ? strlen(name) : 0;
    return k;
}
} // namespace

// The macro throws without ending a transaction, so a call made while one is open is checked by
// hand and aborted first. It can wrap mdb_txn_commit, which frees the transaction even when it
// fails.
#define MDB_CHECK(call, text)                     \
    do {                                          \
        int rc_ = (call);                         \
        if (rc_ != MDB_SUCCESS) fail(__LINE__, text, rc_); \
    } while (0)

StringMdbSet::StringMdbSet(const char* path, const char* mode, size_t mapSize)
    : path_(path ? path : ""), mode_(mode ? mode : "r"), mapSize_(mapSize) {
    // The destructor does not run for an object whose constructor throws, so a half-opened
    // environment has to be released here.
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

StringMdbSet::~StringMdbSet() { close(); }

void StringMdbSet::fail(int line, const char* call, int rc) const {
    fprintf(stderr, "%s:%d: %s: %s\n", kSource, line, call, mdb_strerror(rc));
    throw RuntimeError(format_error("mdb failed on %s\n", path_.c_str()));
}

void StringMdbSet::open() {
    const bool ro = readOnly_ = mode_ == "r";
    unsigned flag = ro ? MDB_RDONLY : (mode_ == "w" ? MDB_WRITEMAP : 0);
    MDB_CHECK(mdb_env_create(&env_), "mdb_env_create(&env)");
    MDB_CHECK(mdb_env_set_maxreaders(env_, 256 + 1), "mdb_env_set_maxreaders(env, 256+1)");
    // Every writable mode takes the map size, so that grow() takes effect.
    if (!ro) MDB_CHECK(mdb_env_set_mapsize(env_, mapSize_), "mdb_env_set_mapsize(env, mapsize)");
    MDB_CHECK(mdb_env_set_maxdbs(env_, 4), "mdb_env_set_maxdbs(env, 4)");
    MDB_CHECK(mdb_env_open(env_, path_.c_str(), MDB_NOSYNC | flag | MDB_NOSUBDIR | MDB_NOLOCK, 0664),
              "mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664)");
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env_, nullptr, ro ? MDB_RDONLY : 0, &txn),
              "mdb_txn_begin(env, NULL, (rw_mode == \"r\") ? MDB_RDONLY : 0, &txn)");
    int rc = mdb_dbi_open(txn, nullptr, ro ? 0 : MDB_CREATE, &dbi_);
    if (rc != MDB_SUCCESS) {
        // The abort comes first because fail does not return and txn is known only here.
        mdb_txn_abort(txn);
        fail(__LINE__, "mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)", rc);
    }
    MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
    // A reopened set gets a new id, so transactions and answers that threads remember from the
    // previous opening no longer match.
    id_ = RecentNames::newSet();
}

void StringMdbSet::close() {
    if (!env_) return;
    {
        // The kept read transactions of all threads must end before the environment does, so no
        // lookup may be running now. A second close returns early on the null env_.
        std::lock_guard<std::mutex> lock(readersMutex_);
        for (MDB_txn* t : readers_) mdb_txn_abort(t);
        readers_.clear();
    }
    id_ = 0;
    mdb_dbi_close(env_, dbi_);
    mdb_env_close(env_);
    env_ = nullptr;
}

void StringMdbSet::grow() {
    MDB_envinfo info;
    MDB_CHECK(mdb_env_info(env_, &info), "mdb_env_info(env, &info)");
    // The size in force is read from the environment, so this has to precede close. A map of
    // 10485760 bytes becomes 20971520, which open then applies.
    mapSize_ = info.me_mapsize * 2;
    close();
    open();
}

// The eight slots belong to the thread and serve all sets it reads. They are replaced in turn, so
// a thread using a ninth set loses the slot of the first, which begins another transaction if it
// is read again.
MDB_txn* StringMdbSet::readTxn() const {
    struct Slot {
        uint64_t id = 0;
        MDB_txn* txn = nullptr;
    };
    thread_local Slot slots[8];
    thread_local unsigned next = 0;
    for (const Slot& s : slots)
        if (s.id == id_) return s.txn;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)");
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        readers_.push_back(txn);
    }
    // A slot given up keeps its transaction open until its set closes.
    Slot& s = slots[next++ % 8];
    s.id = id_;
    s.txn = txn;
    return txn;
}

bool StringMdbSet::contains(const char* name) const {
    if (readOnly_ && env_) {
        MDB_val key = keyOf(name), val;
        // Read-only sets never change: generation 0 throughout.
        uint64_t h = 0;
        bool hit;
        // A name too long for the memo gives a null entry with hit false; it is searched in the
        // file each time and not remembered.
        RecentNames::Entry* memo = RecentNames::slot(id_, 0, (const char*)key.mv_data, key.mv_size, h, hit);
        if (hit) return memo->found;
        int rc = mdb_get(readTxn(), dbi_, &key, &val);
        if (rc == MDB_BAD_VALSIZE) rc = MDB_NOTFOUND;
        if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) fail(__LINE__, "mdb_get(txn, dbi, &key, &data)", rc);
        if (memo) RecentNames::keep(memo, id_, 0, h, (const char*)key.mv_data, key.mv_size, rc == MDB_SUCCESS);
        return rc == MDB_SUCCESS;
    }
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)");
    MDB_val key = keyOf(name), val;
    int rc = mdb_get(txn, dbi_, &key, &val);
    // A key the store cannot hold (empty, over-long) is not in it.
    if (rc == MDB_BAD_VALSIZE) rc = MDB_NOTFOUND;
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
        mdb_txn_abort(txn);
        fail(__LINE__, "mdb_get(txn, dbi, &key, &data)", rc);
    }
    // The macro keeps its result in its own rc_, so rc still holds the outcome of mdb_get for the
    // return.
    MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
    return rc == MDB_SUCCESS;
}

size_t StringMdbSet::size() const {
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)");
    MDB_stat mst;
    int rc = mdb_stat(txn, dbi_, &mst);
    if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        fail(__LINE__, "mdb_stat(txn, dbi, &mst)", rc);
    }
    MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
    return mst.ms_entries;
}

bool StringMdbSet::add(const char* name) {
    for (;;) {
        MDB_val key = keyOf(name), val;
        val.mv_size = 0;
        val.mv_data = nullptr;
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin(env, NULL, 0, &txn)");
        int rc = mdb_put(txn, dbi_, &key, &val, MDB_NODUPDATA);
        if (rc == MDB_SUCCESS) {
            // A full map can show up at the put or only at the commit. Either way the transaction
            // has ended before grow closes the environment, and the loop then repeats the whole
            // insertion.
            rc = mdb_txn_commit(txn);
            if (rc == MDB_SUCCESS) return true;
            if (rc != MDB_MAP_FULL) fail(__LINE__, "mdb_txn_commit(txn)", rc);
        } else {
            mdb_txn_abort(txn);
            // The store refuses some keys (the empty one, over-long ones):
            // such a name is left out.
            if (rc != MDB_MAP_FULL) return true;
        }
        grow();
    }
}
