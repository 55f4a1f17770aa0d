
(function () {
'use strict';
var T0 = performance.now();
document.documentElement.className = document.documentElement.className.replace('no-script', 'script');
var D = JSON.parse(document.getElementById('tape-data').textContent);
// The SVG namespace, taken from the page's own SVG rather than spelled out.
var NS = document.getElementById('detail').namespaceURI;
var GLYPH = { good: '\u2713', repaired: '\u2248', bad: '\u2717', missing: '?' };
var STATES = ['good', 'repaired', 'bad', 'missing'];
var KINDS = ['leader', 'data', 'silence'];
var blocks = D.blocks, spans = D.spans, speed = D.speed;
var dur = Math.max(D.duration || 0, 1e-3);
blocks.forEach(function (b) { if (b.end < b.time) b.end = b.time; if (b.time > dur) dur = b.time; if (b.end > dur) dur = b.end; });
var order = blocks.map(function (b, i) { return i; });
order.sort(function (a, b) { return blocks[a].time - blocks[b].time || a - b; });
var maxLen = 0;
blocks.forEach(function (b) { maxLen = Math.max(maxLen, b.end - b.time); });

var L = 70, R = 10;               // plot margins in pixels
var LANE = { tiles: [6, 46], spans: [58, 12], level: [76, 110], speed: [196, 64], axis: [266, 28] };
var DETAIL_H = 296, OVER_H = 62;
var mapEl = document.getElementById('map');
var over = document.getElementById('overview');
var detail = document.getElementById('detail');
var box = document.getElementById('details');
var viewText = document.getElementById('view-text');
var view = { t0: 0, span: dur };
var minSpan = Math.min(dur, Math.max(0.05, D.rate > 0 ? 200 / D.rate : 0.05));
var pinned = -1, shown = -2;

function el(tag, attrs, parent, text) {
  var e = document.createElementNS(NS, tag);
  for (var k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}
function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }
function pad(n, w) { var s = String(n); while (s.length < w) s = '0' + s; return s; }
function fmtTime(t, digits) {
  if (digits === undefined) digits = 3;
  var neg = t < 0; t = Math.abs(t);
  var scale = Math.pow(10, digits);
  var total = Math.round(t * scale);
  var frac = total % scale; total = (total - frac) / scale;
  var s = total % 60, m = ((total - s) / 60) % 60, h = Math.floor(total / 3600);
  var out = (h > 0 ? h + ':' + pad(m, 2) : String(m)) + ':' + pad(s, 2);
  if (digits > 0) out += '.' + pad(frac, digits);
  return (neg ? '-' : '') + out;
}
function hex(v) { return pad((v >>> 0).toString(16).toUpperCase(), 8); }
// Whole pixels: the per-column arrays are sized by it.
function plotW(svg) { return Math.floor(Math.max(50, svg.clientWidth || svg.getBoundingClientRect().width || 800)) - L - R; }

// First index in a sorted array whose key(i) >= v.
function lowerBound(n, key, v) {
  var lo = 0, hi = n;
  while (lo < hi) { var mid = (lo + hi) >> 1; if (key(mid) < v) lo = mid + 1; else hi = mid; }
  return lo;
}

function clampView() {
  view.span = Math.min(Math.max(view.span, minSpan), dur);
  view.t0 = Math.min(Math.max(view.t0, 0), dur - view.span);
}

// ---- the overview: the whole tape, every block, the window shown below
function drawOverview() {
  clear(over);
  var W = plotW(over);
  over.setAttribute('height', OVER_H);
  var x = function (t) { return L + t / dur * W; };
  for (var r = 0; r < 4; ++r) el('text', { x: 4, y: 12 + r * 12, 'class': 'lane-label' }, over, STATES[r]);
  var g = el('g', {}, over);
  if (order.length <= W / TILE_PX) {
    for (var k = 0; k < order.length; ++k) {
      var i = order[k], b = blocks[i], row = rowOf(b);
      var x0 = x(b.time), w = Math.max(1.5, x(b.end) - x0);
      el('rect', { x: x0.toFixed(1), y: 3 + row * 12, width: w.toFixed(1), height: 10,
                   'class': 'otile ' + b.state, 'data-block': i, 'data-state': b.state }, g);
    }
  } else {
    // Too many blocks for a tile each: per row, one bar per run of pixel
    // columns that hold a block in that state.
    var cols = STATES.map(function () { return new Uint8Array(W + 1); });
    order.forEach(function (i) {
      var b = blocks[i], c = cols[rowOf(b)];
      for (var p = Math.floor(x(b.time) - L), e = Math.max(p + 1, Math.ceil(x(b.end) - L)); p < e && p <= W; ++p) c[p] = 1;
    });
    cols.forEach(function (c, row) {
      runs(c, function (v, a, n) { if (v) el('rect', { x: L + a, y: 3 + row * 12, width: n, height: 10, 'class': 'obin ' + STATES[row], 'data-state': STATES[row] }, g); });
    });
  }
  over.winRect = el('rect', { y: 1, height: OVER_H - 2, 'class': 'window' }, over);
  placeWindow();
}
function rowOf(b) { var r = STATES.indexOf(b.state); return r < 0 ? 2 : r; }
// Calls f(value, first, count) for each run of equal values.
function runs(arr, f) {
  for (var a = 0; a < arr.length;) {
    var e = a + 1;
    while (e < arr.length && arr[e] === arr[a]) ++e;
    f(arr[a], a, e - a);
    a = e;
  }
}
function placeWindow() {
  var W = plotW(over);
  over.winRect.setAttribute('x', (L + view.t0 / dur * W).toFixed(1));
  over.winRect.setAttribute('width', Math.max(2, view.span / dur * W).toFixed(1));
}

// ---- the detail view: only what lies in the window is drawn
function niceStep(raw) {
  var steps = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120,
               300, 600, 900, 1800, 3600, 7200, 18000, 36000];
  for (var i = 0; i < steps.length; ++i) if (steps[i] >= raw) return steps[i];
  return steps[steps.length - 1];
}

function drawDetail() {
  clear(detail);
  var W = plotW(detail);
  detail.setAttribute('height', DETAIL_H);
  var t0 = view.t0, t1 = view.t0 + view.span, pps = W / view.span;
  var x = function (t) { return L + (t - t0) * pps; };
  var labels = [['blocks', LANE.tiles], ['spans', LANE.spans], ['level', LANE.level], ['speed', LANE.speed]];
  labels.forEach(function (l) { el('text', { x: 4, y: l[1][0] + 12, 'class': 'lane-label' }, detail, l[0]); });
  var clip = el('clipPath', { id: 'tw-clip' }, el('defs', {}, detail));
  el('rect', { x: L, y: 0, width: W, height: DETAIL_H }, clip);
  var plot = el('g', { 'clip-path': 'url(#tw-clip)' }, detail);

  // time axis and grid
  var step = niceStep(90 / pps), digits = step >= 1 ? 0 : (step >= 0.1 ? 1 : (step >= 0.01 ? 2 : 3));
  var axis = el('g', { 'class': 'axis' }, detail), ay = LANE.axis[0];
  for (var t = Math.ceil(t0 / step) * step; t <= t1 + 1e-9; t += step) {
    var tx = x(t).toFixed(1);
    el('line', { x1: tx, x2: tx, y1: LANE.tiles[0], y2: ay, 'class': 'grid' }, plot);
    el('line', { x1: tx, x2: tx, y1: ay, y2: ay + 5 }, axis);
    el('text', { x: tx, y: ay + 17, 'text-anchor': 'middle' }, axis, fmtTime(t, digits));
  }
  el('line', { x1: L, x2: L + W, y1: ay, y2: ay }, axis);

  drawSpans(plot, W, t0, t1, x);
  drawLevel(plot, W, t0, pps);
  drawSpeed(plot, W, t0, t1, x);
  drawTiles(plot, t0, t1, x);
  placeWindow();
  viewText.textContent = fmtTime(t0, 1) + ' \u2013 ' + fmtTime(t1, 1) + ' of ' + fmtTime(dur, 1);
}

function drawSpans(g, W, t0, t1, x) {
  // Coverage of each pixel column by each kind, then one rectangle per
  // run of columns with the same main kind: never more rectangles than
  // columns, however many spans the tape has.
  var cov = [new Float32Array(W + 1), new Float32Array(W + 1), new Float32Array(W + 1)];
  var n = spans.length, i = lowerBound(n, function (k) { return spans[k][1]; }, t0);
  for (; i < n && spans[i][0] <= t1; ++i) {
    var a = Math.max(0, x(spans[i][0]) - L), b = Math.min(W, x(spans[i][1]) - L), c = cov[spans[i][2]];
    if (!c || b <= a) continue;
    for (var col = Math.floor(a); col < b && col <= W; ++col)
      c[col] += Math.min(b, col + 1) - Math.max(a, col);
  }
  var y = LANE.spans[0], h = LANE.spans[1], runKind = -1, runStart = 0;
  for (var col2 = 0; col2 <= W + 1; ++col2) {
    var best = -1, bestV = 0.05;
    if (col2 <= W) for (var k = 0; k < 3; ++k) if (cov[k][col2] > bestV) { best = k; bestV = cov[k][col2]; }
    if (best !== runKind) {
      if (runKind >= 0)
        el('rect', { x: L + runStart, y: y, width: col2 - runStart, height: h, 'class': 'span-' + KINDS[runKind] }, g);
      runKind = best; runStart = col2;
    }
  }
}

function drawLevel(g, W, t0, pps) {
  var lv = D.level, top = LANE.level[0], h = LANE.level[1], mid = top + h / 2;
  if (!lv || !lv.min || lv.min.length === 0) {
    el('text', { x: L + 8, y: mid, 'class': 'env-none' }, g,
       'No signal level: ' + (D.input_kind ? 'the input is a ' + D.input_kind : 'none was recorded'));
    return;
  }
  var n = lv.min.length, stepT = lv.step, ys = h / 2 / 127, upper = [], lower = [];
  function flush() {
    if (upper.length) el('path', { d: 'M' + upper.join('L') + 'L' + lower.reverse().join('L') + 'Z', 'class': 'env' }, g);
    upper = []; lower = [];
  }
  for (var col = 0; col < W; ++col) {
    var ta = t0 + col / pps, tb = t0 + (col + 1) / pps;
    var b0 = Math.floor(ta / stepT), b1 = Math.max(b0 + 1, Math.ceil(tb / stepT));
    if (b1 <= 0 || b0 >= n) { flush(); continue; }
    b0 = Math.max(0, b0); b1 = Math.min(n, b1);
    var lo = 127, hi = -127;
    for (var b = b0; b < b1; ++b) { if (lv.min[b] < lo) lo = lv.min[b]; if (lv.max[b] > hi) hi = lv.max[b]; }
    var px = (L + col + 0.5).toFixed(1);
    upper.push(px + ',' + (mid - hi * ys - 0.5).toFixed(1));
    lower.push(px + ',' + (mid - lo * ys + 0.5).toFixed(1));
  }
  flush();
}

var speedLo = 0.99, speedHi = 1.01, speedGap = 1;
(function () {
  var dts = [];
  for (var i = 0; i < speed.length; ++i) {
    speedLo = Math.min(speedLo, speed[i][1]); speedHi = Math.max(speedHi, speed[i][1]);
    if (i) dts.push(speed[i][0] - speed[i - 1][0]);
  }
  dts.sort(function (a, b) { return a - b; });
  speedGap = Math.max(0.05, 3 * (dts.length ? dts[dts.length >> 1] : 1));
  var m = (speedHi - speedLo) * 0.1; speedLo -= m; speedHi += m;
})();

function drawSpeed(g, W, t0, t1, x) {
  var top = LANE.speed[0], h = LANE.speed[1];
  var y = function (s) { return top + (speedHi - s) / (speedHi - speedLo) * h; };
  el('line', { x1: L, x2: L + W, y1: y(1).toFixed(1), y2: y(1).toFixed(1), 'class': 'speed-ref' }, g);
  el('text', { x: 4, y: top + 26, 'class': 'lane-label' }, detail, speedHi.toFixed(3));
  el('text', { x: 4, y: top + h, 'class': 'lane-label' }, detail, speedLo.toFixed(3));
  var n = speed.length, i = Math.max(0, lowerBound(n, function (k) { return speed[k][0]; }, t0) - 1);
  var end = Math.min(n, lowerBound(n, function (k) { return speed[k][0]; }, t1) + 1);
  // Many points to a pixel: one averaged point per column.
  var per = (end - i) > 2 * W ? (end - i) / W : 1;
  var d = '', last = -1e9;
  for (var k = i; k < end; k += per) {
    var j = Math.floor(k), j1 = Math.min(end, Math.max(j + 1, Math.floor(k + per))), st = 0, ss = 0;
    for (var q = j; q < j1; ++q) { st += speed[q][0]; ss += speed[q][1]; }
    var tt = st / (j1 - j), sv = ss / (j1 - j);
    d += (tt - last > speedGap * Math.max(1, per) ? 'M' : 'L') + x(tt).toFixed(1) + ',' + y(sv).toFixed(1);
    last = tt;
  }
  if (d) el('path', { d: d, 'class': 'speed' }, g);
}

// Blocks are drawn as a tile each while they are TILE_PX wide on average;
// further out, a bar per run of pixel columns shows the worst state there
// (and pointing at it, the nearest block), so the drawing stays small.
var TILE_PX = 4;
var WORST = { good: 0, repaired: 1, missing: 2, bad: 3 };
var binned = false;
function drawTiles(g, t0, t1, x) {
  var top = LANE.tiles[0], h = LANE.tiles[1], n = order.length, W = plotW(detail);
  var first = lowerBound(n, function (m) { return blocks[order[m]].time; }, t0 - maxLen);
  var last = lowerBound(n, function (m) { return blocks[order[m]].time; }, t1 + 1e-9);
  binned = last - first > W / TILE_PX;
  if (binned) {
    var col = new Int8Array(W + 1).fill(-1);
    for (var q = first; q < last; ++q) {
      var bq = blocks[order[q]], rank = WORST[bq.state] !== undefined ? WORST[bq.state] : 3;
      for (var p = Math.max(0, Math.floor(x(bq.time) - L)), e = Math.min(W, Math.max(p + 1, Math.ceil(x(bq.end) - L))); p < e; ++p)
        if (rank > col[p]) col[p] = rank;
    }
    var names = ['good', 'repaired', 'missing', 'bad'];
    runs(col, function (v, a, cnt) {
      if (v >= 0) el('rect', { x: L + a, y: top, width: cnt, height: h, 'class': 'bin ' + names[v], 'data-state': names[v] }, g);
    });
    return;
  }
  for (var k = first; k < n; ++k) {
    var i = order[k], b = blocks[i];
    if (b.time > t1) break;
    if (b.end < t0) continue;
    var x0 = x(b.time), w = Math.max(2, x(b.end) - x0);
    // The label keeps to the visible part of a tile cut by the view's edge.
    var vx0 = Math.max(x0, L), vw = Math.min(x0 + w, L + plotW(detail)) - vx0;
    var tile = el('g', { 'class': 'tile ' + b.state + (i === pinned ? ' sel' : ''), 'data-block': i, 'data-state': b.state }, g);
    el('rect', { x: x0.toFixed(1), y: top, width: w.toFixed(1), height: h, 'class': 'body',
                 rx: b.state === 'repaired' ? 5 : 0 }, tile);
    if (vw >= 26) {
      var chars = Math.floor((vw - 6) / 7), name = b.name, num = GLYPH[b.state] + ' ' + b.number + (b.guessed ? '?' : '');
      if (name.length > chars) name = name.slice(0, Math.max(1, chars - 1)) + '\u2026';
      var tx = vx0 + 3;
      if (b.state !== 'good') el('rect', { x: tx - 1, y: top + 4, width: Math.min(vw - 4, 7 * Math.max(name.length, num.length) + 4), height: 32, 'class': 'plate' }, tile);
      if (vw >= 40) el('text', { x: tx.toFixed(1), y: top + 16 }, tile, name);
      el('text', { x: tx.toFixed(1), y: top + (vw >= 40 ? 32 : 22) }, tile, vw >= 40 ? num : String(b.number));
    }
  }
}

// ---- details of one block
function addRow(dl, label, value) {
  var dt = document.createElement('dt'); dt.textContent = label; dl.appendChild(dt);
  var dd = document.createElement('dd'); dd.textContent = value; dl.appendChild(dd);
}
function chanceText(p) {
  if (!(p > 0)) return 'not estimated';
  return p >= 0.01 ? (100 * p).toFixed(1) + ' %' : 'about 1 in ' + Math.round(1 / p).toLocaleString('en');
}
function crcText(c) { return c === 'ok' ? 'ok' : (c === 'bad' ? 'BAD' : 'not checked'); }
function showDetails(i) {
  if (i === shown) return;
  shown = i;
  clear(box);
  if (i < 0) {
    var p = document.createElement('p');
    p.className = 'help';
    p.textContent = 'Point at a block to see its details; click it to keep them here.';
    box.appendChild(p);
    return;
  }
  var b = blocks[i];
  var h = document.createElement('h3');
  h.textContent = GLYPH[b.state] + ' ' + b.name + ' block ' + b.number + (b.guessed ? ' (number guessed)' : '') + ': ' + b.state;
  if (i === pinned) { var s = document.createElement('span'); s.className = 'pin'; s.textContent = '  (kept: click it again or press Esc to let go)'; h.appendChild(s); }
  box.appendChild(h);
  var dl = document.createElement('dl');
  var where = b.state === 'missing' ? 'about ' : '';
  addRow(dl, 'Time', where + fmtTime(b.time) + (D.rate > 0 ? '  (sample ' + Math.round(b.time * D.rate).toLocaleString('en') + ' at ' + D.rate + ' Hz)' : '') +
         ' to ' + fmtTime(b.end) + (D.recordings.length ? ' in ' + D.recordings[0] : ''));
  if (b.state !== 'missing') {
    addRow(dl, 'Length', b.length + ' bytes');
    addRow(dl, 'Load / exec', hex(b.load) + ' / ' + hex(b.exec));
    var fl = [];
    if (b.flags & 0x80) fl.push('last'); if (b.flags & 0x40) fl.push('empty'); if (b.flags & 0x01) fl.push('locked');
    addRow(dl, 'Flags', pad(b.flags.toString(16).toUpperCase(), 2) + (fl.length ? ' (' + fl.join(', ') + ')' : ''));
    addRow(dl, 'Header / data CRC', crcText(b.header_crc) + ' / ' + crcText(b.data_crc));
  }
  if (b.state === 'repaired') addRow(dl, 'Chance it is wrong', chanceText(b.wrong_chance));
  if (b.note) addRow(dl, 'Note', b.note);
  if (b.sources.length) {
    addRow(dl, 'Found by', b.sources.map(function (s) {
      var rec = D.recordings[s[1]] !== undefined ? D.recordings[s[1]] : 'recording ' + (s[1] + 1);
      return s[0] + ' in ' + rec + ' at ' + fmtTime(s[2]);
    }).join('; '));
  } else if (b.state === 'missing') {
    addRow(dl, 'Found by', 'no pass: its place is estimated from its neighbours');
  }
  box.appendChild(dl);
}
function setPinned(i) {
  pinned = i; shown = -2;
  detail.querySelectorAll('.tile.sel').forEach(function (e) { e.classList.remove('sel'); });
  over.querySelectorAll('.otile.sel').forEach(function (e) { e.classList.remove('sel'); });
  if (i >= 0) {
    var t = detail.querySelector('.tile[data-block="' + i + '"]'); if (t) t.classList.add('sel');
    var o = over.querySelector('.otile[data-block="' + i + '"]'); if (o) o.classList.add('sel');
  }
  showDetails(i);
}
// The block a pointer event is on: its tile, or on a bar of many blocks
// the one nearest the pointer (within a few pixels).
function blockOf(e) {
  var t = e.target && e.target.closest ? e.target.closest('[data-block]') : null;
  if (t) return Number(t.getAttribute('data-block'));
  var bar = e.target && e.target.classList && (e.target.classList.contains('bin') || e.target.classList.contains('obin'));
  if (!bar || e.clientX === undefined) return -1;
  // The bar shows a state: the nearest block in that state.
  var svg = e.target.ownerSVGElement, at = timeAt(svg, e.clientX), state = e.target.getAttribute('data-state');
  var reach = 4 * (svg === over ? dur : view.span) / plotW(svg), best = -1, bestD = reach;
  var key = function (m) { return blocks[order[m]].time; };
  for (var q = lowerBound(order.length, key, at - reach - maxLen), end = lowerBound(order.length, key, at + reach); q < end; ++q) {
    var b = blocks[order[q]], d = at < b.time ? b.time - at : (at > b.end ? at - b.end : 0);
    if (b.state === state && d <= bestD) { best = order[q]; bestD = d; }
  }
  return best;
}

// ---- moving about
var pending = false;
function redraw() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(function () { pending = false; drawDetail(); keepInAddress(); });
}
function zoomAt(factor, t) {
  var s = Math.min(Math.max(view.span * factor, minSpan), dur);
  view.t0 = t - (t - view.t0) * (s / view.span);
  view.span = s;
  clampView(); redraw();
}
function centreOn(t, span) {
  if (span) view.span = span;
  view.t0 = t - view.span / 2;
  clampView(); redraw();
}
function timeAt(svg, clientX) {
  var r = svg.getBoundingClientRect(), W = plotW(svg), f = (clientX - r.left - L) / W;
  return svg === over ? f * dur : view.t0 + f * view.span;
}
function showBlock(i) {
  var b = blocks[i];
  centreOn((b.time + b.end) / 2, Math.min(dur, Math.max(3 * (b.end - b.time), 2)));
  setPinned(i);
  mapEl.scrollIntoView({ block: 'nearest' });
}
// From the block shown (or the middle of the view) to the next block in
// that direction that is not good.
function nextProblem(dir) {
  var from = -1;
  if (pinned >= 0) from = order.indexOf(pinned);
  else {
    var mid = view.t0 + view.span / 2;
    from = lowerBound(order.length, function (m) { return blocks[order[m]].time; }, mid) - (dir > 0 ? 1 : 0);
  }
  for (var k = from + dir; k >= 0 && k < order.length; k += dir) {
    if (blocks[order[k]].state !== 'good') { showBlock(order[k]); return; }
  }
}

detail.addEventListener('wheel', function (e) {
  e.preventDefault();
  var dy = e.deltaY * (e.deltaMode === 1 ? 40 : (e.deltaMode === 2 ? 400 : 1));
  var dx = e.deltaX * (e.deltaMode === 1 ? 40 : (e.deltaMode === 2 ? 400 : 1));
  if (e.shiftKey || Math.abs(dx) > Math.abs(dy)) {
    view.t0 += (e.shiftKey ? dy : dx) / plotW(detail) * view.span; clampView(); redraw();
  } else {
    zoomAt(Math.pow(1.0015, dy), timeAt(detail, e.clientX));
  }
}, { passive: false });
var drag = null;
detail.addEventListener('pointerdown', function (e) {
  drag = { x: e.clientX, t0: view.t0, moved: false };
  detail.setPointerCapture(e.pointerId);
});
detail.addEventListener('pointermove', function (e) {
  if (drag) {
    var dx = e.clientX - drag.x;
    if (Math.abs(dx) > 3) { drag.moved = true; detail.classList.add('dragging'); }
    if (drag.moved) { view.t0 = drag.t0 - dx / plotW(detail) * view.span; clampView(); redraw(); }
    return;
  }
  if (pinned < 0) showDetails(blockOf(e));
});
detail.addEventListener('pointerup', function (e) {
  var moved = drag && drag.moved;
  drag = null; detail.classList.remove('dragging');
  if (moved) return;
  var hit = document.elementFromPoint(e.clientX, e.clientY);
  if (hit && hit.classList && hit.classList.contains('bin')) { zoomAt(0.25, timeAt(detail, e.clientX)); return; }
  var i = blockOf(e);
  if (i < 0) i = blockOf({ target: hit, clientX: e.clientX });
  if (i >= 0) setPinned(i === pinned ? -1 : i);
});
detail.addEventListener('pointerleave', function () { if (pinned < 0 && !drag) showDetails(-1); });
var overDrag = false;
over.addEventListener('pointerdown', function (e) { overDrag = true; over.setPointerCapture(e.pointerId); centreOn(timeAt(over, e.clientX)); });
over.addEventListener('pointermove', function (e) {
  if (overDrag) centreOn(timeAt(over, e.clientX)); else if (pinned < 0) showDetails(blockOf(e));
});
over.addEventListener('pointerup', function () { overDrag = false; });
mapEl.addEventListener('keydown', function (e) {
  var k = e.key, mid = view.t0 + view.span / 2;
  if (k === '+' || k === '=') zoomAt(0.5, mid);
  else if (k === '-' || k === '_') zoomAt(2, mid);
  else if (k === '0' || k === 'Home' && e.ctrlKey) { view.t0 = 0; view.span = dur; redraw(); }
  else if (k === 'ArrowLeft') centreOn(mid - view.span / 4);
  else if (k === 'ArrowRight') centreOn(mid + view.span / 4);
  else if (k === 'Home') centreOn(0);
  else if (k === 'End') centreOn(dur);
  else if (k === 'n') nextProblem(1);
  else if (k === 'p') nextProblem(-1);
  else if (k === 'Escape') setPinned(-1);
  else return;
  e.preventDefault();
});
function onClick(id, f) { document.getElementById(id).addEventListener('click', f); }
onClick('zoom-in', function () { zoomAt(0.5, view.t0 + view.span / 2); });
onClick('zoom-out', function () { zoomAt(2, view.t0 + view.span / 2); });
onClick('zoom-all', function () { view.t0 = 0; view.span = dur; redraw(); });
onClick('prev-problem', function () { nextProblem(-1); });
onClick('next-problem', function () { nextProblem(1); });
document.addEventListener('click', function (e) {
  var row = e.target.closest ? e.target.closest('tr[data-block], tr[data-file]') : null;
  if (!row) return;
  if (row.hasAttribute('data-block')) { showBlock(Number(row.getAttribute('data-block'))); return; }
  var f = Number(row.getAttribute('data-file')), lo = Infinity, hi = -Infinity;
  blocks.forEach(function (b) { if (b.file === f) { lo = Math.min(lo, b.time); hi = Math.max(hi, b.end); } });
  if (lo <= hi) { var m = (hi - lo) * 0.05 + 0.5; view.t0 = lo - m; view.span = hi - lo + 2 * m; clampView(); redraw(); mapEl.scrollIntoView({ block: 'nearest' }); }
});
// The list of every block comes as the text of its noscript element
// (markup the report escaped when it wrote it); it becomes rows when
// first opened.
var list = document.getElementById('block-list');
list.addEventListener('toggle', function () {
  var ns = list.querySelector('noscript');
  if (!list.open || !ns) return;
  var holder = document.createElement('div');
  holder.innerHTML = ns.textContent;
  list.replaceChild(holder, ns);
});
var lastW = -1;
window.addEventListener('resize', function () {
  var w = detail.clientWidth;
  if (w !== lastW) { lastW = w; drawOverview(); redraw(); }
});

// A link may name the part to show, as a media fragment does: #t=12.5,20
// (seconds). The address follows the view, so it can be kept or passed on.
(function () {
  var m = /(?:^#|&)t=([0-9.]+),([0-9.]+)/.exec(location.hash);
  if (!m) return;
  var a = parseFloat(m[1]), b = parseFloat(m[2]);
  if (b > a) { view.t0 = a; view.span = b - a; clampView(); }
})();
function keepInAddress() {
  if (!history.replaceState) return;
  var whole = view.t0 <= 0 && view.span >= dur;
  try { history.replaceState(null, '', whole ? location.pathname + location.search : '#t=' + view.t0.toFixed(3) + ',' + (view.t0 + view.span).toFixed(3)); } catch (e) { }
}

// The first picture is drawn at once, not on a later frame, so that a
// page saved or printed straight after loading shows it.
drawOverview();
drawDetail();
showDetails(-1);
lastW = detail.clientWidth;
document.documentElement.setAttribute('data-render-ms', (performance.now()).toFixed(1));
document.documentElement.setAttribute('data-script-ms', (performance.now() - T0).toFixed(1));
})();
