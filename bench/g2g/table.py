#!/usr/bin/env python3
"""The glass-to-glass figures of the runs in a harness results file, as the video work states them.

    table.py RESULTS.jsonl [SKIP [MEM.json ...]]   # the runs after the first SKIP lines

MEM.json: bench/g2g/mem.py's memory of each sitting, printed after the table. A run whose link
changed under it (the harness's --rate-change) also gets its frames and age second by second.
"""
import json
import sys


def get(r, phase, *path):
    v = r.get('phases', {}).get(phase, {})
    for p in path:
        v = v.get(p) if isinstance(v, dict) else None
    return v


def fmt(v, digits=1):
    return '-' if v is None else '%.*f' % (digits, v)


COLUMNS = [  # heading, phase, path, digits
    ('busy p50 ms', 'latency_texture', ('lat_ms', 'p50'), 1),
    ('busy p90', 'latency_texture', ('lat_ms', 'p90'), 1),
    ('solid p50 ms', 'latency', ('lat_ms', 'p50'), 1),
    ('fps shown', 'throughput', ('fps_shown',), 1),
    ('mean age ms', 'throughput', ('age_ms_mean',), 0),
    ('kB/s', 'throughput', ('s2c_kBps',), 0),
    ('host CPU %', 'throughput', ('cpu_pct', 'server'), 0),
    ('viewer CPU %', 'throughput', ('cpu_pct', 'viewer'), 0),
]


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    skip = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    mems = sys.argv[3:]
    try:
        with open(sys.argv[1]) as f:
            lines = f.read().splitlines()[skip:]
    except OSError as e:
        print('table.py: %s' % e, file=sys.stderr)
        return 2
    runs = []
    for n, line in enumerate(lines, skip + 1):
        try:
            runs.append(json.loads(line))
        except ValueError:
            print('table.py: line %d of %s is not a result' % (n, sys.argv[1]), file=sys.stderr)
    if not runs:
        print('table.py: no runs', file=sys.stderr)
        return 1
    rows = [['system', 'cores'] + [c[0] for c in COLUMNS]]
    failed = []
    for r in runs:
        cores = str(r.get('affinity_cpus') or r.get('nproc') or '?')
        if not r.get('ok'):
            failed.append('%s: FAILED: %s' % (r.get('system', '?'), (str(r.get('error')).splitlines() or [''])[0][:120]))
            continue
        rows.append([r.get('system', '?'), cores] + [fmt(get(r, ph, *path), d) for _, ph, path, d in COLUMNS])
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print('  '.join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(row)))
    for f in failed:
        print(f)
    print('busy = a full-screen busy texture changes, solid = a solid colour flips: host XSync to the first '
          'viewer pixel; fps shown of the 60 fps scene, mean age of what is shown, kB/s host to viewer, '
          'CPU (100 = one core) during it.')
    for r in runs:
        print_series(r)
    for n, path in enumerate(mems, 1):
        print_memory(n, path)
    return 1 if failed else 0


def print_series(r):
    """Frames shown and mean age for each second of a window whose link changed under it."""
    series = get(r, 'throughput', 'series_1s')
    if not series:
        return
    changes = ', '.join('%s s: %s Mbit/s' % (c.get('s', '?'), c.get('mbit', '?'))
                        for c in get(r, 'throughput', 'rate_changes') or [])
    print('%s, link changes (%s): second, fps shown, mean age ms' % (r.get('system', '?'), changes or '-'))
    print('  ' + '  '.join('%d:%s/%s' % (p.get('s', 0), p.get('fps', '-'), fmt(p.get('age_ms'), 0)) for p in series))


def print_memory(n, path):
    try:
        with open(path) as f:
            mem = json.load(f)
    except (OSError, ValueError) as e:
        print('sitting %d: no memory figures (%s)' % (n, e))
        return
    roles = sorted(mem, key=lambda k: (k not in ('server', 'viewer'), k))
    print('sitting %d resident memory, MB median / peak (a process\'s highest): ' % n + ', '.join(
        '%s %s / %s (%s)' % (k, fmt(mem[k].get('median_mb'), 0), fmt(mem[k].get('peak_mb'), 0),
                             fmt(mem[k].get('highest_mb'), 0)) for k in roles))


if __name__ == '__main__':
    sys.exit(main())
