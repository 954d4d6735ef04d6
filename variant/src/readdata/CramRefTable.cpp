/*
 * Binds the targets of a CRAM header to a reference cache and serves their bases by index. load
 * fills the entry list that fetch, md5 and addSqChecksums index into, so it has to succeed first.
 * addSqChecksums matches header lines to entries, splits the entries with groups, hashes them on
 * one thread per group, and joins the results into a new header text. Whole-contig fetches share
 * remembered state in the table, while piecewise fetches leave it alone.
 */
#include "readdata/CramRefTable.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "base/Exception.h"
#include "readdata/CramRef.h"

namespace {

// Bases md5 asks for at a time, so a long contig need not be requested in one range.
const int kRefPiece = 4194304;
const int kGroups = 16;

// The value of a tag on a tab-separated header line, npos when absent.
size_t tagAt(const std::string& line, const char* tag) {
    // The tab and the colon make this match a complete field name, and the first match wins.
    const std::string key = std::string("\t") + tag + ":";
    size_t p = line.find(key);
    return p == std::string::npos ? p : p + key.size();
}

std::string tagValue(const std::string& line, const char* tag) {
    size_t p = tagAt(line, tag);
    if (p == std::string::npos) return "";
    size_t e = line.find('\t', p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace

int CramRefTable::load(const std::vector<std::pair<std::string, int64_t>>& targets) {
    if (targets.empty()) return 0;
    // Names are checked before anything is assigned, so a refused list leaves the former entries
    // in place.
    for (const auto& t : targets)
        if (t.first.empty()) return -1;
    entries_ = targets;
    // An index may mean another contig from now on, so the remembered whole contig must not be
    // used again.
    wholePtr_ = nullptr;
    wholeIndex_ = -1;
    wholeLoaded_ = 0;
    return 0;
}

std::vector<std::pair<std::string, int64_t>> CramRefTable::sqTargets(const std::string& headerText) {
    std::vector<std::pair<std::string, int64_t>> out;
    std::istringstream in(headerText);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "@SQ") != 0) continue;
        // A line without SN yields an empty name, which load refuses; one without LN yields length
        // 0.
        out.emplace_back(tagValue(line, "SN"), strtoll(tagValue(line, "LN").c_str(), nullptr, 10));
    }
    return out;
}

char* CramRefTable::fetch(CramRef* handle, int index, int start, int end, int whole) {
    if (index < 0 || index >= (int)entries_.size()) return nullptr;
    CramRef* h = handle ? handle : handle_;
    if (!h) return nullptr;
    const std::string& name = entries_[(size_t)index].first;
    if (!whole) return get_ref(h, name.c_str(), start, end, 0, nullptr);
    // The pointer stands at base 1. With 1000 bases loaded, a request for 101 to 800 returns
    // wholePtr_ + 100 without a call to the cache.
    if (wholePtr_ && wholeIndex_ == index && wholeLoaded_ >= end) return wholePtr_ + start - 1;
    ++wholeCalls_;
    wholeIndex_ = index;
    int loaded = 0;
    wholePtr_ = get_ref(h, name.c_str(), 1, end, 1, &loaded);
    wholeLoaded_ = loaded;
    return wholePtr_ ? wholePtr_ + start - 1 : nullptr;
}

void CramRefTable::release(CramRef* handle, char* p) {
    CramRef* h = handle ? handle : handle_;
    if (h) free_ref(h, p);
}

std::vector<std::vector<int>> CramRefTable::groups(const std::vector<int64_t>& lengths) {
    int64_t total = 0;
    for (int64_t l : lengths) total += l;
    // Totals below 16 would divide to 0, and then even contigs of length 0 would close a group.
    const int64_t target = total > 15 ? total / kGroups : 1;
    std::vector<std::vector<int>> out(1);
    int64_t sum = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        out.back().push_back((int)i);
        sum += lengths[i];
        // Lengths 60, 50 and 1490 give target 100 and the groups {0,1} and {2}. The sixteenth
        // group never closes and takes whatever is left.
        if (sum >= target && (int)out.size() < kGroups) {
            out.emplace_back();
            sum = 0;
        }
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

std::string CramRefTable::md5(CramRef* handle, int index) {
    const int64_t length = entries_[(size_t)index].second;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
    for (int64_t p = 0; p < length; p += kRefPiece) {
        const int64_t end = std::min<int64_t>(p + kRefPiece, length);
        char* bases;
        try {
            // Turns the half-open range into 1-based inclusive bounds: a length of 5000000 is read
            // as 1 to 4194304 and 4194305 to 5000000.
            bases = fetch(handle, index, (int)p + 1, (int)end, 0);
        } catch (const Exception&) {
            // This runs on the threads of addSqChecksums, where an exception leaving the thread
            // function would end the process.
            return "";
        }
        if (!bases) return "";
        EVP_DigestUpdate(ctx.get(), bases, (size_t)(end - p));
        release(handle, bases);
    }
    unsigned char digest[16];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != 16) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[(size_t)2 * i] = hex[digest[i] >> 4];
        out[(size_t)2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

int CramRefTable::addSqChecksums(std::string& headerText, std::string& why) {
    // Header lines and which target each @SQ line is.
    std::vector<std::string> lines;
    {
        std::istringstream in(headerText);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    std::vector<int> lineOf(entries_.size(), -1);
    for (size_t l = 0; l < lines.size(); ++l) {
        if (lines[l].compare(0, 3, "@SQ") != 0) continue;
        const std::string sn = tagValue(lines[l], "SN");
        // Entries already matched are passed over, so repeated names pair up in order, the second
        // line with the second entry.
        for (size_t i = 0; i < entries_.size(); ++i)
            if (lineOf[i] < 0 && entries_[i].first == sn) {
                lineOf[i] = (int)l;
                break;
            }
    }
    std::vector<int64_t> lengths;
    for (const auto& e : entries_) lengths.push_back(e.second);
    std::vector<std::string> sums(entries_.size());
    std::vector<int> status(entries_.size(), 0);  // 0 not computed, 1 done, -1 failed
    const std::vector<std::vector<int>> parts = groups(lengths);
    // Each group reads through its own copy of the cache.
    std::vector<std::unique_ptr<CramRef>> copies;
    for (size_t g = 0; g < parts.size(); ++g) copies.emplace_back(handle_ ? handle_->dup() : nullptr);
    std::vector<std::thread> threads;
    for (size_t g = 0; g < parts.size(); ++g)
        threads.emplace_back([&, g] {
            // The groups are disjoint, so each thread writes its own elements of sums and status
            // without a lock. The header lines must stay unchanged until the join.
            for (int i : parts[g]) {
                if (lineOf[(size_t)i] < 0 || tagAt(lines[(size_t)lineOf[(size_t)i]], "M5") != std::string::npos)
                    continue;
                sums[(size_t)i] = copies[g] ? md5(copies[g].get(), i) : "";
                status[(size_t)i] = sums[(size_t)i].empty() ? -1 : 1;
            }
        });
    for (std::thread& t : threads) t.join();
    // A copy made here goes with its parent: destroy it first.
    copies.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (lineOf[i] < 0) {
            why = "no @SQ line for " + entries_[i].first;
            return -1;
        }
        std::string& line = lines[(size_t)lineOf[i]];
        // This has to come before the status test, because lines that already had M5 keep status
        // 0.
        if (tagAt(line, "M5") != std::string::npos) continue;
        if (status[i] <= 0) {
            why = "cannot read contig " + entries_[i].first + " from the reference";
            return -1;
        }
        line += "\tM5:" + sums[i];
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    // The caller's text changes only here, so a failure above leaves it as it was.
    headerText.swap(out);
    return 0;
}
