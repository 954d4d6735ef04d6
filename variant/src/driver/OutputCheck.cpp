/*
 * Compares output paths with input paths and throws at the first pair naming one file, judging by
 * file identity or, when stat fails for both, by normalised path.
 */
#include "driver/OutputCheck.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: output %s is the same file as the input %s; choose another output file\n");

namespace {

// weakly_canonical does not need the whole path to exist, so an output not yet created still
// resolves; if it fails, the path is compared as spelled.
std::string resolved(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : p.string();
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool hasA = stat(a.c_str(), &sa) == 0;
    const bool hasB = stat(b.c_str(), &sb) == 0;
    // Device and inode also match hard links, which comparing paths would miss.
    if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (hasA != hasB) return false;
    // With no x present, x/../a.bam and a.bam both become a.bam under the working directory.
    return resolved(a) == resolved(b);
}

void checkOutputsAreNotInputs(const std::vector<std::string>& inputs,
                              const std::vector<std::pair<std::string, std::string>>& outputs) {
    for (const auto& out : outputs) {
        // Standard output and an unset path write no file.
        if (out.second.empty() || out.second == "-") continue;
        for (const std::string& in : inputs)
            if (!in.empty() && sameFile(out.second, in))
                throw InvalidArgument(format_error(
                    "%s: output %s is the same file as the input %s; choose another output file\n",
                    out.first.c_str(), out.second.c_str(), in.c_str()));
    }
}
