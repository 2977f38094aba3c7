// Where the tests keep their scratch files: under $TMPDIR, or /tmp.
#ifndef SCRATCH_H
#define SCRATCH_H

#include <cstdlib>
#include <string>

// A template for mkdtemp or mkstemp: "<$TMPDIR or /tmp>/<name>.XXXXXX".
inline std::string scratch_template(const char *name)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    return base + "/" + name + ".XXXXXX";
}

#endif
