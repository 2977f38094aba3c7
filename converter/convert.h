// One open recording: header toggle, sample rewrite with progress figures,
// and the undo when any of it fails.
#ifndef CONVERT_H
#define CONVERT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adfils.h"
#include "fileio.h"
#include "samples.h"
#include "status.h"

enum class ConvertResult {
    converted, // header and every sample word in the other coding, on stable storage
    restored,  // a failure or a held signal, undone: the file is as it was
    damaged,   // a failure whose undo failed too (its text is the caller's)
    shortened, // the file ended shorter than it began, cut by another program
               // (its text is the caller's)
    untouched, // a held signal came before it began: nothing was written
    unflushed, // a flush failed: what reached the disk is unknown, the
               // caller puts the file back by what it finds there
};

// Converts file h, whose header bytes (as read) are raw and decode to adh
// and whose length was size, toward the other coding. adh->ictln must be
// coding_2s or coding_offset. Prints the converting line, the progress
// figures and any error texts but the damage's. Its journal must be on
// stable storage before. The in-progress mark is written and flushed
// before the first sample changes, unless `marked` says the caller did so.
// With finish false it stops after the samples (and their "100%"): the
// header keeps the in-progress value until the caller has made the samples
// durable and calls finish_header. The chunks go to the worker pool;
// groups, if given, as for ConvertJob.
// status, if given, is the run's status line (status.h), told of the
// bytes written.
ConvertResult convert(filehandle h, const char *fname, const unsigned char *raw, ADH *adh, std::int64_t size,
                      bool finish = true, bool marked = false, std::vector<std::uint64_t> *groups = nullptr,
                      StatusLine *status = nullptr);

// One file of a batch for convert_files.
struct ConvertJob {
    filehandle h = -1;
    const char *fname = nullptr;
    const unsigned char *raw = nullptr;
    ADH *adh = nullptr;               // null: a file with texts only, nothing to convert
    std::int64_t size = 0;
    bool marked = false;              // its mark is on stable storage already
    bool say_done = true;             // "100%" after its samples (a batch's files)
    bool start_now = false;           // its converting line and mark even if a signal comes first
    const std::string *before = nullptr; // texts said before its converting line (not collected)
    std::string *capture = nullptr;   // where its own texts are also collected (output_capture)
    // If given: the digest of each group of its samples as written
    // (content.h), one for each, sized here.
    std::vector<std::uint64_t> *groups = nullptr;
    StatusLine *status = nullptr;     // the run's status line, told of the bytes written (none: no run's)
    ConvertResult result = ConvertResult::untouched;
    // Called in the file's turn of the output when it was not converted
    // whole, after its own texts: the caller's undo and texts.
    void (*then)(ConvertJob &job, void *ctx) = nullptr;
    void *ctx = nullptr;
};

// The samples of every file, their chunks shared by the worker pool, as
// convert with finish false does them; each file's texts in the order of
// the files, as one thread would print them. A held signal stops every
// worker at its next chunk: a file not begun stays untouched, each begun
// one is finished or undone, whichever rewrites fewer words.
void convert_files(std::vector<ConvertJob *> &files);

// The in-progress mark toward the other coding of adh, written (not flushed).
bool write_mark(filehandle h, const ADH &adh);

// The header of a converted file (adh its new coding) with that coding.
bool finish_header(filehandle h, const ADH &adh);

#endif
