#include "fileio.h"

// The process's storage layer: every run goes through it, and a test puts
// its own in place.
const FileOps *fileops = &platform_fileops;
