// Windows says nothing cheap of the bytes its cache has still to write: the
// run's own count stands alone (status.cpp).
#include "status_platform.h"

bool system_unwritten(std::int64_t *) { return false; }
