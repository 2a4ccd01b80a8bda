#!/usr/bin/env python3
# One soak run's figures, from the driver's report and what soak/screen.py saw on the X screen.
# Prints one line: the largest delay from a core event to the screen, the page's own largest
# event-to-paint, the start (window mapped, its first frame, the page's content; ms after the
# program started), the whole-window repaint, the analysis's and the sync's time, the delay from
# the sync's end to the first frame that shows the synced timeline, then "ok" or what failed. With
# SOAK_VERBOSE set, the slowest events go to standard error.
#   python3 measure.py OUT_LOG SCREEN_LOG STARTED_MS
import json
import os
import sys

# Fewer pixels than this in the middle of the window's first frame: it shows no name.
PLACEHOLDER_PIXELS = 100
# The marker's value (soak/driver.js): the events the page applied in its low bits, and a bit set
# once the synced timeline is rendered.
APPLIED_MASK = 0xFFFFF
SYNCED_BIT = 1 << 20


def main():
    out_log, screen_log, started = sys.argv[1], sys.argv[2], int(sys.argv[3])
    report = None
    with open(out_log, errors='replace') as f:
        for line in f:
            if line.startswith('test report: '):
                try:
                    report = json.loads(line[len('test report: '):])
                except ValueError:
                    pass
    if not isinstance(report, dict):
        print('- - - - - - - - - no report')
        return
    seen = {'mapped': None, 'painted': None}
    first_frame_drawn = None
    markers = []
    try:
        with open(screen_log) as f:
            for line in f:
                parts = line.split()
                if parts[0] in seen and seen[parts[0]] is None:
                    seen[parts[0]] = int(parts[1])
                    if parts[0] == 'painted':
                        first_frame_drawn = int(parts[2])
                elif parts[0] == 'marker':
                    markers.append((int(parts[1]), int(parts[2])))
    except OSError:
        pass
    bad = [c['name'] + ': ' + json.dumps(c['detail']) for c in report['checks'] if not c['ok']]
    # The start's placeholder: the name and the arc are some hundreds of pixels; a plain frame none.
    if first_frame_drawn is None:
        bad.append('the window never reached the screen')
    elif first_frame_drawn < PLACEHOLDER_PIXELS:
        bad.append(f'the window\'s first frame shows no sign of a start ({first_frame_drawn} pixels drawn)')

    # Event k (counted from 1) is on the screen from the first frame whose marker shows k or more
    # applied; the page and the driver hear the same events in the same order.
    sent = report.get('sentAt') or []
    if report.get('applied') != len(sent):
        bad.append(f'the page applied {report.get("applied")} of {len(sent)} core events')
    delays = []
    unseen = 0
    for k, (at, what) in enumerate(sent, 1):
        shown = next((t for t, v in markers if (v & APPLIED_MASK) >= k), None)
        if shown is None:
            unseen += 1
        else:
            delays.append((round(shown - at), k, what))
    if not markers:
        bad.append('the marker never reached the screen')
    elif unseen:
        bad.append(f'{unseen} of {len(sent)} core events never reached the screen')
    if os.environ.get('SOAK_VERBOSE'):
        slowest = sorted(delays, reverse=True)[:5]
        print(json.dumps({'screen': [{'ms': ms, 'event': k, 'what': what} for ms, k, what in slowest],
                          'page': report.get('slowest')}, indent=1), file=sys.stderr)

    def after_start(t):
        return t - started if t is not None else '-'

    # A job's time: from its first progress event to its end, as the core sent them.
    def job_ms(kind):
        times = [at for at, what in sent if what.split()[1:2] == [kind]]
        return round(times[-1] - times[0]) if len(times) > 1 else '-'

    # The synced timeline: from the sync's end as the core sent it to the first frame that shows it.
    sync_end = next((at for at, what in sent if what.split()[:2] == ['job:done', 'sync']), None)
    synced_at = next((t for t, v in markers if v & SYNCED_BIT), None)
    if sync_end is not None and synced_at is None:
        bad.append('the synced timeline never reached the screen')
    synced = round(synced_at - sync_end) if sync_end is not None and synced_at is not None else '-'

    content = markers[0][0] if markers else None
    print(max((d[0] for d in delays), default=0), report.get('maxEventToPaintMs') or 0,
          after_start(seen['mapped']), after_start(seen['painted']), after_start(content),
          report.get('wholeRepaintMs') or 0, job_ms('prepare'), job_ms('sync'), synced, '; '.join(bad) or 'ok')


if __name__ == '__main__':
    main()
