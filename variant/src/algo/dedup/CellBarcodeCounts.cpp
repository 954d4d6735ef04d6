#include "algo/dedup/CellBarcodeCounts.h"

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
    if (f) ok = (fflush(f) == 0 && !ferror(f)) & (fclose(f) == 0) && ok;
    if (!ok) {
        const int err = errno;
        struct stat st;
        if (f && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remove(path.c_str());
        throw RuntimeError(
            format_error("%s: cannot write cell barcode counts file %s: %s\n", stage.c_str(), path.c_str(), strerror(err)));
    }
}
