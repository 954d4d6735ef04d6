/*
 * Checks the length of the tag name, then allocates the merging stream with a comparator for that
 * tag; the caller gets a bare pointer.
 */
#include "algo/umi/UmiTagStream.h"

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("UMI tag must be two characters: '%s'\n");

MultiChunkStream<BamTagLess>* open_umi_tag_stream(const MultiChunkFileInfo& info, const std::string& tag,
                                                  thread_coop* pool) {
    if (tag.size() != 2) throw InvalidArgument(format_error("UMI tag must be two characters: '%s'\n", tag.c_str()));
    return new MultiChunkStream<BamTagLess>(info, pool, BamTagLess(tag.c_str()));
}
