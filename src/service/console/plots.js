"use strict";
// The two charts of the packages sent to the controller: forces (N) and torques (N·m) over the
// last 10 s, one point per package. Packages come in batches, about three a second; the charts
// are redrawn at most every 30 ms on the browser's animation frames, with the time axis
// following the daemon's clock LAG_S behind, so they scroll evenly and their newest end is
// filled however the answers bunch up. With nothing to show in the window they give way to a
// message that says why.
const Plots = (() => {
  const WINDOW_S = 10;
  const REDRAW_MS = 30;
  // One poll's period and an answer's time: what is drawn at the right end has arrived.
  const LAG_S = 0.45;
  // How fast the clock estimate may sink towards a lower one, so it follows a drifting clock
  // without jumping back whenever a batch happens to be older: seconds per second.
  const OFFSET_SINK = 0.001;
  const HEIGHT = 230;
  const COLOURS = ["#d1242f", "#1a7f37", "#0969da"];

  // Time-axis labels as the clock reads: 14:02:07.
  const clockText = (seconds) => new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });
  // The chart takes the width its box has, whatever the screen: never wider than the page.
  const widthOf = (element) => Math.max(200, element.clientWidth);

  function chart(element, title, unit, names) {
    let range = [Date.now() / 1000 - WINDOW_S, Date.now() / 1000];
    const options = {
      title,
      width: widthOf(element),
      height: HEIGHT,
      scales: { x: { time: true, range: () => range } },
      series: [{}, ...names.map((name, i) => ({
        label: name, stroke: COLOURS[i], width: 1.25, spanGaps: false,
        value: (u, v) => (v == null ? "–" : `${v.toFixed(3)} ${unit}`),
      }))],
      axes: [{ space: 90, values: (u, splits) => splits.map(clockText) }, { label: unit, size: 70 }],
      cursor: { drag: { x: false, y: false } },
      legend: { live: true },
    };
    const plot = new uPlot(options, [[], [], [], []], element);
    return {
      draw(times, columns, from, to) {
        range = [from, to];
        plot.setData([times, ...columns]);
      },
      resize() {
        plot.setSize({ width: widthOf(element), height: HEIGHT });
      },
    };
  }

  // charts: the box of both charts; empty: the message shown instead while nothing is in view.
  function create(forcesElement, torquesElement, charts, empty) {
    const forces = chart(forcesElement, "Forces", "N", ["Fx", "Fy", "Fz"]);
    const torques = chart(torquesElement, "Torques", "N·m", ["Tx", "Ty", "Tz"]);
    const times = [];
    const columns = [[], [], [], [], [], []];
    let dirty = false;
    let lastDraw = 0;
    let redraws = 0;
    // The daemon's clock against this one: newest package time minus arrival, the highest seen.
    let clockOffset = null;
    let offsetSetAt = 0;  // this clock's seconds
    let frozenAt = null;  // while the daemon does not answer, the axis stands still
    let emptyText = "Nothing has been sent to the controller yet.";

    function push(time, values) {
      times.push(time);
      for (let i = 0; i < 6; i++) {
        columns[i].push(values ? values[i] : null);
      }
    }

    function trim(before) {
      let cut = 0;
      while (cut < times.length && times[cut] < before) {
        cut++;
      }
      if (cut > 0) {
        times.splice(0, cut);
        columns.forEach((column) => column.splice(0, cut));
      }
    }

    function anyPointAfter(from) {
      for (let i = times.length - 1; i >= 0 && times[i] >= from; i--) {
        if (columns[0][i] !== null) {
          return true;
        }
      }
      return false;
    }

    function showEmpty(isEmpty) {
      if (isEmpty) {
        empty.textContent = emptyText;
      }
      empty.hidden = !isEmpty;
      charts.classList.toggle("empty", isEmpty);
    }

    function frame(now) {
      requestAnimationFrame(frame);
      if (now - lastDraw < REDRAW_MS || frozenAt !== null) {
        return;
      }
      lastDraw = now;
      const end = (clockOffset === null ? Date.now() / 1000 : Date.now() / 1000 + clockOffset) - LAG_S;
      trim(end - WINDOW_S - 1);
      const isEmpty = !anyPointAfter(end - WINDOW_S);
      showEmpty(isEmpty);
      if (isEmpty && !dirty) {
        return;
      }
      dirty = false;
      forces.draw(times, columns.slice(0, 3), end - WINDOW_S, end);
      torques.draw(times, columns.slice(3), end - WINDOW_S, end);
      redraws++;
    }
    showEmpty(true);
    requestAnimationFrame(frame);
    window.addEventListener("resize", () => {
      forces.resize();
      torques.resize();
    });

    return {
      // One package: its sending time in seconds since 1970 and its six values.
      add(time, values) {
        const last = times.length ? times[times.length - 1] : null;
        if (last !== null && time - last > 0.1) {
          push(last + 0.004, null);  // no packages for a while: a gap, not a line across it
        }
        push(time, values);
        dirty = true;
      },
      // A batch has arrived whose newest package was sent at `newest`.
      arrived(newest) {
        const nowS = Date.now() / 1000;
        const seen = newest - nowS;
        clockOffset = clockOffset === null ? seen : Math.max(seen, clockOffset - OFFSET_SINK * (nowS - offsetSetAt));
        offsetSetAt = nowS;
      },
      // Packages were lost between two answers: the line breaks there.
      gap() {
        if (times.length) {
          push(times[times.length - 1] + 0.004, null);
        }
      },
      // What the empty charts say instead (why nothing is sent).
      emptyText(text) {
        emptyText = text;
        if (!empty.hidden) {
          empty.textContent = text;
        }
      },
      // While the daemon does not answer: the charts keep what they show, and their age.
      freeze(frozen) {
        frozenAt = frozen ? (frozenAt || Date.now()) : null;
      },
      // What the charts hold: times and the six columns, oldest first (for scripts and tests).
      data() {
        return { times: times.slice(), columns: columns.map((c) => c.slice()), redraws, empty: !empty.hidden };
      },
    };
  }

  return { create };
})();
