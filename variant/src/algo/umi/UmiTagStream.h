#ifndef ALGO_UMI_UMITAGSTREAM_H
#define ALGO_UMI_UMITAGSTREAM_H

// The sorted runs of one chunk file of UMI-tagged reads merged into one
// stream in UMI tag order: records without the tag first, then ascending
// tag values, equal values by name with READ1 first.

#include <string>

#include "readdata/ChunkFiles.h"

class thread_coop;

// tag: the two-letter UMI tag (InvalidArgument otherwise). Opening errors
// (unreadable file, bad offsets, no run) throw RuntimeError naming the
// file. pool: read-ahead and merging tasks, or null.
MultiChunkStream<BamTagLess>* open_umi_tag_stream(const MultiChunkFileInfo& info, const std::string& tag,
                                                  thread_coop* pool);

#endif
