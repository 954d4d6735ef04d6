#include "algo/cnv/TextOut.h"

#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: Failed to open file %s: %s\n", "%s: Failed to close file %s: %s\n");

namespace cnv {

TextOut::TextOut(const char* path) : path_(path), f_(fopen(path, "w")) {
    if (!f_) throw RuntimeError(format_error("%s: Failed to open file %s: %s\n", "CNV", path, strerror(errno)));
}

TextOut::~TextOut() {
    if (f_) fclose(f_);
}

void TextOut::close() {
    bool bad = ferror(f_);
    int err = bad ? EIO : 0;
    if (fclose(f_) != 0 && !bad) {
        bad = true;
        err = errno;
    }
    f_ = nullptr;
    if (bad) throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", "CNV", path_, strerror(err)));
}

}  // namespace cnv
