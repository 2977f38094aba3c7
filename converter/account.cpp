#include "account.h"

#include <atomic>

#include "console.h"
#include "messages.h"
#include "output.h"

// Read by the handler that ends a run: lock-free, so safe there.
static std::atomic<long> converted_n, skipped_n, refused_n, listed_n, reached_n, at_odds_n;
static_assert(std::atomic<long>::is_always_lock_free, "counts a signal handler may read");
static volatile bool on_terminal, listing, checking, going_on;
static std::atomic<long> to_offset_n, to_2s_n; // converted toward each coding
static const char go_on_2[] = MSG_GO_ON_2, go_on_o[] = MSG_GO_ON_O;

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

static std::size_t stopped_line(char *buf, std::size_t cap)
{
    if (listing && checking) {
        long v[] = {listed_n.load(), refused_n.load(), at_odds_n.load()};
        return format_counts(buf, cap, MSG_CHECK_STOPPED, v);
    }
    if (listing) {
        long v[] = {listed_n.load(), refused_n.load()};
        return format_counts(buf, cap, MSG_LIST_STOPPED, v);
    }
    long v[] = {converted_n.load(), skipped_n.load(), refused_n.load()};
    return format_counts(buf, cap, MSG_ACCOUNT_STOPPED, v);
}

// After the stopped line of a run that may say how to go on and converted
// files in one direction only: the switch for the rest, in buf.
static std::size_t go_on_line(char *buf, std::size_t cap)
{
    long offset = to_offset_n.load(), twos = to_2s_n.load();
    if (!going_on || listing || (offset > 0) == (twos > 0))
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
    if (!on_terminal)
        return;
    char buf[512];
    std::size_t n = stopped_line(buf, sizeof buf);
    n += go_on_line(buf + n, sizeof buf - n);
    output_write_now(buf, n);
}

void account_start(bool list, bool check, bool go_on)
{
    listing = list;
    checking = check;
    going_on = go_on;
    on_terminal = output_to_terminal();
    if (on_terminal)
        at_fatal_signal(account_on_signal);
}

void account_entry(const EntryReport &r)
{
    switch (r.kind) {
    case EntryKind::converted:
        converted_n++;
        if (r.to == coding_offset)
            to_offset_n++;
        else
            to_2s_n++;
        break;
    case EntryKind::restored:
    case EntryKind::skipped:
    case EntryKind::declined:
        skipped_n++;
        break;
    case EntryKind::refused:
        refused_n++;
        break;
    case EntryKind::listed:
        listed_n++;
        break;
    }
    if (at_odds(r))
        at_odds_n++;
    reached_n++;
}

long account_at_odds() { return at_odds_n.load(); }

void account_end(bool stopped)
{
    // The run is at its end: a signal from now on says no "stopped" line
    // after (or instead of) this one.
    bool terminal = on_terminal;
    on_terminal = false;
    if (!terminal || (!stopped && reached_n.load() == 0))
        return;
    char buf[512];
    std::size_t n;
    if (stopped) {
        n = stopped_line(buf, sizeof buf);
        n += go_on_line(buf + n, sizeof buf - n);
    } else if (listing && checking) {
        long v[] = {listed_n.load(), refused_n.load(), at_odds_n.load()};
        n = format_counts(buf, sizeof buf, MSG_CHECK_ACCOUNT, v);
    } else if (listing) {
        long v[] = {listed_n.load(), refused_n.load()};
        n = format_counts(buf, sizeof buf, MSG_LIST_ACCOUNT, v);
    } else {
        long v[] = {converted_n.load(), skipped_n.load(), refused_n.load()};
        n = format_counts(buf, sizeof buf, MSG_ACCOUNT, v);
    }
    say_bytes(buf, n);
    output_flush();
}
