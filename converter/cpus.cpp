/*
 * The smaller of usable_cpus() and the cap: 16 give 8.
 */
#include "cpus.h"

#include <algorithm>

static const int most_jobs_by_default = 8;

int default_jobs() { return std::min(usable_cpus(), most_jobs_by_default); }
