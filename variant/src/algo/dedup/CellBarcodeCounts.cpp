/*
 * Splits raw barcode values into cell and UMI parts, and writes a table of cell barcode counts as
 * text. tagCellBarcodes fills a TagStat record by record; writeCellBarcodeCounts sorts rows taken
 * from such a table and prints them. The rows copy the barcode pointers, not the text, so the
 * table must stay unchanged during the write.
 */
#include "algo/dedup/CellBarcodeCounts.h"

#include <cstring>

#include "algo/umi/BarcodeEccModel.h"
#include "readdata/bam1.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "algo/dedup/TagStat.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: cannot write cell barcode counts file %s: %s\n");

void writeCellBarcodeCounts(const std::string& stage, const std::string& path, const TagStat& counts) {
    typedef std::pair<const char*, int64_t> Row;
    std::vector<Row> rows(counts.entries().begin(), counts.entries().end());
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.second != b.second ? a.second < b.second : strcmp(a.first, b.first) < 0;
    });
    FILE* f = fopen(path.c_str(), "w");
    bool ok = f != nullptr;
    for (size_t i = rows.size(); ok && i-- > 0;)
        ok = fprintf(f, "%s\t%ld\n", rows[i].first, (long)rows[i].second) >= 0;
    // The single & makes fclose run even when the flush failed; && would skip it and leave the
    // file open.
    if (f) ok = (fflush(f) == 0 && !ferror(f)) & (fclose(f) == 0) && ok;
    if (!ok) {
        const int err = errno;
        struct stat st;
        // Only a regular file is removed, so a device given as the path stays.
        if (f && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remove(path.c_str());
        throw RuntimeError(
            format_error("%s: cannot write cell barcode counts file %s: %s\n", stage.c_str(), path.c_str(), strerror(err)));
    }
}

void tagCellBarcodes(const BarcodeECCModelBase& model, int cellLen, int umiLen, PassThroughQueue& records,
                     TagStat* counts, const TagStat& superlist) {
    std::string umi, cell;
    for (auto& e : records) {
        bam1_t* b = e.first;
        const char* v = model.getBarcode(b);
        if (!v) continue;
        const size_t n = strlen(v);
        if (n <= (size_t)cellLen) continue;
        size_t u = n - (size_t)cellLen;
        // With cellLen 16 and umiLen 10, a 30-character value leaves u = 14, cut to 10; a
        // 22-character one keeps its 6.
        if (umiLen > 0 && (size_t)umiLen < u) u = (size_t)umiLen;
        cell.assign(v, (size_t)cellLen);
        umi.assign(v + cellLen, u);
        // v points into b: copy out before the record changes.
        bam1_aux_update(b, "UB", 'Z', (int)umi.size() + 1, umi.c_str());
        if (!counts || (b->core.flag & 0x400)) continue;
        if (superlist.size() && superlist.get(cell.c_str()) == 0) continue;
        counts->count(cell.c_str(), (int32_t)cell.size());
    }
}
