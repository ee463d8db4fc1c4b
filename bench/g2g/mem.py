#!/usr/bin/env python3
"""Samples the resident memory of the product's processes that a glass-to-glass sitting starts.

    mem.py ROOT_PID OUT.json [PERIOD_S]

Every PERIOD_S seconds (default 0.5) it reads VmRSS of each descendant of ROOT_PID that runs the
norvalis program, and sorts them by role: "server" (--server), "viewer" (--connect, the session
window) and the rest by their first option ("--tray", "--cm", ...). When ROOT_PID ends it writes,
per role, the median and the peak of the role's total in MB over the samples where the role ran, and
the highest peak resident size (VmHWM) one process of the role reached, which no sample misses.
The harness itself does not read memory, and its processes live in namespaces of their own (not a
PID namespace), so they are found from here by their parentage.
"""
import json
import os
import statistics
import sys
import time


def processes():
    """pid -> (ppid, argv) of every process that can be read."""
    out = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                stat = f.read()
            with open('/proc/%s/cmdline' % name, 'rb') as f:
                argv = [a.decode(errors='replace') for a in f.read().split(b'\0') if a]
        except OSError:
            continue
        # The command name in parentheses may hold blanks: the fields after it are counted from its end.
        ppid = int(stat[stat.rfind(')') + 2:].split()[1])
        out[int(name)] = (ppid, argv)
    return out


def rss_kb(pid):
    """(VmRSS, VmHWM) of the process in kB: its resident size now and at its peak so far."""
    out = {'VmRSS': 0, 'VmHWM': 0}
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                key = line.split(':', 1)[0]
                if key in out:
                    out[key] = int(line.split()[1])
    except OSError:
        pass
    return out['VmRSS'], out['VmHWM']


def role(argv):
    if not argv or os.path.basename(argv[0]) != 'norvalis':
        return None
    flags = [a for a in argv[1:] if a.startswith('--')]
    if '--server' in flags:
        return 'server'
    if '--connect' in flags:
        return 'viewer'
    return flags[0] if flags else 'norvalis'


def descendants(procs, root):
    children = {}
    for pid, (ppid, _) in procs.items():
        children.setdefault(ppid, []).append(pid)
    seen, todo = [], [root]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            seen.append(c)
            todo.append(c)
    return seen


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, out = int(sys.argv[1]), sys.argv[2]
    period = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    samples = {}  # role -> [total MB of one sample]
    # role -> pid -> its peak (VmHWM) in MB: the peak between two samples that they miss
    highs = {}
    while os.path.exists('/proc/%d' % root):
        procs = processes()
        totals = {}
        for pid in descendants(procs, root):
            r = role(procs[pid][1])
            if r:
                rss, hwm = rss_kb(pid)
                totals[r] = totals.get(r, 0) + rss
                if hwm:
                    highs.setdefault(r, {})[pid] = hwm / 1024
        for r, kb in totals.items():
            if kb:
                samples.setdefault(r, []).append(kb / 1024)
        time.sleep(period)
    summary = {r: {'median_mb': round(statistics.median(v), 1), 'peak_mb': round(max(v), 1), 'samples': len(v)}
               for r, v in samples.items()}
    for r, by_pid in highs.items():
        if r in summary:
            summary[r]['highest_mb'] = round(max(by_pid.values()), 1)
    with open(out, 'w') as f:
        json.dump(summary, f)
    return 0


if __name__ == '__main__':
    sys.exit(main())
