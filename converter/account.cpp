#include "account.h"

#include <atomic>

#include "console.h"
#include "messages.h"
#include "output.h"

static_assert(std::atomic<long>::is_always_lock_free, "counts a signal handler may read");
static const char go_on_2[] = MSG_GO_ON_2, go_on_o[] = MSG_GO_ON_O;

// The account of the run under way, for its "stopped" line at a signal's
// way out: a handler has no other way to reach it.
static Account *volatile signal_account;

// MSG_ACCOUNT_STOPPED (MSG_LIST_STOPPED, MSG_CHECK_STOPPED) with its numbers, formatted by
// hand: its %ld are replaced in order.
static std::size_t format_counts(char *buf, std::size_t cap, const char *format, const long *v)
{
    std::size_t n = 0;
    for (const char *p = format; *p && n < cap; p++) {
        if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
            put_number(buf, cap, &n, *v++);
            p += 2;
        } else {
            buf[n++] = *p;
        }
    }
    return n;
}

static std::size_t stopped_line(const Account &a, char *buf, std::size_t cap)
{
    if (a.listing && a.checking) {
        long v[] = {a.listed.load(), a.refused.load(), a.at_odds.load()};
        return format_counts(buf, cap, MSG_CHECK_STOPPED, v);
    }
    if (a.listing) {
        long v[] = {a.listed.load(), a.refused.load()};
        return format_counts(buf, cap, MSG_LIST_STOPPED, v);
    }
    long v[] = {a.converted.load(), a.skipped.load(), a.refused.load()};
    return format_counts(buf, cap, MSG_ACCOUNT_STOPPED, v);
}

// After the stopped line of a run that may say how to go on and converted
// files in one direction only: the switch for the rest, in buf.
static std::size_t go_on_line(const Account &a, char *buf, std::size_t cap)
{
    long offset = a.to_offset.load(), twos = a.to_2s.load();
    if (!a.going_on || a.listing || (offset > 0) == (twos > 0))
        return 0;
    const char *text = offset > 0 ? go_on_2 : go_on_o;
    std::size_t n = offset > 0 ? sizeof go_on_2 - 1 : sizeof go_on_o - 1;
    n = n < cap ? n : cap;
    for (std::size_t i = 0; i < n; i++)
        buf[i] = text[i];
    return n;
}

// At a signal's way out (see at_fatal_signal). A run stopped by a signal
// or an abort is among its entries (account_start comes just before the
// first), so it always says how far it got.
static void account_on_signal()
{
    const Account *a = signal_account;
    if (!a || !a->on_terminal)
        return;
    char buf[512];
    std::size_t n = stopped_line(*a, buf, sizeof buf);
    n += go_on_line(*a, buf + n, sizeof buf - n);
    output_write_now(buf, n);
}

void account_start(Account &a, bool list, bool check, bool go_on)
{
    a.listing = list;
    a.checking = check;
    a.going_on = go_on;
    a.on_terminal = output_to_terminal();
    if (a.on_terminal) {
        signal_account = &a;
        at_fatal_signal(account_on_signal);
    }
}

void account_entry(Account &a, const EntryReport &r)
{
    switch (r.kind) {
    case EntryKind::converted:
        a.converted++;
        if (r.to == coding_offset)
            a.to_offset++;
        else
            a.to_2s++;
        break;
    case EntryKind::restored:
    case EntryKind::skipped:
    case EntryKind::declined:
        a.skipped++;
        break;
    case EntryKind::refused:
        a.refused++;
        break;
    case EntryKind::listed:
        a.listed++;
        break;
    }
    if (at_odds(r))
        a.at_odds++;
    a.reached++;
}

long account_at_odds(const Account &a) { return a.at_odds.load(); }

void account_end(Account &a, bool stopped)
{
    // The run is at its end: a signal from now on says no "stopped" line
    // after (or instead of) this one.
    bool terminal = a.on_terminal;
    a.on_terminal = false;
    signal_account = nullptr;
    if (!terminal || (!stopped && a.reached.load() == 0))
        return;
    char buf[512];
    std::size_t n;
    if (stopped) {
        n = stopped_line(a, buf, sizeof buf);
        n += go_on_line(a, buf + n, sizeof buf - n);
    } else if (a.listing && a.checking) {
        long v[] = {a.listed.load(), a.refused.load(), a.at_odds.load()};
        n = format_counts(buf, sizeof buf, MSG_CHECK_ACCOUNT, v);
    } else if (a.listing) {
        long v[] = {a.listed.load(), a.refused.load()};
        n = format_counts(buf, sizeof buf, MSG_LIST_ACCOUNT, v);
    } else {
        long v[] = {a.converted.load(), a.skipped.load(), a.refused.load()};
        n = format_counts(buf, sizeof buf, MSG_ACCOUNT, v);
    }
    say_bytes(buf, n);
    output_flush();
}
