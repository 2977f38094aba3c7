// Who owns a file, and who we are, as string SIDs (Windows only): what the
// journals' and the log's owner rules compare.
#ifndef OWNER_WIN_H
#define OWNER_WIN_H

#include <windows.h>

#include <string>

// The owner of h; "" on a volume that keeps no owners (FAT, exFAT), where
// anyone may write any file; "?" if it cannot be told.
std::string owner_of(HANDLE h);

// The user this process runs as.
std::string own_sid();

#endif
