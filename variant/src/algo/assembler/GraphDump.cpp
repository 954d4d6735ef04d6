/*
 * Renders a graph as DOT text once and sends that text to a file, to standard error or to both, as
 * the settings ask. The two dumpGraph overloads share one template, and safeDumpText cleans the
 * region text that starts a dump name.
 */
#include "algo/assembler/GraphDump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace {

template <class G>
void dump(const GraphDumpSettings& settings, const G& graph, const char* fileName)
{
    const bool toStderr = (settings.debugFlags & 4) != 0;
    if (!settings.dumpGraphs && !toStderr) return;
    std::ostringstream dot;
    graph.printGraph(dot, settings.pruneFactor, true);
    const std::string text = dot.str();
    if (settings.dumpGraphs) {
        if (FILE* f = fopen(fileName, "w")) {
            const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
            if (fclose(f) != 0 || !written) {
                struct stat st;
                // Only a regular file is removed, so a device or symbolic link under that name
                // stays in place.
                if (lstat(fileName, &st) == 0 && S_ISREG(st.st_mode)) unlink(fileName);
            }
        }
    }
    if (toStderr) {
        const std::string out = std::string("C ") + fileName + "\n" + text;
        fwrite(out.data(), 1, out.size(), stderr);
        fflush(stderr);
    }
}

}  // namespace

void dumpGraph(const GraphDumpSettings& settings, const GRAPH::SeqKmerGraph& graph, const char* fileName)
{
    dump(settings, graph, fileName);
}

void dumpGraph(const GraphDumpSettings& settings, const GRAPH::SeqStringGraph& graph, const char* fileName)
{
    dump(settings, graph, fileName);
}

std::string safeDumpText(const std::string& text)
{
    std::string s = text;
    for (char& c : s)
        if (c == '/') c = '_';
    // Slashes are replaced first, so "../a" turns into ".._a" and then "___a".
    for (size_t i = 0; i < s.size() && s[i] == '.'; ++i) s[i] = '_';
    return s;
}
