/*
 * Reads and decodes a header; after a short read adh stays zeroed.
 */
#include "header.h"

Header read_header(filehandle h)
{
    Header r;
    r.valid = fileops->read_at(h, 0, r.raw, adh_size) == adh_size;
    if (r.valid)
        adh_decode(r.raw, &r.adh);
    return r;
}
