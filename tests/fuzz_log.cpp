// libFuzzer target: any bytes as the log an undo reads. The reader refuses
// them or takes them without a fault; what it takes is whole (a header of
// 98 bytes, a size not negative, names not empty), and written again by
// the record's own writer and read back, it is the same run, its
// arguments byte for byte (args_hex where they do not show as they are),
// each conversion with its time before the run and its content's hash
// where it had them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"
#include "runlog.h"
#include "undo.h"

namespace {

void violated(const char *what, std::size_t size)
{
    std::fprintf(stderr, "fuzz_log: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

bool same(const LoggedFile &a, const LoggedFile &b)
{
    return a.path == b.path && a.abs == b.abs && a.id == b.id && a.size == b.size &&
           std::memcmp(a.header, b.header, sizeof a.header) == 0 && a.mtime == b.mtime &&
           a.before_known == b.before_known && (!a.before_known || a.mtime_before == b.mtime_before) &&
           a.hashed == b.hashed && (!a.hashed || a.hash == b.hash);
}

// The run as the record would write it: its line, then a line for each
// conversion.
std::string written(const LoggedRun &run)
{
    std::string log = runlog_run_line(run.id, run.args, run.cwd) + "\n";
    for (const LoggedFile &f : run.converted) {
        EntryReport r;
        r.kind = EntryKind::converted;
        r.path = f.path;
        r.abs = f.abs;
        r.after = true;
        r.id = f.id;
        r.size = f.size;
        std::memcpy(r.header, f.header, sizeof r.header);
        r.mtime = f.mtime;
        r.before_known = f.before_known, r.mtime_before = f.mtime_before;
        r.hashed = f.hashed, r.hash = f.hash;
        log += runlog_entry_line(run.id, r) + "\n";
    }
    return log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    LoggedRun run;
    if (!parse_log(reinterpret_cast<const char *>(data), size, &run))
        return 0;
    if (run.id.empty())
        violated("a run without an id", size);
    for (const LoggedFile &f : run.converted)
        if (f.path.empty() || f.abs.empty() || f.size < 0)
            violated("a conversion taken without its path or size", size);
    std::string again = written(run);
    LoggedRun back;
    if (!parse_log(again.data(), again.size(), &back))
        violated("the writer's own log is refused", size);
    if (back.id != run.id || back.cwd != run.cwd || back.args != run.args ||
        back.converted.size() != run.converted.size())
        violated("the run read back is another", size);
    for (std::size_t i = 0; i < run.converted.size(); i++)
        if (!same(run.converted[i], back.converted[i]))
            violated("a conversion read back is another", size);
    return 0;
}
