#include "fileio.h"

const FileOps *fileops = &platform_fileops;
