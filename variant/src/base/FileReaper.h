#ifndef BASE_FILEREAPER_H
#define BASE_FILEREAPER_H

#include <string>

// Removing a file whose blocks the file system discards at once waits for
// the device, about a millisecond a file on such a mount. A merge that
// removes each shard's part after appending it would wait that long per
// shard, serially and at the end of the run, so finished parts are removed
// on a few threads of their own instead.

// Queues path for removal (unlink; a missing file is no error). In a forked
// child, which has none of the threads, the file is removed at once.
void removeFileLater(const std::string& path);

// Returns once every file queued so far is removed. Writers call it when
// they close, so that no part outlives its output.
void waitForFileRemovals();

#endif
