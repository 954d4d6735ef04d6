#include "algo/cnv/TextOut.h"

#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("%s: Failed to open file %s: %s\n", "%s: Failed to close file %s: %s\n", "Failed to open file %s: %s\n",
              "Failed to close file %s: %s\n");

namespace cnv {

TextOut::TextOut(const char* path, const char* prefix) : path_(path), prefix_(prefix), f_(fopen(path, "w")) {
    if (!f_) {
        const char* why = strerror(errno);
        if (!prefix_) throw RuntimeError(format_error("Failed to open file %s: %s\n", path, why));
        throw RuntimeError(format_error("%s: Failed to open file %s: %s\n", prefix_, path, why));
    }
    // Until close succeeds, a failed run removes the file.
    registerPartialOutput(path);
}

TextOut::~TextOut() {
    if (f_) fclose(f_);
}

void TextOut::write(const char* data, size_t n) {
    errno = 0;
    if (fwrite(data, 1, n, f_) != n && !writeErrno_) writeErrno_ = errno ? errno : EIO;
}

void TextOut::close() {
    bool bad = ferror(f_);
    int err = bad ? (writeErrno_ ? writeErrno_ : EIO) : 0;
    // The flush of the last buffer usually fails as the earlier writes did
    // (a full disk), and says why.
    if (fclose(f_) != 0) {
        if (!writeErrno_) err = errno;
        bad = true;
    }
    f_ = nullptr;
    if (bad && !prefix_) throw RuntimeError(format_error("Failed to close file %s: %s\n", path_, strerror(err)));
    if (bad) throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", prefix_, path_, strerror(err)));
    releasePartialOutput(path_);
}

}  // namespace cnv
